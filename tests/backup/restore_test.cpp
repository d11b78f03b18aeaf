#include "backup/restore.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>

#include "backup/backup_crypto.hpp"
#include "backup/names.hpp"
#include "backup/run_backup.hpp"
#include "backup_fixture.hpp"
#include "support/temp_dir.hpp"

namespace tarvelin {
namespace {

namespace fs = std::filesystem;
using testing::read_text;
using testing::tree;
using testing::write_text;

constexpr const char* kNotBackup = "不是 Tarvelin 加密备份文件";
constexpr const char* kBadKey = "解密失败（密码错误或文件损坏）";

// Writes a ZIP of stored entries by hand-picked names (folder entries end in a separator).
void make_zip(const fs::path& path, const std::vector<std::pair<std::string, std::string>>& entries) {
    int err = 0;
    zip_t* za = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &err);
    ASSERT_NE(za, nullptr);
    for (const auto& [name, content] : entries) {
        if (name.ends_with('/') || name.ends_with('\\')) {
            ASSERT_GE(zip_dir_add(za, name.c_str(), ZIP_FL_ENC_UTF_8), 0) << name;
            continue;
        }
        auto* copy = static_cast<char*>(std::malloc(content.size() + 1));
        std::memcpy(copy, content.data(), content.size());
        zip_source_t* src = zip_source_buffer(za, copy, content.size(), 1);
        const auto index = zip_file_add(za, name.c_str(), src, ZIP_FL_ENC_UTF_8);
        ASSERT_GE(index, 0) << name;
        zip_set_file_compression(za, static_cast<zip_uint64_t>(index), ZIP_CM_STORE, 0);
    }
    ASSERT_EQ(zip_close(za), 0);
}

// The restore's temporary archive goes to a folder of the test's own.
struct Restore : ::testing::Test {
    testing::TempDir dir;
    fs::path temp = dir / "tmp";
    std::string old_tmpdir = std::getenv("TMPDIR") ? std::getenv("TMPDIR") : "";

    void SetUp() override {
        fs::create_directories(temp);
        ::setenv("TMPDIR", temp.c_str(), 1);
    }
    void TearDown() override {
        EXPECT_TRUE(fs::is_empty(temp)) << "temporary archive left behind";
        if (old_tmpdir.empty()) {
            ::unsetenv("TMPDIR");
        } else {
            ::setenv("TMPDIR", old_tmpdir.c_str(), 1);
        }
    }
};

TEST_F(Restore, EncryptedRoundTripAndDamage) {
    const fs::path src = dir / "data";
    write_text(src / "a.txt", "alpha");
    write_text(src / "sub" / "深.txt", std::string(100000, 'z'));
    write_text(src / "tarvelin-manifest-not.json", "x");
    const auto outcome = run_backup(BackupSpec{src.string(), (dir / "out").string(), BackupMode::Full, 0, true, "  "});
    ASSERT_TRUE(outcome.ok) << outcome.detail;
    EXPECT_TRUE(outcome.detail.ends_with("；已 AES-256-GCM 加密")) << outcome.detail;
    EXPECT_NE(outcome.detail.find("全量备份完成：3 个文件 → tarvelin-bak-data-"), std::string::npos) << outcome.detail;
    EXPECT_NE(outcome.detail.find(".zip.qvbak（"), std::string::npos) << outcome.detail;
    fs::path sealed;
    for (const auto& e : fs::directory_iterator(dir / "out")) {
        EXPECT_FALSE(e.path().string().ends_with(".zip")) << "plain archive left: " << e.path();
        if (e.path().string().ends_with(".zip.qvbak")) sealed = e.path();
    }
    ASSERT_FALSE(sealed.empty());
    const std::string bytes = read_text(sealed);
    EXPECT_EQ(bytes.substr(0, 8), std::string("QVBK01\0\1", 8));

    const auto restored = backup_restore(sealed.string(), "  ", (dir / "back" / "deep").string());
    ASSERT_TRUE(restored) << restored.error();
    EXPECT_EQ(*restored, 3u);
    EXPECT_EQ(tree(dir / "back" / "deep"), tree(src));

    // Every damage reads as the same failure, and nothing reaches the destination.
    auto variant = [&](const std::string& name, std::string content) {
        write_text(dir / name, content);
        return (dir / name).string();
    };
    std::string flipped_cipher = bytes, flipped_tag = bytes, flipped_sig = bytes;
    flipped_cipher[40] ^= 1;
    flipped_tag[bytes.size() - 1] ^= 0x80;
    flipped_sig[2] ^= 1;
    const struct {
        std::string file, password, error;
    } cases[] = {
        {sealed.string(), " ", kBadKey},
        {variant("cipher", flipped_cipher), "  ", kBadKey},
        {variant("tag", flipped_tag), "  ", kBadKey},
        {variant("cut", bytes.substr(0, bytes.size() - 1)), "  ", kBadKey},
        {variant("short", bytes.substr(0, 36)), "  ", kBadKey},
        {variant("sig", flipped_sig), "  ", kNotBackup},
        {variant("tiny", bytes.substr(0, 35)), "  ", kNotBackup},
        {(dir / "absent").string(), "  ", "No such file or directory (os error 2)"},
    };
    for (const auto& c : cases) {
        const auto result = backup_restore(c.file, c.password, (dir / "never").string());
        ASSERT_FALSE(result) << c.file;
        EXPECT_EQ(result.error(), c.error) << c.file;
    }
    EXPECT_FALSE(fs::exists(dir / "never"));
}

TEST_F(Restore, PlainArchiveIsRefused) {
    write_text(dir / "data" / "a.txt", "a");
    ASSERT_TRUE(run_backup(BackupSpec{(dir / "data").string(), (dir / "out").string(), BackupMode::Full, 0, true, ""}).ok);
    const auto plain = fs::directory_iterator(dir / "out")->path();
    const auto result = backup_restore(plain.string(), "", (dir / "back").string());
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), kNotBackup);
}

TEST_F(Restore, ArchivePastTheLimitIsNotEncrypted) {
    write_text(dir / "big.zip", "");
    fs::resize_file(dir / "big.zip", kMaxPlainArchive + 1);  // sparse
    const auto sealed = encrypt_archive(dir / "big.zip", dir / "big.zip.qvbak", "pw");
    ASSERT_FALSE(sealed);
    EXPECT_EQ(sealed.error(), "加密失败");
    EXPECT_FALSE(fs::exists(dir / "big.zip.qvbak"));
}

TEST_F(Restore, ExtractionEntriesAndCounts) {
    const fs::path archive = dir / "a.zip";
    make_zip(archive, {{"sub/", ""},
                       {"sub/a.txt", "A"},
                       {"win\\b.txt", "B"},
                       {"tarvelin-manifest.json", "{}"},
                       {"sub/tarvelin-manifest.json", "kept"},
                       {"same.txt", "new"}});
    const fs::path dest = dir / "restore";
    write_text(dest / "same.txt", "old content");
    write_text(dest / "unrelated.txt", "stays");
    const auto count = extract_backup_zip(archive, dest);
    ASSERT_TRUE(count) << count.error();
    EXPECT_EQ(*count, 4u);
    EXPECT_EQ(tree(dest), (std::vector<std::pair<std::string, std::string>>{{"same.txt", "new"},
                                                                           {"sub/a.txt", "A"},
                                                                           {"sub/tarvelin-manifest.json", "kept"},
                                                                           {"unrelated.txt", "stays"},
                                                                           {"win/b.txt", "B"}}));

    make_zip(archive, {{"tarvelin-manifest.json", "{}"}});
    EXPECT_EQ(*extract_backup_zip(archive, dir / "empty"), 0u);
    EXPECT_TRUE(fs::is_directory(dir / "empty"));
}

TEST_F(Restore, EntriesLeavingTheDestinationStopTheExtraction) {
    const fs::path dest = dir / "inner" / "restore";
    for (const char* bad : {"../x.txt", "a/../../x.txt", "..\\x.txt", "C:\\x.txt", "c:/x.txt", "\\x.txt", "/x.txt",
                            "a..b.txt"}) {
        const fs::path archive = dir / "slip.zip";
        make_zip(archive, {{"first.txt", "1"}, {bad, "evil"}, {"after.txt", "2"}});
        const auto result = extract_backup_zip(archive, dest);
        ASSERT_FALSE(result) << bad;
        EXPECT_EQ(result.error(), std::string("非法 zip 条目：") + bad);
        EXPECT_TRUE(fs::exists(dest / "first.txt")) << bad;
        EXPECT_FALSE(fs::exists(dest / "after.txt")) << bad;
        fs::remove_all(dest);
    }
    EXPECT_FALSE(fs::exists(dir / "inner" / "x.txt"));
    EXPECT_FALSE(fs::exists(dir / "x.txt"));
}

TEST_F(Restore, DamagedEntryFailsWithTheReadersText) {
    const fs::path archive = dir / "crc.zip";
    make_zip(archive, {{"a.txt", "hello world"}});
    std::string bytes = read_text(archive);
    bytes[bytes.find("hello world")] = 'j';
    write_text(archive, bytes);
    const auto result = extract_backup_zip(archive, dir / "restore");
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), "CRC error");

    write_text(archive, "not a zip at all");
    EXPECT_FALSE(extract_backup_zip(archive, dir / "restore"));
}

}  // namespace
}  // namespace tarvelin

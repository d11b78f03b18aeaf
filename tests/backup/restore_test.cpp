#include "backup/restore.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <future>
#include <random>

#include "backup/backup_crypto.hpp"
#include "backup/file_io.hpp"
#include "backup/names.hpp"
#include "backup/run_backup.hpp"
#include "backup_fixture.hpp"
#include "support/bounded_wait.hpp"
#include "support/temp_dir.hpp"
#include "clock/clock.hpp"
#include "util/unique_fd.hpp"

namespace tarvelin {
namespace {

namespace fs = std::filesystem;
using testing::kFastScrypt;
using testing::listing;
using testing::read_text;
using testing::tree;
using testing::write_sparse;
using testing::write_text;

constexpr const char* kNotBackup = "不是 Tarvelin 加密备份文件";
constexpr const char* kBadKey = "解密失败（密码错误或文件损坏）";

// Writes a ZIP of entries by hand-picked names (folder entries end in '/'), stored unless another
// method is asked for.
void make_zip(const fs::path& path, const std::vector<std::pair<std::string, std::string>>& entries,
              zip_int32_t method = ZIP_CM_STORE) {
    int err = 0;
    zip_t* za = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &err);
    ASSERT_NE(za, nullptr);
    for (const auto& [name, content] : entries) {
        if (name.ends_with('/')) {
            ASSERT_GE(zip_dir_add(za, name.c_str(), ZIP_FL_ENC_UTF_8), 0) << name;
            continue;
        }
        auto* copy = static_cast<char*>(std::malloc(content.size() + 1));
        std::memcpy(copy, content.data(), content.size());
        zip_source_t* src = zip_source_buffer(za, copy, content.size(), 1);
        const auto index = zip_file_add(za, name.c_str(), src, ZIP_FL_ENC_GUESS);
        ASSERT_GE(index, 0) << name;
        ASSERT_EQ(zip_set_file_compression(za, static_cast<zip_uint64_t>(index), method, 0), 0);
    }
    ASSERT_EQ(zip_close(za), 0);
}

// extract_backup_zip on the archive at `path`.
Result<std::uint64_t> extract(const fs::path& path, const fs::path& dest, const RestoreTuning& tuning = {}) {
    const UniqueFd archive(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!archive.valid()) return fail("cannot open " + path.string());
    return extract_backup_zip(archive.get(), dest, {}, tuning);
}

// decrypt_archive into the new file `plain`.
Status decrypt_to(const fs::path& sealed, const fs::path& plain, const std::string& password, ScryptCost cost) {
    const UniqueFd out(::open(plain.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
    return decrypt_archive(sealed, out.get(), password, cost);
}

using Restore = testing::RestoreFixture;

TEST_F(Restore, EncryptedRoundTripAndDamage) {
    const fs::path src = dir / "data";
    write_text(src / "a.txt", "alpha");
    write_text(src / "sub" / "深.txt", std::string(100000, 'z'));
    write_text(src / "tarvelin-manifest-not.json", "x");
    const auto outcome = run_backup(BackupSpec{src.string(), (dir / "out").string(), BackupMode::Full, 0, true, "  "},
                                    *real_clock(), BackupTuning{default_zip_workers(), kFastScrypt});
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

    const auto restored = backup_restore(sealed.string(), "  ", (dir / "back" / "deep").string(), kFastScrypt);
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
        const auto result = backup_restore(c.file, c.password, (dir / "never").string(), kFastScrypt);
        ASSERT_FALSE(result) << c.file;
        EXPECT_EQ(result.error(), c.error) << c.file;
    }
    EXPECT_FALSE(fs::exists(dir / "never"));
}

TEST_F(Restore, PlainArchiveIsRefused) {
    write_text(dir / "data" / "a.txt", "a");
    ASSERT_TRUE(run_backup(BackupSpec{(dir / "data").string(), (dir / "out").string(), BackupMode::Full, 0, true, ""},
                           *real_clock())
                    .ok);
    fs::path plain;
    for (const auto& e : fs::directory_iterator(dir / "out")) {
        if (e.path().extension() == ".zip") plain = e.path();
    }
    const auto result = backup_restore(plain.string(), "", (dir / "back").string());
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), kNotBackup);
}

// Bytes past the limit, mapped but never touched, are refused before anything is encrypted.
TEST_F(Restore, ArchivePastTheLimitIsNotEncrypted) {
    const std::size_t size = kMaxPlainArchive + 1;
    void* mapped = ::mmap(nullptr, size, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    ASSERT_NE(mapped, MAP_FAILED);
    const UniqueFd out(::open((dir / "big.zip.qvbak").c_str(), O_WRONLY | O_CREAT, 0600));
    ArchiveSeal seal(out.get(), "pw", kFastScrypt);
    const auto sealed = seal.append(std::string_view(static_cast<const char*>(mapped), size));
    ::munmap(mapped, size);
    ASSERT_FALSE(sealed);
    EXPECT_EQ(sealed.error(), "加密失败");
    EXPECT_EQ(fs::file_size(dir / "big.zip.qvbak"), 0u);
    EXPECT_EQ(seal.finish().error(), "加密失败");
}

// Encrypts `plain` into `sealed` the way a backup does.
void seal(const fs::path& plain, const fs::path& sealed, const std::string& password, ScryptCost cost) {
    const UniqueFd out(::open(sealed.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0600));
    ArchiveSeal sealing(out.get(), password, cost);
    ASSERT_TRUE(sealing.append(read_text(plain)));
    ASSERT_TRUE(sealing.finish());
}

TEST_F(Restore, EveryEncryptionDrawsItsOwnSaltAndNonce) {
    write_text(dir / "plain.zip", "the same archive");
    seal(dir / "plain.zip", dir / "one.qvbak", "pw", kFastScrypt);
    seal(dir / "plain.zip", dir / "two.qvbak", "pw", kFastScrypt);
    const std::string one = read_text(dir / "one.qvbak"), two = read_text(dir / "two.qvbak");
    EXPECT_NE(one.substr(8, 16), two.substr(8, 16));   // salt
    EXPECT_NE(one.substr(24, 12), two.substr(24, 12));  // nonce
    for (const char* name : {"one", "two"}) {
        const fs::path back = dir / (std::string(name) + ".zip");
        ASSERT_TRUE(decrypt_to(dir / (std::string(name) + ".qvbak"), back, "pw", kFastScrypt)) << name;
        EXPECT_EQ(read_text(back), "the same archive");
    }
}

TEST_F(Restore, TheProgramDerivesKeysWithTheFormatsWorkFactor) {
    write_text(dir / "plain.zip", "archive");
    seal(dir / "plain.zip", dir / "default.qvbak", "pw", ScryptCost{});
    EXPECT_TRUE(decrypt_to(dir / "default.qvbak", dir / "back.zip", "pw", ScryptCost{17}));
    EXPECT_EQ(read_text(dir / "back.zip"), "archive");
}

// The restore runs on a thread of its own. One that waits in open() for a writer the FIFO will
// never have is set free by a writer that comes and goes, and the case fails within the tests'
// bound instead of hanging.
Result<std::uint64_t> restore_not_waiting_on(const fs::path& fifo, const std::string& file, const fs::path& dest) {
    auto restoring =
        std::async(std::launch::async, [=] { return backup_restore(file, "pw", dest.string(), kFastScrypt); });
    if (restoring.wait_for(testing::kWaitLimit) != std::future_status::ready) {
        ADD_FAILURE() << file << ": the restore waits for a writer of the FIFO";
        const UniqueFd writer(::open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC));
    }
    return testing::get_within(restoring, "the restore");
}

TEST_F(Restore, OnlyRegularFilesAreRead) {
    const fs::path fifo = dir / "fifo";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    fs::create_directories(dir / "folder");
    const struct {
        std::string file, error;
    } cases[] = {
        {fifo.string(), kNotBackup},
        {"/dev/zero", kNotBackup},
        {(dir / "folder").string(), "Is a directory (os error 21)"},
    };
    for (const auto& c : cases) {
        const auto result = restore_not_waiting_on(fifo, c.file, dir / "never");
        ASSERT_FALSE(result) << c.file;
        EXPECT_EQ(result.error(), c.error) << c.file;
    }
    EXPECT_FALSE(fs::exists(dir / "never"));
}

// A stopped restore ends with the stop's text: before decrypting anything, or before the next
// entry or chunk of the extraction, writing nothing more.
TEST_F(Restore, AStoppedRestoreEnds) {
    make_zip(dir / "a.zip", {{"a.txt", "A"}, {"b.txt", "B"}});
    seal(dir / "a.zip", dir / "a.qvbak", "pw", kFastScrypt);
    std::stop_source stop;
    stop.request_stop();
    const auto restored = backup_restore((dir / "a.qvbak").string(), "pw", (dir / "back").string(), kFastScrypt,
                                         stop.get_token());
    ASSERT_FALSE(restored);
    EXPECT_EQ(restored.error(), kStoppedText);
    EXPECT_FALSE(fs::exists(dir / "back"));
    const UniqueFd archive(::open((dir / "a.zip").c_str(), O_RDONLY | O_CLOEXEC));
    const auto extracted = extract_backup_zip(archive.get(), dir / "back", stop.get_token());
    ASSERT_FALSE(extracted);
    EXPECT_EQ(extracted.error(), kStoppedText);
    EXPECT_TRUE(fs::is_empty(dir / "back"));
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
    const auto count = extract(archive, dest);
    ASSERT_TRUE(count) << count.error();
    EXPECT_EQ(*count, 4u);
    EXPECT_EQ(tree(dest), (std::vector<std::pair<std::string, std::string>>{{"same.txt", "new"},
                                                                           {"sub/a.txt", "A"},
                                                                           {"sub/tarvelin-manifest.json", "kept"},
                                                                           {"unrelated.txt", "stays"},
                                                                           {"win\\b.txt", "B"}}));

    make_zip(archive, {{"tarvelin-manifest.json", "{}"}});
    EXPECT_EQ(*extract(archive, dir / "empty"), 0u);
    EXPECT_TRUE(fs::is_directory(dir / "empty"));
}

TEST_F(Restore, EntriesLeavingTheDestinationStopTheExtraction) {
    const fs::path dest = dir / "inner" / "restore";
    for (const char* bad : {"../x.txt", "a/../../x.txt", "/x.txt", "a/../x.txt", "sub/.."}) {
        const fs::path archive = dir / "slip.zip";
        make_zip(archive, {{"first.txt", "1"}, {bad, "evil"}, {"after.txt", "2"}});
        const auto result = extract(archive, dest);
        ASSERT_FALSE(result) << bad;
        EXPECT_EQ(result.error(), std::string("非法 zip 条目：") + bad);
        EXPECT_TRUE(fs::exists(dest / "first.txt")) << bad;
        EXPECT_FALSE(fs::exists(dest / "after.txt")) << bad;
        fs::remove_all(dest);
    }
    EXPECT_FALSE(fs::exists(dir / "inner" / "x.txt"));
    EXPECT_FALSE(fs::exists(dir / "x.txt"));
}

// A damaged entry over an existing file of its name leaves that file as it was.
TEST_F(Restore, DamagedEntryFailsWithTheReadersText) {
    const fs::path archive = dir / "crc.zip";
    const std::vector<std::pair<std::string, std::string>> precious{{"a.txt", "precious"}, {"long.txt", "precious"}};
    write_text(dir / "restore" / "a.txt", "precious");
    write_text(dir / "restore" / "long.txt", "precious");
    make_zip(archive, {{"a.txt", "hello world"}});
    std::string bytes = read_text(archive);
    bytes[bytes.find("hello world")] = 'j';
    write_text(archive, bytes);
    const auto result = extract(archive, dir / "restore");
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), "恢复 a.txt 失败：CRC error");
    EXPECT_EQ(tree(dir / "restore"), precious);

    // An entry holding more than its header declares stops at the declared size.
    make_zip(archive, {{"long.txt", std::string(300000, 'x')}}, ZIP_CM_DEFLATE);
    bytes = read_text(archive);
    for (std::size_t at = bytes.find("PK\x03\x04"); at != std::string::npos; at = bytes.find("PK\x01\x02", at + 4)) {
        const std::size_t size_at = at + (bytes[at + 2] == 3 ? 22 : 24);
        bytes[size_at] = 1;  // the declared size becomes 1
        bytes[size_at + 1] = 0;
        bytes[size_at + 2] = 0;
    }
    write_text(archive, bytes);
    const auto inflated = extract(archive, dir / "restore");
    ASSERT_FALSE(inflated);
    EXPECT_EQ(inflated.error(), "恢复 long.txt 失败：Zip archive inconsistent");
    EXPECT_EQ(tree(dir / "restore"), precious);

    write_text(archive, "not a zip at all");
    EXPECT_FALSE(extract(archive, dir / "restore"));
}

TEST_F(Restore, OnlyStoredAndDeflateEntries) {
    ASSERT_TRUE(zip_compression_method_supported(ZIP_CM_BZIP2, 1));
    const fs::path archive = dir / "bzip2.zip";
    make_zip(archive, {{"a.txt", "packed another way"}}, ZIP_CM_BZIP2);
    const auto result = extract(archive, dir / "restore");
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), "恢复 a.txt 失败：Compression method not supported");
    EXPECT_TRUE(fs::is_empty(dir / "restore"));
}

TEST_F(Restore, DestinationsWrittenInAnyFormWork) {
    const fs::path archive = dir / "a.zip";
    make_zip(archive, {{"sub/a.txt", "A"}, {"b.txt", "B"}});
    const fs::path old_cwd = fs::current_path();
    fs::create_directories(dir / "work" / "sub");
    fs::current_path(dir / "work");
    for (const char* dest : {".", "./", "sub/..", "sub/../", "./sub/../sub/."}) {
        const auto result = extract(archive, dest);
        EXPECT_TRUE(result) << dest << ": " << (result ? "" : result.error());
    }
    fs::current_path(old_cwd);
    EXPECT_EQ(read_text(dir / "work" / "sub" / "a.txt"), "A");
    EXPECT_EQ(read_text(dir / "work" / "b.txt"), "B");
    EXPECT_EQ(read_text(dir / "work" / "sub" / "b.txt"), "B");
}

// Only a name that would land outside the destination is illegal: what Linux allows in a file
// name, and what the backup takes, is restored as it is named, a backslash being a character of
// it. Names without the UTF-8 flag, as ASCII names are stored, are the bytes they are.
TEST_F(Restore, NamesLinuxAllowsAreFileNames) {
    const fs::path archive = dir / "names.zip";
    make_zip(archive, {{"a..b.txt", "1"},
                       {"wait...txt", "2"},
                       {"q:notes.txt", "3"},
                       {"x..", "4"},
                       {"...", "5"},
                       {"C:\\x.txt", "6"},
                       {"./dot/./z.txt", "7"},
                       {"..\\x.txt", "8"},
                       {"\\x.txt", "9"},
                       {"c\x01\x7F.txt", "10"}});
    const auto restored = extract(archive, dir / "restore");
    ASSERT_TRUE(restored) << restored.error();
    EXPECT_EQ(*restored, 10u);
    EXPECT_EQ(tree(dir / "restore"), (std::vector<std::pair<std::string, std::string>>{{"...", "5"},
                                                                                     {"..\\x.txt", "8"},
                                                                                     {"C:\\x.txt", "6"},
                                                                                     {"\\x.txt", "9"},
                                                                                     {"a..b.txt", "1"},
                                                                                     {"c\x01\x7F.txt", "10"},
                                                                                     {"dot/z.txt", "7"},
                                                                                     {"q:notes.txt", "3"},
                                                                                     {"wait...txt", "2"},
                                                                                     {"x..", "4"}}));
}

// Names up to the 255 bytes a file name may have, the names above, backslashes and control
// characters back up encrypted and restore: into a new folder and over the files of that restore,
// with unnamed files and without. Info-ZIP's unzip (told to keep control characters) and Python's
// zipfile read the same names from the archive; Python is told that names without the UTF-8 flag
// are UTF-8 too, for a name that holds control characters carries no flag.
TEST_F(Restore, EveryNameTheBackupTakesRestores) {
    const fs::path src = dir / "data";
    std::string chinese, controls = "ctl";
    for (int i = 0; i < 85; ++i) chinese += "汉";
    for (char c = 1; c < 32; ++c) controls += c;
    controls += '\x7F';
    const std::vector<std::string> names{std::string(255, 'n'), chinese, "deep/" + std::string(235, 'm'),
                                         "q:notes.txt", "wait...txt", "x..", "a..b.txt", "..\\up.txt", "\\lead.txt",
                                         "x", "x\\y", "trail\\", controls, "名\x01\x1F.txt"};
    for (std::size_t i = 0; i < names.size(); ++i) write_text(src / names[i], "content " + std::to_string(i));
    ASSERT_TRUE(run_backup(BackupSpec{src.string(), (dir / "out").string(), BackupMode::Full, 0, true, "pw"},
                           *real_clock(), BackupTuning{default_zip_workers(), kFastScrypt})
                    .ok);
    fs::path sealed;
    for (const auto& e : fs::directory_iterator(dir / "out")) {
        if (e.path().string().ends_with(".qvbak")) sealed = e.path();
    }
    for (int round = 0; round < 2; ++round) {
        const auto restored = backup_restore(sealed.string(), "pw", (dir / "back").string(), kFastScrypt);
        ASSERT_TRUE(restored) << restored.error();
        EXPECT_EQ(*restored, names.size());
        EXPECT_EQ(tree(dir / "back"), tree(src));
    }
    ASSERT_TRUE(decrypt_to(sealed, dir / "plain.zip", "pw", kFastScrypt));
    const UniqueFd plain(::open((dir / "plain.zip").c_str(), O_RDONLY | O_CLOEXEC));
    for (int round = 0; round < 2; ++round) {
        const auto restored = extract_backup_zip(plain.get(), dir / "named", {}, {.files = {testing::no_unnamed}});
        ASSERT_TRUE(restored) << restored.error();
        EXPECT_EQ(tree(dir / "named"), tree(src));
    }
    EXPECT_EQ(listing(dir / "named"), listing(src)) << "a staging file is left";

    const std::string plain_zip = "'" + (dir / "plain.zip").string() + "'";
    const struct {
        std::string folder, command;
    } readers[] = {
        {"unzip", "cd '" + (dir / "unzip").string() + "' && unzip -q -^ " + plain_zip},
        {"python", "python3 -c 'import sys, zipfile; zipfile.ZipFile(sys.argv[1], metadata_encoding=\"utf-8\")"
                   ".extractall(sys.argv[2])' " + plain_zip + " '" + (dir / "python").string() + "'"},
    };
    for (const auto& reader : readers) {
        fs::create_directories(dir / reader.folder);
        ASSERT_EQ(testing::run_command(reader.command), 0) << reader.command;
        fs::remove(dir / reader.folder / kManifestEntry);
        EXPECT_EQ(tree(dir / reader.folder), tree(src)) << reader.folder;
    }
}

// A restore never removes a file of its own archive, whatever its name looks like.
TEST_F(Restore, AnEntryNamedLikeAStagingFileIsKept) {
    const fs::path archive = dir / "a.zip";
    make_zip(archive, {{".report.txt.tvpart-notes2024abc", "notes"}, {"report.txt", "report"}});
    for (int round = 0; round < 2; ++round) {
        const auto restored = extract(archive, dir / "restore");
        ASSERT_TRUE(restored) << restored.error();
        EXPECT_EQ(*restored, 2u);
        EXPECT_EQ(tree(dir / "restore"), (std::vector<std::pair<std::string, std::string>>{
                                             {".report.txt.tvpart-notes2024abc", "notes"}, {"report.txt", "report"}}));
    }
}

// A restore never replaces a file it wrote itself: two entries of one name fail, naming both;
// where case counts, names that differ in case are two files, a file there before or not.
TEST_F(Restore, AFileIsWrittenOnceByARestore) {
    const fs::path twice = dir / "twice.zip";
    make_zip(twice, {{"a.txt", "first"}, {"b.txt", "again"}});
    std::string bytes = read_text(twice);
    for (std::size_t at = bytes.find("b.txt"); at != std::string::npos; at = bytes.find("b.txt", at)) bytes[at] = 'a';
    write_text(twice, bytes);
    const auto duplicated = extract(twice, dir / "twice");
    ASSERT_FALSE(duplicated);
    EXPECT_EQ(duplicated.error(), "恢复 a.txt 失败：目标中的这个文件已由条目 a.txt 写入");
    EXPECT_EQ(read_text(dir / "twice" / "a.txt"), "first");

    const fs::path cases = dir / "cases.zip";
    make_zip(cases, {{"A.txt", "A"}, {"Dir/x.txt", "Dx"}, {"a.txt", "a"}, {"dir/x.txt", "dx"}});
    write_text(dir / "restore" / "a.txt", "there before");
    const auto restored = extract(cases, dir / "restore");
    ASSERT_TRUE(restored) << restored.error();
    EXPECT_EQ(*restored, 4u);
    EXPECT_EQ(tree(dir / "restore"), (std::vector<std::pair<std::string, std::string>>{
                                         {"A.txt", "A"}, {"Dir/x.txt", "Dx"}, {"a.txt", "a"}, {"dir/x.txt", "dx"}}));
}

// The failures of an entry name it.
TEST_F(Restore, FailuresNameTheirEntry) {
    const fs::path archive = dir / "a.zip";
    make_zip(archive, {{"sub/x.txt", "x"}, {"folder", "f"}});
    const struct {
        const char* there;
        std::string error;
    } cases[] = {
        {"sub", "恢复 sub/x.txt 失败：Not a directory (os error 20)"},
        {"folder/inside", "恢复 folder 失败：Is a directory (os error 21)"},
    };
    for (const auto& c : cases) {
        const fs::path dest = dir / "restore";
        write_text(dest / c.there, "in the way");
        const auto result = extract(archive, dest);
        ASSERT_FALSE(result) << c.there;
        EXPECT_EQ(result.error(), c.error);
        fs::remove_all(dest);
    }
}

// Entries are written on several workers, yet the first that fails ends the restore as one thread
// would: every entry before it is in place, and of those after it at most the few being written
// then (none after an entry refused before it is written).
TEST_F(Restore, TheFirstFailingEntryEndsTheRestoreInOrder) {
    auto entries_with = [](const std::string& odd) {
        std::vector<std::pair<std::string, std::string>> entries;
        // Enough batches to fill the workers' window, so that the failure comes up while later
        // entries are being handed out.
        for (int i = 0; i < 4000; ++i) {
            char name[8];
            std::snprintf(name, sizeof name, "f%03d", i);
            entries.emplace_back(i == 150 ? odd : name, std::string(2000, 'x') + "#" + name + "#");
        }
        return entries;
    };
    std::vector<std::string> before;
    for (int i = 0; i < 150; ++i) {
        char name[8];
        std::snprintf(name, sizeof name, "f%03d", i);
        before.push_back(name);
    }
    const fs::path archive = dir / "a.zip";
    const struct {
        std::string odd, error;
    } cases[] = {{"f150", "恢复 f150 失败：CRC error"}, {"../f150", "非法 zip 条目：../f150"}};
    for (const auto& c : cases) {
        make_zip(archive, entries_with(c.odd));
        std::string bytes = read_text(archive);
        bytes[bytes.find("#f150#")] = '!';
        write_text(archive, bytes);
        const auto result = extract(archive, dir / "restore", {.workers = 4});
        ASSERT_FALSE(result) << c.odd;
        EXPECT_EQ(result.error(), c.error);
        const auto names = listing(dir / "restore");
        EXPECT_TRUE(std::includes(names.begin(), names.end(), before.begin(), before.end())) << c.odd;
        EXPECT_EQ(std::count(names.begin(), names.end(), "f150"), 0);
        if (c.odd != "f150") {
            EXPECT_EQ(names, before);
        }
        fs::remove_all(dir / "restore");
    }
    // A folder in the way of a file entry before it fails the later entry, not that file.
    make_zip(archive, {{"a", "A"}, {"a/b", "B"}});
    const auto result = extract(archive, dir / "restore", {.workers = 4});
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), "恢复 a/b 失败：Not a directory (os error 20)");
    EXPECT_EQ(tree(dir / "restore"), (std::vector<std::pair<std::string, std::string>>{{"a", "A"}}));
}

TEST_F(Restore, LinksInTheDestinationAreNeverFollowed) {
    const fs::path dest = dir / "restore", outside = dir / "outside";
    fs::create_directories(dest);
    fs::create_directories(outside);
    write_text(outside / "leaf.txt", "untouched");
    fs::create_directory_symlink(outside, dest / "outlink");
    fs::create_symlink(outside / "leaf.txt", dest / "leaf.txt");
    fs::create_symlink(outside / "new.txt", dest / "dangling.txt");
    for (const char* name : {"outlink/x.txt", "outlink/deeper/x.txt", "outlink/", "leaf.txt", "dangling.txt"}) {
        const fs::path archive = dir / "links.zip";
        make_zip(archive, {{name, "evil"}});
        const auto result = extract(archive, dest);
        ASSERT_FALSE(result) << name;
        EXPECT_EQ(result.error(), std::string("非法 zip 条目：") + name);
    }
    EXPECT_EQ(listing(outside), (std::vector<std::string>{"leaf.txt"}));
    EXPECT_EQ(read_text(outside / "leaf.txt"), "untouched");
}

// On a file system without unnamed files an entry is still put in place whole, an existing file
// keeping its mode, and nothing but the archive's files remains.
TEST_F(Restore, ExtractionWithoutUnnamedFiles) {
    const fs::path archive = dir / "a.zip", dest = dir / "restore";
    const std::string big(1500000, 'b');  // past what is read whole: streamed
    make_zip(archive, {{"sub/a.txt", "alpha"}, {"b.txt", big}}, ZIP_CM_DEFLATE);
    write_text(dest / "b.txt", "old");
    fs::permissions(dest / "b.txt", fs::perms::owner_read | fs::perms::owner_write);
    const UniqueFd fd(::open(archive.c_str(), O_RDONLY | O_CLOEXEC));
    const auto written = extract_backup_zip(fd.get(), dest, {}, {.files = {testing::no_unnamed}});
    ASSERT_TRUE(written) << written.error();
    EXPECT_EQ(*written, 2u);
    EXPECT_EQ(tree(dest), (std::vector<std::pair<std::string, std::string>>{{"b.txt", big}, {"sub/a.txt", "alpha"}}));
    EXPECT_EQ(listing(dest), (std::vector<std::string>{"b.txt", "sub"}));
    EXPECT_EQ(fs::status(dest / "b.txt").permissions(), fs::perms::owner_read | fs::perms::owner_write);
}

// Makes files as a file system without unnamed files does, and stops the process at the second
// named file of the entry f0: its copy into place, as it was written without a name; just before
// the copy is made, or once it is.
template <bool Made>
int stop_at_the_first_copy(int dir_fd, const char* path, int flags, mode_t mode) {
    static int named = 0;
    const bool copy = (flags & O_TMPFILE) != O_TMPFILE && std::string_view(path).starts_with(".f0.") && ++named == 2;
    if (copy && !Made) ::raise(SIGSTOP);
    const int fd = testing::no_unnamed(dir_fd, path, flags, mode);
    if (copy && Made) ::raise(SIGSTOP);
    return fd;
}

// Restores an archive of two entries, f0 and f1, into the folder `dest` in a child process whose
// `open` stops it; whether it stopped within the bound. The caller ends the child. Both entries go
// to one worker together, so it has written both before f0 is put in place.
bool stopped_restore(pid_t& child, const fs::path& archive, const fs::path& dest, OpenAtFn open) {
    make_zip(archive, {{"f0", std::string(100000, 'a')}, {"f1", "b"}});
    fs::create_directories(dest);
    child = ::fork();
    if (child == 0) {
        const UniqueFd fd(::open(archive.c_str(), O_RDONLY | O_CLOEXEC));
        ::_exit(extract_backup_zip(fd.get(), dest, {}, {.files = {open}}) ? 0 : 1);
    }
    int status = 0;
    return testing::eventually([&] { return ::waitpid(child, &status, WNOHANG | WUNTRACED) == child; }) &&
           WIFSTOPPED(status);
}

void kill_child(pid_t child) {
    ::kill(child, SIGKILL);
    ::waitpid(child, nullptr, 0);
}

// A restore into a folder without unnamed files, stopped once its first entry is written whole:
// the entry has no name until it is put in place, so a kill then leaves no part file of it.
TEST_F(Restore, EntriesAreWrittenWithoutANameOnFileSystemsWithoutUnnamedFiles) {
    const fs::path archive = dir / "two.zip", dest = dir / "restore";
    pid_t child = 0;
    const bool stopped = stopped_restore(child, archive, dest, stop_at_the_first_copy<false>);
    // The files the stopped child holds in the destination, as /proc names them.
    std::vector<std::string> held;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator("/proc/" + std::to_string(child) + "/fd", ec)) {
        std::error_code link_ec;
        const auto target = fs::read_symlink(e.path(), link_ec).string();
        if (target.starts_with(dest.string() + "/")) held.push_back(target);
    }
    const auto names = listing(dest);
    kill_child(child);
    ASSERT_TRUE(stopped) << "the restore ended without putting an entry in place";
    ASSERT_EQ(held.size(), 2u);
    for (const auto& file : held) EXPECT_TRUE(file.ends_with(" (deleted)")) << file;
    EXPECT_EQ(names, std::vector<std::string>{}) << "a part file has a name";
}

// A restore killed while it copies an entry into place leaves that copy under its staging name;
// the next restore of that entry into the folder removes it, and only such leftovers of its own.
TEST_F(Restore, AKilledRestoresStagingFilesGoWithTheNextRestore) {
    const fs::path archive = dir / "two.zip", dest = dir / "restore";
    pid_t child = 0;
    const bool stopped = stopped_restore(child, archive, dest, stop_at_the_first_copy<true>);
    kill_child(child);
    ASSERT_TRUE(stopped) << "the restore ended without copying an entry into place";
    const auto left = listing(dest);
    ASSERT_EQ(left.size(), 1u);
    EXPECT_EQ(staged_final_name(left.front()), "f0");

    // Not the restore's to remove: a live restore's staging file, look-alikes, another name's, a link.
    const UniqueFd folder(::open(dest.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    auto live = StagedFile::create_named(folder.get(), "f0", 0644);
    ASSERT_TRUE(live);
    std::vector<std::string> kept{live->staging_name(), ".f0.tvpart-AB3DE9AB3DE9", ".f0.tvpart-ab3de9",
                                  "f0.tvpart-ab3de9ab3de9", staging_file_name("f2", "ab3de9ab3de9")};
    for (const auto& name : kept) write_text(dest / name, "not the restore's");
    kept.push_back(staging_file_name("f1", "ab3de9ab3de9"));
    fs::create_symlink(archive, dest / kept.back());
    ASSERT_TRUE(extract(archive, dest));
    kept.insert(kept.end(), {"f0", "f1"});
    std::sort(kept.begin(), kept.end());
    EXPECT_EQ(listing(dest), kept);

    // Such a leftover of another user (given away, which takes root) stays.
    const std::string theirs = staging_file_name("f0", "ab3de9ab3de9");
    write_text(dest / theirs, "theirs");
    if (::lchown((dest / theirs).c_str(), ::geteuid() + 2, static_cast<gid_t>(-1)) != 0) {
        GTEST_SKIP() << "files cannot be given away here: " << std::strerror(errno);
    }
    ASSERT_TRUE(extract(archive, dest));
    EXPECT_EQ(read_text(dest / theirs), "theirs");
}

// A restored file keeps the mode of the file it replaces only when that is a regular file of the
// restoring user: a file another user (given it, which takes root) left open to all must not
// make ours so.
TEST_F(Restore, OnlyOwnFilesLendTheirMode) {
    const fs::path archive = dir / "a.zip", dest = dir / "restore";
    make_zip(archive, {{"a.txt", "new"}});
    const uid_t me = ::geteuid(), other = me + 2;
    const struct {
        uid_t owner;
        fs::perms existing, restored;
    } cases[] = {
        {me, fs::perms(0600), fs::perms(0600)},
        {me, fs::perms(0666), fs::perms(0666)},
        {other, fs::perms(0666), fs::perms(0644)},
        {other, fs::perms(0777), fs::perms(0644)},
        {other, fs::perms(0600), fs::perms(0644)},
    };
    const mode_t old_mask = ::umask(022);
    for (const auto& c : cases) {
        write_text(dest / "a.txt", "old");
        fs::permissions(dest / "a.txt", c.existing);
        if (::lchown((dest / "a.txt").c_str(), c.owner, static_cast<gid_t>(-1)) != 0) {
            ::umask(old_mask);
            GTEST_SKIP() << "files cannot be given away here: " << std::strerror(errno);
        }
        const auto restored = extract(archive, dest);
        EXPECT_TRUE(restored);
        EXPECT_EQ(fs::status(dest / "a.txt").permissions(), c.restored)
            << (c.owner == me ? "ours " : "theirs ") << static_cast<int>(c.existing);
        EXPECT_EQ(read_text(dest / "a.txt"), "new");
    }
    ::umask(old_mask);
}

// A restore killed while it holds the decrypted archive leaves nothing of it behind (the fixture
// checks the temporary folder), and the next restore works.
TEST_F(Restore, AKilledRestoreLeavesNoPlaintext) {
    const fs::path src = dir / "data";
    std::mt19937_64 gen(3);
    for (int i = 0; i < 3; ++i) {
        std::string bytes(8 << 20, '\0');
        for (auto& c : bytes) c = static_cast<char>(gen());
        write_text(src / ("f" + std::to_string(i)), bytes);
    }
    ASSERT_TRUE(run_backup(BackupSpec{src.string(), (dir / "out").string(), BackupMode::Full, 0, true, "pw"},
                           *real_clock(), BackupTuning{default_zip_workers(), kFastScrypt})
                    .ok);
    fs::path found;
    for (const auto& e : fs::directory_iterator(dir / "out")) {
        if (e.path().string().ends_with(".qvbak")) found = e.path();
    }
    ASSERT_FALSE(found.empty());

    const pid_t child = ::fork();
    if (child == 0) {
        const auto restored = backup_restore(found.string(), "pw", (dir / "killed").string(), kFastScrypt);
        ::_exit(restored ? 0 : 1);
    }
    // Killed once it has a file open in the temporary folder: the decrypted archive.
    const std::string prefix = temp.string() + "/";
    const fs::path fds = "/proc/" + std::to_string(child) + "/fd";
    bool holding = false, ended = false;
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!holding && !ended && std::chrono::steady_clock::now() < give_up) {
        std::error_code ec;
        for (const auto& e : fs::directory_iterator(fds, ec)) {
            std::error_code link_ec;
            if (fs::read_symlink(e.path(), link_ec).string().starts_with(prefix)) holding = true;
        }
        ended = ::waitpid(child, nullptr, WNOHANG) == child;
    }
    if (!ended) {
        ::kill(child, SIGKILL);
        ::waitpid(child, nullptr, 0);
    }
    ASSERT_TRUE(holding) << "the restore ended or stalled before it was seen holding its temporary archive";
    EXPECT_TRUE(fs::is_empty(temp));

    const auto restored = backup_restore(found.string(), "pw", (dir / "back").string(), kFastScrypt);
    ASSERT_TRUE(restored) << restored.error();
    EXPECT_EQ(*restored, 3u);
}

}  // namespace
}  // namespace tarvelin

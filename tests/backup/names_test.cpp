/*
 * Checks the backup's pure helpers against exact outputs: turning a source path into a file-name
 * stem, building archive, staging, owner and sidecar names within 255 bytes, sorting directory
 * entries into one key's rotation set or staging leftovers, formatting sizes, writing and strictly
 * reading the JSON manifest, and judging free space. Most tests run a table of cases through one
 * helper, so the expected strings act as the helpers' specification. Only check_free_space touches
 * real file systems.
 */
#include "backup/names.hpp"

#include <gtest/gtest.h>

#include "backup/backup_manifest.hpp"
#include "backup/run_backup.hpp"
#include "support/temp_dir.hpp"

namespace tarvelin {
namespace {

TEST(BackupNames, BackupNameAndSanitizing) {
    struct Case {
        const char* source;
        const char* sanitized;
    };
    // Each non-ASCII character or invalid byte becomes a single '_' (four Chinese characters,
    // twelve bytes, give "____"), dots become '_' while '-' stays, and a name left empty, as from
    // "/" or "/home/..", becomes "backup".
    const Case cases[] = {
        {"/home/u/My Data", "My_Data"},
        {"/home/u/My Data/", "My_Data"},
        {"/home/u/data/.", "data"},
        {"/home/u/数据备份", "____"},
        {"/home/u/a-b.c_d", "a-b_c_d"},
        {"/", "backup"},
        {"/home/..", "backup"},
        {"", "backup"},
        {"/srv/bad\xFF" "name", "bad_name"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(sanitize_name(backup_name(c.source)), c.sanitized) << c.source;
    }
}

// A source folder's name may take all 255 bytes: every name made of it must still fit one.
TEST(BackupNames, NamesOfTheLongestSourceNamesFitAFileName) {
    for (const std::string& name : {std::string(255, 'n'), std::string(250, 'n') + ".txt"}) {
        const std::string key = hashed_key(sanitize_name(name), "/long/source", 1);
        // Both long names give an encrypted archive name of exactly 255 bytes, so the key is
        // shortened to fill the limit, not just to stay under it.
        EXPECT_EQ(encrypted_file_name(archive_file_name(key, "20261215-181317")).size(), 255u);
        EXPECT_LE(owner_file_name(key).size(), 255u);
        EXPECT_LE(sidecar_file_name(key).size(), 255u);
        EXPECT_TRUE(sanitize_name(name).starts_with(std::string(200, 'n')));
    }
    std::string chinese;
    for (int i = 0; i < 85; ++i) chinese += "汉";  // 255 bytes, one '_' each
    // Each three-byte character counts once, so 255 bytes shrink to an 85-byte stem.
    EXPECT_EQ(sanitize_name(chinese), std::string(85, '_'));
}

TEST(BackupNames, EntryNamesAreRelativeWithForwardSlashes) {
    EXPECT_EQ(zip_entry_name("/src/sub/a.txt", "/src"), "sub/a.txt");
    EXPECT_EQ(zip_entry_name("/src/sub/a.txt", "/src/"), "sub/a.txt");
    // A backslash is kept as a character; only '/' separates folders.
    EXPECT_EQ(zip_entry_name("/src/back\\slash.txt", "/src"), "back\\slash.txt");
    // The invalid lead byte \xC3 becomes U+FFFD (EF BF BD), and the '(' after it is kept.
    EXPECT_EQ(zip_entry_name("/src/\xC3(.txt", "/src"), "\xEF\xBF\xBD(.txt");
    // A path outside the root comes back unchanged.
    EXPECT_EQ(zip_entry_name("/other/a.txt", "/src"), "/other/a.txt");
}

TEST(BackupNames, RotationSetMembership) {
    struct Case {
        const char* file;
        bool member;
    };
    const Case cases[] = {
        {"tarvelin-bak-data-20240101-120000.zip", true},
        {"tarvelin-bak-data-20240101-120000.zip.qvbak", true},
        {"tarvelin-bak-data2-20240101-120000.zip", false},
        {"tarvelin-bak-data-old-20240101-120000.zip", false},
        {"tarvelin-bak-data-12345678-20240101-120000.zip", false},  // another source's key of that name
        {"tarvelin-bak-data-20240101-120000 (copy).zip", false},
        {"tarvelin-bak-data-20240101-120000.zip.bak", false},
        {"tarvelin-bak-data-2024010a-120000.zip", false},
        {"tarvelin-bak-data-20240101_120000.zip", false},
        {"tarvelin-bak-data.manifest.json", false},
    };
    // A member is exactly the key, one dash, an eight-digit date, '-', six digits and ".zip", with
    // ".qvbak" optional. A longer key such as "data-12345678" belongs to another source.
    for (const auto& c : cases) EXPECT_EQ(is_rotation_member(c.file, "data"), c.member) << c.file;
}

TEST(BackupNames, StagingLeftoversOfOneBackupName) {
    EXPECT_EQ(staging_file_name("tarvelin-bak-data-20240101-120000.zip", "ab3de9ab3de9"),
              ".tarvelin-bak-data-20240101-120000.zip.tvpart-ab3de9ab3de9");
    struct Case {
        const char* file;
        bool leftover;
    };
    // A leftover is a dot, the final name, ".tvpart-" and exactly 12 characters with no uppercase.
    // Shorter, longer, suffixed or undotted forms are a user's files.
    const Case cases[] = {
        {".tarvelin-bak-data-20240101-120000.zip.tvpart-ab3de9ab3de9", true},
        {".tarvelin-bak-data-20240101-120000.zip.qvbak.tvpart-x0x0x0x0x0x0", true},
        // A user's copies, whatever the suffix, with or without a leading dot.
        {"tarvelin-bak-data-20260101-000000.zip.backup", false},
        {"tarvelin-bak-data-20260101-000000.zip.qvbak.bak001", false},
        {".tarvelin-bak-data-20260101-000000.zip.backup", false},
        {".tarvelin-bak-data-20240101-120000.zip.Ab3dE9", false},
        {"tarvelin-bak-data-20240101-120000.zip.tvpart-ab3de9ab3de9", false},
        {".tarvelin-bak-data-20240101-120000.zip.tvpart-Ab3de9ab3de9", false},
        {".tarvelin-bak-data-20240101-120000.zip.tvpart-ab3de9ab3de", false},
        {".tarvelin-bak-data-20240101-120000.zip.tvpart-ab3de9ab3de9a", false},
        {".tarvelin-bak-data-20240101-120000.zip.tvpart-ab3de9ab3de9.bak", false},
        {"tarvelin-bak-data-20240101-120000.zip", false},
        {"tarvelin-bak-data-20240101-120000.zip.qvbak", false},
        {".tarvelin-bak-data2-20240101-120000.zip.tvpart-ab3de9ab3de9", false},
        {"..tarvelin-bak-data-20240101-120000.zip.tvpart-ab3de9ab3de9", false},
        // A killed run's baseline and record of the source are leftovers too; another key's are not.
        {".tarvelin-bak-data.manifest.json.tvpart-ab3de9ab3de9", true},
        {"..tarvelin-bak-data.source.tvpart-ab3de9ab3de9", true},
        {".tarvelin-bak-data2.manifest.json.tvpart-ab3de9ab3de9", false},
        {".tarvelin-bak-data.manifest.json.bak", false},
    };
    for (const auto& c : cases) EXPECT_EQ(is_staging_leftover(c.file, "data"), c.leftover) << c.file;
}

// A staging name never passes the 255 bytes of a file name, and still tells long names apart.
TEST(BackupNames, StagingNamesOfLongNamesFit) {
    std::string chinese;
    for (int i = 0; i < 85; ++i) chinese += "汉";
    const std::string fits(234, 'a'), ascii(255, 'a'), other = std::string(254, 'a') + "b";
    // 234 bytes is the longest stem kept whole: 234 plus the dot, ".tvpart-" and a 12-character id
    // make 255.
    EXPECT_EQ(staging_stem(fits), fits);
    EXPECT_EQ(staging_stem("report.txt"), "report.txt");
    for (const auto& name : {fits, ascii, other, chinese, std::string(235, 'a')}) {
        const std::string staged = staging_file_name(name, "ab3de9ab3de9");
        EXPECT_LE(staged.size(), 255u) << name;
        // For a shortened name only the stem can be recovered from the staging name, not the
        // original name.
        EXPECT_EQ(staged_final_name(staged), staging_stem(name)) << name;
    }
    // Two names sharing their first 234 bytes still get different stems, so a shortened stem
    // carries something taken from the whole name.
    EXPECT_NE(staging_stem(ascii), staging_stem(other));
    EXPECT_EQ(staging_stem(ascii).size(), 234u);
    // Cut between characters: "a" and 84 Chinese ones keep "a" and 74 whole ones.
    const std::string stem = staging_stem("a" + chinese.substr(3));
    // A shortened stem is a prefix, '~' and 8 more bytes, at most 234 in all. "a" plus 74
    // characters is 223 bytes and fits; a 75th would make 226 + 9 = 235.
    EXPECT_EQ(stem.substr(0, stem.size() - 9), "a" + chinese.substr(0, 222));
    EXPECT_EQ(stem[stem.size() - 9], '~');
}

TEST(BackupNames, SizeTexts) {
    const std::pair<std::uint64_t, const char*> cases[] = {
        {0, "0 B"},          {1023, "1023 B"},           {1024, "1.0 KB"},
        {1536, "1.5 KB"},    {1048575, "1024.0 KB"},     {1048576, "1.0 MB"},
        {1073741824, "1.0 GB"}, {5ULL << 40, "5120.0 GB"},
    };
    // Units step by 1024 with one decimal, and GB is the largest unit: 1048575 bytes is still
    // "1024.0 KB", and 5 TiB prints as "5120.0 GB".
    for (const auto& [bytes, text] : cases) EXPECT_EQ(format_size(bytes), text) << bytes;
}

TEST(BackupManifest, WrittenFormEscapesOnlyWhatJsonNeeds) {
    Manifest m;
    m.files["a\"b\\c\n.txt"] = {12, 1700000000123};
    m.files["中文/é.txt"] = {0, -5};
    m.base_time = 1700000001;
    const std::string text = manifest_to_json(m);
    // Only the quote, the backslash and the newline are escaped; UTF-8 keys are written as raw
    // bytes. Each file maps to [size, time], and baseTime is written even when it is 0.
    EXPECT_EQ(text, "{\"files\":{\"a\\\"b\\\\c\\n.txt\":[12,1700000000123],\"中文/é.txt\":[0,-5]},"
                    "\"baseTime\":1700000001}");
    // Reading the written text gives back an equal manifest, a negative time included.
    EXPECT_EQ(manifest_from_json(text), m);
    EXPECT_EQ(manifest_to_json(Manifest{}), "{\"files\":{},\"baseTime\":0}");
}

TEST(BackupManifest, ReadingRules) {
    Manifest one;
    one.files["a"] = {1, 2};
    const std::pair<const char*, std::optional<Manifest>> cases[] = {
        {"{}", Manifest{}},
        {" {\"files\":{\"a\":[1,2]},\"extra\":[true]} ", one},
        {"{\"baseTime\":7}", Manifest{{}, 7}},
        {"{\"baseTime\":1,\"baseTime\":2}", std::nullopt},
        {"{\"files\":{},\"files\":{}}", std::nullopt},
        {"{\"files\":{\"a\":[1]}}", std::nullopt},
        {"{\"files\":{\"a\":[-1,2]}}", std::nullopt},
        {"{\"files\":{\"a\":[1,2.5]}}", std::nullopt},
        {"{\"files\":[]}", std::nullopt},
        {"{\"baseTime\":\"1\"}", std::nullopt},
        {"{} x", std::nullopt},
        {"[]", std::nullopt},
        {"", std::nullopt},
    };
    // Unknown members are skipped and missing ones default. Duplicate members, a negative size, a
    // fractional or string number, a wrong shape and trailing text each make the whole read fail.
    for (const auto& [text, expected] : cases) EXPECT_EQ(manifest_from_json(text), expected) << text;
}

// Only the space the user can write counts: the blocks kept for root are no room for an archive.
TEST(BackupFreeSpace, BlocksKeptForRootAreNoRoom) {
    struct statvfs fs {};
    fs.f_frsize = 4096;
    fs.f_blocks = 1'000'000;
    fs.f_bfree = 100'000;  // 390.6 MB, room enough for root
    fs.f_bavail = 40'000;  // 156.25 MB
    const std::uint64_t base = 150ULL << 20;  // needs 180.0 MB
    // The need is the base plus a fifth: 150 MB × 1.2 = 180 MB. Free space is f_bavail × f_frsize
    // = 40,000 × 4096 = 163,840,000 bytes, printed as 156.2 MB; f_bfree's 390.6 MB is ignored.
    EXPECT_EQ(free_space_shortage(disk_space_of(fs), base), "磁盘空间不足：需要约 180.0 MB，目标盘仅剩 156.2 MB");
    fs.f_bavail = 50'000;  // 195.3 MB
    // 50,000 blocks give 195.3 MB, which covers the 180 MB.
    EXPECT_FALSE(free_space_shortage(disk_space_of(fs), base));
    // A file system that tells no size at all (FAT through FUSE answers zeros) is not measured.
    fs.f_blocks = fs.f_bfree = fs.f_bavail = 0;
    EXPECT_FALSE(free_space_shortage(disk_space_of(fs), base));
}

TEST(BackupFreeSpace, DriveLettersAndAbsolutePathsAreMeasured) {
    // "C:\" stands for the root file system here; nothing holds 2^63 bytes free.
    const auto shortage = check_free_space("C:\\backups", 1ULL << 63);
    ASSERT_TRUE(shortage);
    // 2^63 bytes is 2^33 GB, and adding a fifth gives 10307921510.4 GB.
    EXPECT_TRUE(shortage->starts_with("磁盘空间不足：需要约 10307921510.4 GB，目标盘仅剩 ")) << *shortage;
    // Here the need prints as 2^34 GB, which is UINT64_MAX itself, so adding the margin saturates
    // instead of wrapping around.
    EXPECT_TRUE(check_free_space("C:\\backups", UINT64_MAX)->starts_with("磁盘空间不足：需要约 17179869184.0 GB"));
    EXPECT_FALSE(check_free_space("C:\\backups", 0));
    // An absolute path measures the file system that holds it, once it exists.
    EXPECT_TRUE(check_free_space("/", 1ULL << 63));
    EXPECT_FALSE(check_free_space("/", 0));
    for (const char* skipped : {"C:", "E:\\bak", "relative/out", "\\\\server\\share", "/no/such/folder"}) {
        // A bare drive, any drive but C:, a relative path, a network share and an absolute path
        // that does not exist are not measured, so they report no shortage.
        EXPECT_FALSE(check_free_space(skipped, 1ULL << 63)) << skipped;
    }
}

}  // namespace
}  // namespace tarvelin

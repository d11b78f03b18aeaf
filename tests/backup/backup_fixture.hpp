#pragma once
// Helpers of the backup tests: small files, and a look inside finished archives.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <iterator>
#include <string>
#include <utility>
#include <vector>

#include <fcntl.h>
#include <sys/types.h>

#include <cerrno>

#include <date/tz.h>
#include <gtest/gtest.h>
#include <zip.h>
#include <zlib.h>

#include "backup/backup_crypto.hpp"
#include "backup/staging.hpp"
#include "clock/local_zone.hpp"
#include "support/bounded_wait.hpp"
#include "support/manual_clock.hpp"
#include "support/temp_dir.hpp"

namespace tarvelin::testing {

// Tests derive keys with a small work factor; only the test of the default pays the real one.
inline constexpr ScryptCost kFastScrypt{10};

// Makes files as a file system without unnamed files does (vfat, CIFS): O_TMPFILE fails.
inline int no_unnamed(int dir_fd, const char* path, int flags, mode_t mode) {
    if ((flags & O_TMPFILE) == O_TMPFILE) {
        errno = EOPNOTSUPP;
        return -1;
    }
    return ::openat(dir_fd, path, flags, mode);
}

// The restore's temporary archive goes to a folder of the test's own.
struct RestoreFixture : ::testing::Test {
    TempDir dir;
    std::filesystem::path temp = dir / "tmp";
    std::string old_tmpdir = std::getenv("TMPDIR") ? std::getenv("TMPDIR") : "";

    void SetUp() override {
        std::filesystem::create_directories(temp);
        ::setenv("TMPDIR", temp.c_str(), 1);
    }
    void TearDown() override {
        EXPECT_TRUE(std::filesystem::is_empty(temp)) << "temporary archive left behind";
        if (old_tmpdir.empty()) {
            ::unsetenv("TMPDIR");
        } else {
            ::setenv("TMPDIR", old_tmpdir.c_str(), 1);
        }
    }
};

// The local "%Y%m%d-%H%M%S" of `seconds` after the test clock's start.
inline std::string stamp_after(int seconds) {
    const auto at = std::chrono::sys_seconds{std::chrono::seconds{ManualClock::kStart + seconds}};
    return date::format("%Y%m%d-%H%M%S", date::zoned_seconds(&local_zone(), at));
}

// Names in a folder, sorted.
inline std::vector<std::string> listing(const std::filesystem::path& folder) {
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(folder)) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

// Whether FUSE has removed, anywhere below the folder, the files it kept for open handles of
// removed names (".fuse_hidden…"), which it does once the last handle is closed: waited for.
inline bool settled(const std::filesystem::path& folder) {
    return eventually([&] {
        for (const auto& e : std::filesystem::recursive_directory_iterator(folder)) {
            if (e.path().filename().string().starts_with(".fuse_hidden")) return false;
        }
        return true;
    });
}

// A file of `size` bytes that takes no room on the disk.
inline void write_sparse(const std::filesystem::path& path, std::uint64_t size) {
    std::filesystem::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary).close();
    std::filesystem::resize_file(path, size);
}

inline void write_text(const std::filesystem::path& path, const std::string& text) {
    std::filesystem::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << text;
}

inline std::string read_text(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// One central-directory record, as the archive stores it.
struct CentralEntry {
    std::string name;
    std::uint16_t made_by = 0;
    std::uint16_t flags = 0;
    std::uint16_t method = 0;
    std::uint16_t dos_time = 0;
    std::uint16_t dos_date = 0;
    std::uint32_t external = 0;
    std::uint32_t compressed = 0;  // as the 32-bit field holds it
    std::uint32_t local_offset = 0;
    std::string content;  // read back through libzip, CRC checked
    std::string raw;      // the stored bytes, as compressed
};

inline std::vector<CentralEntry> read_archive(const std::filesystem::path& path) {
    const std::string bytes = read_text(path);
    auto u16 = [&](std::size_t at) {
        return static_cast<std::uint16_t>(static_cast<unsigned char>(bytes[at]) |
                                          static_cast<unsigned char>(bytes[at + 1]) << 8);
    };
    auto u32 = [&](std::size_t at) { return static_cast<std::uint32_t>(u16(at) | std::uint32_t{u16(at + 2)} << 16); };
    std::vector<CentralEntry> entries;
    for (std::size_t at = bytes.find("PK\x01\x02"); at != std::string::npos; at = bytes.find("PK\x01\x02", at + 4)) {
        CentralEntry e;
        e.made_by = u16(at + 4);
        e.flags = u16(at + 8);
        e.method = u16(at + 10);
        e.dos_time = u16(at + 12);
        e.dos_date = u16(at + 14);
        e.compressed = u32(at + 20);
        e.external = u32(at + 38);
        e.local_offset = u32(at + 42);
        e.name = bytes.substr(at + 46, u16(at + 28));
        const std::size_t data = e.local_offset + 30u + u16(e.local_offset + 26) + u16(e.local_offset + 28);
        e.raw = bytes.substr(data, e.compressed);
        entries.push_back(e);
    }
    int err = 0;
    zip_t* za = zip_open(path.c_str(), ZIP_RDONLY, &err);
    if (!za) return {};
    for (auto& e : entries) {
        zip_stat_t st;
        zip_file_t* zf = zip_fopen(za, e.name.c_str(), 0);
        if (zip_stat(za, e.name.c_str(), 0, &st) == 0 && zf) {
            e.content.resize(st.size);
            zip_fread(zf, e.content.data(), st.size);
        }
        if (zf) zip_fclose(zf);
    }
    zip_discard(za);
    return entries;
}

// Runs the shell command; its exit status.
inline int run_command(const std::string& command) {
    return get_within(std::async(std::launch::async, [command] { return std::system(command.c_str()); }), command);
}

// The entries of an archive as Python's zipfile reads them, a line each: name, size, the CRC
// stored and that of the content read (reading an entry checks the one against the other).
// `scratch` is a file the listing passes through.
inline std::string python_listing(const std::filesystem::path& zip, const std::filesystem::path& scratch) {
    const std::string python = "import sys, zipfile, zlib\n"
                               "with zipfile.ZipFile(sys.argv[1]) as z, open(sys.argv[2], 'w') as out:\n"
                               "    for i in z.infolist():\n"
                               "        out.write('%s %d %08x %08x\\n' % (i.filename, i.file_size, i.CRC,\n"
                               "                                        zlib.crc32(z.read(i))))\n";
    if (run_command("python3 -c \"" + python + "\" '" + zip.string() + "' '" + scratch.string() + "'") != 0) return {};
    return read_text(scratch);
}

// The line of python_listing for an entry of that content.
inline std::string python_line(const std::string& name, const std::string& content) {
    char crc[9];
    std::snprintf(crc, sizeof crc, "%08lx", crc32_z(0, reinterpret_cast<const Bytef*>(content.data()), content.size()));
    return name + " " + std::to_string(content.size()) + " " + crc + " " + crc + "\n";
}

// Files of a folder (recursively) as relative name and content, for comparing trees.
inline std::vector<std::pair<std::string, std::string>> tree(const std::filesystem::path& root) {
    std::vector<std::pair<std::string, std::string>> files;
    for (const auto& e : std::filesystem::recursive_directory_iterator(root)) {
        if (e.is_regular_file()) files.emplace_back(e.path().lexically_relative(root).string(), read_text(e.path()));
    }
    std::sort(files.begin(), files.end());
    return files;
}

}  // namespace tarvelin::testing

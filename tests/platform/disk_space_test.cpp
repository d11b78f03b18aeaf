#include "platform/disk_space.hpp"

#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/temp_dir.hpp"

namespace tarvelin {
namespace {

TEST(DiskSpace, DriveTextsThatNameAFileSystemHere) {
    const testing::TempDir dir;
    for (const std::string& root : std::vector<std::string>{"C:\\", "c:\\", "/\\", dir.path().string() + "\\"}) {
        const auto space = disk_space(root);
        ASSERT_TRUE(space) << root;
        EXPECT_GT(space->total_bytes, 0u) << root;
        EXPECT_LE(space->free_bytes, space->total_bytes) << root;
    }
    for (const std::string root : {"C:", "D:\\", "CC:\\", "relative\\", "\\", "", "/no/such/folder\\"}) {
        EXPECT_FALSE(disk_space(root)) << root;
    }
}

// Blocks kept for the administrator are neither free nor part of the size, as with `df`.
TEST(DiskSpace, CountsWhatTheUserCanWrite) {
    const auto of = [](unsigned long frsize, unsigned long bsize, fsblkcnt_t blocks, fsblkcnt_t bfree,
                       fsblkcnt_t bavail) {
        struct statvfs fs {};
        fs.f_frsize = frsize;
        fs.f_bsize = bsize;
        fs.f_blocks = blocks;
        fs.f_bfree = bfree;
        fs.f_bavail = bavail;
        return disk_space_of(fs);
    };
    const struct {
        DiskSpace space;
        std::uint64_t total, free;
    } cases[] = {
        {of(4096, 4096, 1000, 880, 270), 390 * 4096, 270 * 4096},  // 120 used, 270 the user's
        {of(0, 512, 1000, 880, 270), 390 * 512, 270 * 512},        // no fragment size: the block size
        {of(4096, 4096, 1000, 50, 0), 950 * 4096, 0},              // full for the user, not for root
        {of(4096, 4096, 1000, 1000, 1000), 1000 * 4096, 1000 * 4096},
        {of(4096, 4096, 0, 0, 0), 0, 0},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.space.total_bytes, c.total) << c.total;
        EXPECT_EQ(c.space.free_bytes, c.free) << c.total;
    }
    // The real call answers the same for the file system that holds "/".
    struct statvfs root {};
    ASSERT_EQ(::statvfs("/", &root), 0);
    const auto space = disk_space("/\\");
    ASSERT_TRUE(space);
    EXPECT_EQ(space->total_bytes, disk_space_of(root).total_bytes);
}

}  // namespace
}  // namespace tarvelin

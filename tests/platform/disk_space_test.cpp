#include "platform/disk_space.hpp"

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

}  // namespace
}  // namespace tarvelin

#include "util/owner_only.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "support/scoped_umask.hpp"
#include "support/temp_dir.hpp"
#include "util/unique_fd.hpp"

namespace tarvelin {
namespace {

// A secret file that grants its group or others any right is narrowed to its owner; one that
// grants them none is left as it is, its owner's own bits too.
TEST(KeepToOwner, NarrowsEveryModeThatGrantsGroupOrOthers) {
    const testing::ScopedUmask umask(0);
    testing::TempDir dir;
    const struct {
        mode_t before;
        mode_t after;
    } cases[] = {
        {0644, 0600}, {0640, 0600}, {0604, 0600}, {0660, 0600}, {0610, 0600},
        {0601, 0600}, {0777, 0600}, {0600, 0600}, {0400, 0400}, {0700, 0700},
    };
    for (const auto& c : cases) {
        const auto path = dir / ("file-" + std::to_string(c.before));
        const UniqueFd fd(::open(path.c_str(), O_CREAT | O_EXCL | O_RDWR | O_CLOEXEC, c.before));
        ASSERT_TRUE(fd.valid()) << path;
        ASSERT_EQ(testing::mode_of(path.c_str()), c.before);
        EXPECT_EQ(keep_to_owner(fd.get(), 0600), 0) << std::oct << c.before;
        EXPECT_EQ(testing::mode_of(path.c_str()), c.after) << std::oct << c.before;
    }
}

}  // namespace
}  // namespace tarvelin

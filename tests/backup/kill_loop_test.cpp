#include <gtest/gtest.h>

#include "backup_kill_loop.hpp"
#include "support/temp_dir.hpp"

namespace tarvelin {
namespace {

// A smaller count than the benchmark's hundred: enough to land in every stage of a run.
TEST(BackupKillLoop, KilledEncryptedBackupsLeaveOnlyWholeArchives) {
    testing::TempDir dir;
    const auto result = testing::run_kill_loop(dir.path(), 25, ::testing::UnitTest::GetInstance()->random_seed());
    EXPECT_EQ(result.fault, "");
    EXPECT_EQ(result.kills, 25);
}

}  // namespace
}  // namespace tarvelin

#include "platform/process_list.hpp"

#include <unistd.h>

#include <gtest/gtest.h>

namespace tarvelin {
namespace {

TEST(ProcessList, ShowsThisProgramByItsFileName) {
    std::string own_name;
    std::size_t seen = 0;
    ASSERT_TRUE(walk_processes([&](const ProcessEntry& e) {
        ++seen;
        if (e.pid == static_cast<std::uint32_t>(::getpid())) own_name = e.exe_name;
        return false;
    }));
    EXPECT_EQ(own_name, "test_platform");
    EXPECT_GT(seen, 1u);

    std::size_t visits = 0;
    ASSERT_TRUE(walk_processes([&](const ProcessEntry&) { return ++visits == 1; }));
    EXPECT_EQ(visits, 1u);  // the walk stops when asked
}

}  // namespace
}  // namespace tarvelin

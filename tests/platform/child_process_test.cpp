#include "platform/child_process.hpp"

#include <unistd.h>

#include <chrono>
#include <stop_token>
#include <thread>

#include <gtest/gtest.h>

namespace tarvelin {
namespace {

using namespace std::chrono_literals;

TEST(Child, StreamsArriveApartAndTheExitCodeIsRead) {
    auto child = Child::start({"/bin/sh", {"-c", "printf out; printf err >&2; exit 7"}, std::nullopt, false});
    ASSERT_TRUE(child.ok()) << child.error();
    std::string out, err;
    auto code = child->wait([&](std::string_view b) { out += b; }, [&](std::string_view b) { err += b; }, {});
    ASSERT_TRUE(code.ok());
    EXPECT_EQ(*code, 7);
    EXPECT_EQ(out, "out");
    EXPECT_EQ(err, "err");
}

TEST(Child, ASignalledChildReadsAsMinusOne) {
    auto child = Child::start({"/bin/sh", {"-c", "kill -9 $$"}, std::nullopt, false});
    ASSERT_TRUE(child.ok());
    auto code = child->wait([](std::string_view) {}, [](std::string_view) {}, {});
    EXPECT_EQ(code.value(), -1);
}

TEST(Child, AStopEndsAChildThatClosedItsStreamsAndKeptRunning) {
    auto child = Child::start({"/bin/sh", {"-c", "exec >&- 2>&-; sleep 300"}, std::nullopt, false});
    ASSERT_TRUE(child.ok());
    std::stop_source stop;
    std::jthread stopper([&] {
        std::this_thread::sleep_for(100ms);
        stop.request_stop();
    });
    auto code = child->wait([](std::string_view) {}, [](std::string_view) {}, stop.get_token());
    ASSERT_FALSE(code.ok());
    EXPECT_EQ(code.error(), "stopped");
}

TEST(Child, OnlyTheThreeStandardStreamsAreInherited) {
    const int leaked = ::dup2(STDIN_FILENO, 50);  // not close-on-exec
    ASSERT_EQ(leaked, 50);
    auto child = Child::start({"/bin/sh", {"-c", "[ -e /proc/$$/fd/50 ] && echo open || echo closed"}, std::nullopt, false});
    ASSERT_TRUE(child.ok());
    std::string out;
    auto code = child->wait([&](std::string_view b) { out += b; }, [](std::string_view) {}, {});
    ::close(leaked);
    EXPECT_EQ(code.value(), 0);
    EXPECT_EQ(out, "closed\n");
}

TEST(Child, StartFailuresGiveTheSystemsText) {
    auto missing = Child::start({"/no/such/program", {}, std::nullopt, false});
    ASSERT_FALSE(missing.ok());
    EXPECT_EQ(missing.error(), "No such file or directory (os error 2)");
    auto bad_folder = Child::start({"/bin/true", {}, std::string("/no/such/folder"), false});
    ASSERT_FALSE(bad_folder.ok());
    EXPECT_EQ(bad_folder.error(), "No such file or directory (os error 2)");
}

TEST(FindInPath, FindsExecutablesOnly) {
    EXPECT_TRUE(find_in_path("sh").has_value());
    EXPECT_FALSE(find_in_path("tarvelin-no-such-tool").has_value());
}

}  // namespace
}  // namespace tarvelin

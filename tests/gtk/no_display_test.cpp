// The real program started where its display is gone (the self-watchdog's timer keeps the display
// of the session that registered it): the starts of the logon entry and of the self-watchdog end
// quietly with one line in the log, a person's start says why and fails, and none ends by a signal.
// The program runs in a network namespace of its own, where no X server listens on an abstract
// socket, so the display named is surely gone.
#include <sched.h>

#include <cstring>

#include <gtest/gtest.h>

#include "gtk/desktop_session.hpp"
#include "support/temp_dir.hpp"

namespace tarvelin {
namespace {

namespace fs = std::filesystem;

std::string gone_display() {
    for (int number = 4099;; --number)
        if (!fs::exists("/tmp/.X11-unix/X" + std::to_string(number))) return ":" + std::to_string(number);
}

TEST(NoDisplay, TheLogonAndSelfcheckStartsEndQuietlyAPersonsStartFails) {
    if (::unshare(CLONE_NEWNET) != 0) GTEST_SKIP() << "no network namespace of its own: " << std::strerror(errno);
    testing::TempDir dir;
    const auto environment = testing::user_environment(dir.path(), gone_display());
    const auto data = dir / "share" / "com.qelv.tarvelin";
    const auto out = dir / "program.out";
    const auto count_lines = [](const std::string& text) { return std::ranges::count(text, '\n'); };

    for (const char* argument : {"--selfcheck", "--minimized"}) {
        SCOPED_TRACE(argument);
        const auto logged = count_lines(testing::read_logs(data));
        const auto ending = testing::ending_of(testing::start({argument}, environment, out));
        EXPECT_TRUE(ending.exited) << "signal " << ending.signal;
        EXPECT_EQ(ending.code, 0);
        EXPECT_EQ(testing::read_file(out), "") << "a quiet end";
        const auto log = testing::read_logs(data);
        EXPECT_EQ(count_lines(log), logged + 1) << log;
        EXPECT_NE(log.find(" WARN tarvelin_lib: 无法连接显示 :"), std::string::npos) << log;
        EXPECT_FALSE(fs::exists(data / "settings.json")) << "nothing started";
    }

    const auto ending = testing::ending_of(testing::start({}, environment, out));
    EXPECT_TRUE(ending.exited) << "signal " << ending.signal;
    EXPECT_NE(ending.code, 0);
    EXPECT_NE(testing::read_file(out).find("cannot open the display :"), std::string::npos) << testing::read_file(out);
}

}  // namespace
}  // namespace tarvelin

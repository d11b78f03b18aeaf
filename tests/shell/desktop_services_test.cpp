#include "shell/desktop_services.hpp"

#include <cstdio>
#include <cstdlib>
#include <fstream>

#include <gtest/gtest.h>

#include "support/temp_dir.hpp"

namespace tarvelin {
namespace {

// Each real service runs in a child process with no desktop session at all (no D-Bus session,
// no display), where it must answer an error text at once rather than hang or crash.
void without_desktop() {
    ::setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/bus", 1);
    ::unsetenv("DISPLAY");
    ::unsetenv("WAYLAND_DISPLAY");
}

[[noreturn]] void report(const Status& status) {
    std::fprintf(stderr, "answer=[%s]\n", status ? "ok" : status.error().c_str());
    std::exit(status ? 0 : 1);
}

TEST(DesktopServices, WithoutADesktopEachServiceAnswersItsError) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    testing::TempDir dir;
    const auto file = dir / "note.tarvelin-unknown-type";
    std::ofstream(file) << "x";
    EXPECT_EXIT((without_desktop(), report(show_notification("标题", "正文"))), ::testing::ExitedWithCode(1),
                "answer=\\[.+\\]");
    EXPECT_EXIT((without_desktop(), report(open_with_default(file.string()))), ::testing::ExitedWithCode(1),
                "answer=\\[.+\\]");
    EXPECT_EXIT((without_desktop(), report(reveal_in_file_manager(file))), ::testing::ExitedWithCode(1),
                "answer=\\[.+\\]");
}

TEST(DesktopAppHandle, EventsGoToTheListener) {
    std::vector<std::string> events;
    DesktopAppHandle app([&](std::string_view event) { events.emplace_back(event); });
    EXPECT_TRUE(app.emit(kTasksChanged).ok());
    EXPECT_EQ(events, std::vector<std::string>{"tasks-changed"});
}

}  // namespace
}  // namespace tarvelin

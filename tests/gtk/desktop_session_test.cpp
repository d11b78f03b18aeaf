// The desktop tests' processes die with the test, also when it is killed for its time-out and no
// destructor runs.
#include <gtest/gtest.h>

#include "gtk/desktop_session.hpp"

namespace tarvelin {
namespace {

using namespace std::chrono_literals;

TEST(DesktopSession, ItsProcessesDieWithAKilledTest) {
    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    const pid_t test = ::fork();
    if (test == 0) {
        ::close(ready[0]);
        testing::Xvfb x;
        testing::start_process({"sleep", "600"}, {}, "/dev/null");
        // Its child has a name of its own only once it has run the program.
        const pid_t self = ::getpid();
        const bool sleeping = testing::wait_until([self] {
            for (const auto& process : testing::descendants(self))
                if (process.second == "sleep") return true;
            return false;
        }, 30s);
        const char done = x.display().empty() || !sleeping ? 'n' : 'y';
        (void)::write(ready[1], &done, 1);
        for (;;) ::pause();
    }
    ::close(ready[1]);
    pollfd p{ready[0], POLLIN, 0};
    char started = 0;
    const bool answered = ::poll(&p, 1, 30000) == 1 && ::read(ready[0], &started, 1) == 1;
    ::close(ready[0]);
    const auto processes = testing::descendants(test);
    ::kill(test, SIGKILL);
    ::waitpid(test, nullptr, 0);
    ASSERT_TRUE(answered && started == 'y') << "no X server or child could be started";

    std::set<std::string> names;
    for (const auto& process : processes) names.insert(process.second);
    ASSERT_TRUE(names.contains("Xvfb") && names.contains("sleep"));
    for (const auto& [pid, name] : processes)
        EXPECT_TRUE(testing::wait_until([pid = pid] { return !testing::alive(pid); }, 10s)) << name << " outlived the test";
}

}  // namespace
}  // namespace tarvelin

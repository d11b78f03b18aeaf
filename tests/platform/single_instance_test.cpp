#include "platform/single_instance.hpp"

#include <sys/wait.h>
#include <unistd.h>

#include <string>

#include <gtest/gtest.h>

namespace tarvelin {
namespace {

// A name of this test run only, so a running program is never disturbed.
std::string private_name() { return "TarvelinTest-" + std::to_string(::getpid()); }

TEST(SingleInstance, AnotherProcessHoldingTheNameIsSeenUntilItEnds) {
    const auto name = private_name();
    int ready[2], finish[2];
    ASSERT_EQ(::pipe(ready), 0);
    ASSERT_EQ(::pipe(finish), 0);
    const pid_t holder = ::fork();
    ASSERT_GE(holder, 0);
    if (holder == 0) {
        const char answer = claim_instance_name(name) ? 'y' : 'n';
        (void)!::write(ready[1], &answer, 1);
        char c;
        (void)!::read(finish[0], &c, 1);
        ::_exit(0);
    }
    char first = 0;
    ASSERT_EQ(::read(ready[0], &first, 1), 1);
    EXPECT_EQ(first, 'n');                    // the first process finds no one
    EXPECT_TRUE(claim_instance_name(name));   // a second one sees the first

    (void)!::write(finish[1], "x", 1);
    int status = 0;
    ::waitpid(holder, &status, 0);
    EXPECT_FALSE(claim_instance_name(name));  // released with the process; now this one holds it
    EXPECT_TRUE(claim_instance_name(name));
    for (int fd : {ready[0], ready[1], finish[0], finish[1]}) ::close(fd);
}

}  // namespace
}  // namespace tarvelin

#include "platform/single_instance.hpp"

#include <poll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

#include <gtest/gtest.h>

namespace tarvelin {
namespace {

// A name of this test run only, so a running program is never disturbed.
std::string private_name(const char* what) { return std::string("TarvelinTest-") + what + std::to_string(::getpid()); }

// Waits (10 s at most) for a connection on the listener and reads what it asks for.
InstanceRequest next_request(int listener) {
    pollfd wait{listener, POLLIN, 0};
    if (::poll(&wait, 1, 10000) != 1) return InstanceRequest::Nothing;
    const int connection = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (connection < 0) return InstanceRequest::Nothing;
    auto request = InstanceRequest::Pending;
    for (int i = 0; i < 100 && request == InstanceRequest::Pending; ++i) {
        pollfd data{connection, POLLIN, 0};
        ::poll(&data, 1, 100);
        request = read_instance_request(connection);
    }
    ::close(connection);
    return request;
}

TEST(SingleInstance, AnotherProcessHoldingTheNameIsSeenUntilItEnds) {
    const auto name = private_name("held");
    int ready[2], finish[2];
    ASSERT_EQ(::pipe(ready), 0);
    ASSERT_EQ(::pipe(finish), 0);
    const pid_t holder = ::fork();
    ASSERT_GE(holder, 0);
    if (holder == 0) {
        const auto claim = claim_instance_name(name);
        const char answer = claim.held_elsewhere ? 'y' : claim.listener >= 0 ? 'n' : '?';
        (void)!::write(ready[1], &answer, 1);
        char c;
        (void)!::read(finish[0], &c, 1);
        ::_exit(0);
    }
    char first = 0;
    ASSERT_EQ(::read(ready[0], &first, 1), 1);
    EXPECT_EQ(first, 'n');  // the first process finds no one and holds the name
    const auto second = claim_instance_name(name);
    EXPECT_TRUE(second.held_elsewhere);  // a second one sees the first
    EXPECT_GE(second.holder, 0);
    EXPECT_EQ(second.listener, -1);

    (void)!::write(finish[1], "x", 1);
    int status = 0;
    ::waitpid(holder, &status, 0);
    const auto third = claim_instance_name(name);  // released with the process; now this one holds it
    EXPECT_FALSE(third.held_elsewhere);
    EXPECT_GE(third.listener, 0);
    EXPECT_TRUE(claim_instance_name(name).held_elsewhere);
    for (int fd : {ready[0], ready[1], finish[0], finish[1], second.holder, third.listener}) ::close(fd);
}

TEST(SingleInstance, ALaterStartAsksTheHolderToShowItsWindow) {
    const auto name = private_name("show");
    const auto holder = claim_instance_name(name);
    ASSERT_GE(holder.listener, 0);

    const pid_t later = ::fork();
    ASSERT_GE(later, 0);
    if (later == 0) ::_exit(request_show(claim_instance_name(name)) ? 0 : 1);
    EXPECT_EQ(next_request(holder.listener), InstanceRequest::Show);
    int status = 0;
    ::waitpid(later, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);

    // A start that only checks (and so sends nothing) asks for nothing.
    const pid_t check = ::fork();
    ASSERT_GE(check, 0);
    if (check == 0) ::_exit(claim_instance_name(name).held_elsewhere ? 0 : 1);
    EXPECT_EQ(next_request(holder.listener), InstanceRequest::Nothing);
    ::waitpid(check, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);

    EXPECT_FALSE(request_show(holder)) << "the holder itself has no one to ask";
    ::close(holder.listener);
}

TEST(SingleInstance, AHolderOfAnotherUserCountsAsNone) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs to start a process of another user";
    const auto name = private_name("user");
    const auto holder = claim_instance_name(name);
    ASSERT_GE(holder.listener, 0);
    const pid_t other = ::fork();
    ASSERT_GE(other, 0);
    if (other == 0) {
        if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(3);
        const auto claim = claim_instance_name(name);
        ::_exit(claim.held_elsewhere ? 1 : request_show(claim) ? 2 : 0);
    }
    int status = 0;
    ::waitpid(other, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    EXPECT_EQ(next_request(holder.listener), InstanceRequest::Nothing);  // its connection asks nothing
    ::close(holder.listener);
}

}  // namespace
}  // namespace tarvelin

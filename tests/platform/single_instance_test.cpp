#include "platform/single_instance.hpp"

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>

#include <gtest/gtest.h>

#include "support/temp_dir.hpp"

namespace tarvelin {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

constexpr uid_t kNobody = 65534;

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

// Runs `body` in a child process and answers its exit code (-1 when it did not exit).
int in_child(const std::function<int()>& body) {
    const pid_t child = ::fork();
    if (child == 0) ::_exit(body());
    int status = 0;
    ::waitpid(child, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

bool become_nobody() { return ::setgroups(0, nullptr) == 0 && ::setgid(kNobody) == 0 && ::setuid(kNobody) == 0; }

struct Folder {
    TempDir temp;
    fs::path data = temp / "data";
    fs::path socket = temp / "instance.sock";
    InstanceClaim claim() const { return claim_instance(data, socket); }
};

TEST(SingleInstance, AnotherProcessHoldingTheFolderIsSeenUntilItEnds) {
    Folder folder;
    int ready[2], finish[2];
    ASSERT_EQ(::pipe(ready), 0);
    ASSERT_EQ(::pipe(finish), 0);
    const pid_t holder = ::fork();
    ASSERT_GE(holder, 0);
    if (holder == 0) {
        const auto claim = folder.claim();
        const char answer = claim.held_elsewhere ? 'y' : claim.listener >= 0 ? 'n' : '?';
        (void)!::write(ready[1], &answer, 1);
        char c;
        (void)!::read(finish[0], &c, 1);
        ::_exit(0);
    }
    char first = 0;
    ASSERT_EQ(::read(ready[0], &first, 1), 1);
    EXPECT_EQ(first, 'n');  // the first process finds no one, holds the folder and listens
    EXPECT_EQ(fs::status(folder.data).permissions() & fs::perms::all, fs::perms::owner_all);
    const auto second = folder.claim();
    EXPECT_TRUE(second.held_elsewhere);  // a second one sees the first and reaches it
    EXPECT_GE(second.holder, 0);
    EXPECT_EQ(second.listener, -1);
    // Another data folder is another instance.
    const auto elsewhere = claim_instance(folder.temp / "other", folder.temp / "other.sock");
    EXPECT_FALSE(elsewhere.held_elsewhere);

    (void)!::write(finish[1], "x", 1);
    int status = 0;
    ::waitpid(holder, &status, 0);
    const auto third = folder.claim();  // released with the process; the socket it left is replaced
    EXPECT_FALSE(third.held_elsewhere);
    EXPECT_GE(third.listener, 0);
    EXPECT_EQ(in_child([&] { return folder.claim().held_elsewhere ? 0 : 1; }), 0);
    for (int fd : {ready[0], ready[1], finish[0], finish[1], second.holder, third.listener, elsewhere.listener})
        ::close(fd);
}

TEST(SingleInstance, ALaterStartAsksTheHolderToShowItsWindow) {
    Folder folder;
    const auto holder = folder.claim();
    ASSERT_GE(holder.listener, 0);

    const pid_t later = ::fork();
    ASSERT_GE(later, 0);
    if (later == 0) ::_exit(request_show(folder.claim()) ? 0 : 1);
    EXPECT_EQ(next_request(holder.listener), InstanceRequest::Show);
    int status = 0;
    ::waitpid(later, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);

    // A start that only checks (and so sends nothing) asks for nothing.
    const pid_t check = ::fork();
    ASSERT_GE(check, 0);
    if (check == 0) ::_exit(folder.claim().held_elsewhere ? 0 : 1);
    EXPECT_EQ(next_request(holder.listener), InstanceRequest::Nothing);
    ::waitpid(check, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);

    EXPECT_FALSE(request_show(holder)) << "the holder itself has no one to ask";
    ::close(holder.listener);
}

TEST(SingleInstance, TheSocketLiesInAPrivateRuntimeFolderElseInTheDataFolder) {
    TempDir temp;
    const fs::path runtime = temp / "runtime";
    fs::create_directory(runtime);
    const char* saved = std::getenv("XDG_RUNTIME_DIR");
    const std::string kept = saved ? saved : "";
    ::setenv("XDG_RUNTIME_DIR", runtime.c_str(), 1);
    fs::permissions(runtime, fs::perms::owner_all);
    const auto first = instance_socket_path(temp / "a");
    EXPECT_EQ(first.parent_path(), runtime);
    EXPECT_EQ(first, instance_socket_path(temp / "a"));
    EXPECT_NE(first, instance_socket_path(temp / "b"));
    fs::permissions(runtime, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec);
    EXPECT_EQ(instance_socket_path(temp / "a"), temp / "a" / "instance.sock");
    ::setenv("XDG_RUNTIME_DIR", "relative", 1);
    EXPECT_EQ(instance_socket_path(temp / "a"), temp / "a" / "instance.sock");
    if (saved) ::setenv("XDG_RUNTIME_DIR", kept.c_str(), 1); else ::unsetenv("XDG_RUNTIME_DIR");
}

// Another user can neither reach the holder nor, with a lock file of its own in a folder that
// all may write, keep this user's start from becoming the instance.
TEST(SingleInstance, AnotherUserCanNeitherReachNorBlockTheInstance) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to start a process of another user (uid 65534)";
    Folder folder;
    fs::permissions(folder.temp.path(), fs::perms::all);
    const auto holder = folder.claim();
    ASSERT_GE(holder.listener, 0);
    const std::string socket = folder.socket.string();
    EXPECT_EQ(in_child([&] {
                  if (!become_nobody()) return 3;
                  const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
                  sockaddr_un address{};
                  address.sun_family = AF_UNIX;
                  std::strcpy(address.sun_path, socket.c_str());
                  return ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 ? 1 : 0;
              }),
              0)
        << "the socket admits its owner only";
    ::close(holder.listener);

    const fs::path shared = folder.temp / "shared";
    fs::create_directory(shared);
    fs::permissions(shared, fs::perms::all);
    int ready[2], finish[2];
    ASSERT_EQ(::pipe(ready), 0);
    ASSERT_EQ(::pipe(finish), 0);
    const pid_t squatter = ::fork();
    if (squatter == 0) {
        ::umask(0);
        const int fd = become_nobody() ? ::open((shared / "instance.lock").c_str(), O_RDWR | O_CREAT, 0666) : -1;
        const char answer = fd >= 0 && ::flock(fd, LOCK_EX) == 0 ? 'y' : 'n';
        (void)!::write(ready[1], &answer, 1);
        char c;
        (void)!::read(finish[0], &c, 1);
        ::_exit(0);
    }
    char locked = 0;
    ASSERT_EQ(::read(ready[0], &locked, 1), 1);
    ASSERT_EQ(locked, 'y');
    const auto claim = claim_instance(shared, folder.temp / "shared.sock");
    EXPECT_FALSE(claim.held_elsewhere) << "a lock of another user counts as none";
    (void)!::write(finish[1], "x", 1);
    ::waitpid(squatter, nullptr, 0);
    for (int fd : {ready[0], ready[1], finish[0], finish[1], claim.listener}) ::close(fd);
}

}  // namespace
}  // namespace tarvelin

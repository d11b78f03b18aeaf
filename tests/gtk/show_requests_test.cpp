// The running instance's listener inside a GLib main loop: later starts that connect and say
// nothing neither block it nor pile up.
#include "shell/gtk/show_requests.hpp"

#include <glib.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <vector>

#include <gtest/gtest.h>

#include "gtk/desktop_session.hpp"
#include "platform/single_instance.hpp"
#include "support/temp_dir.hpp"
#include "support/unprivileged_child.hpp"

namespace tarvelin {
namespace {

namespace fs = std::filesystem;

// Runs the default main context until `condition` holds or 20 s have passed.
template <class Condition>
bool loop_until(Condition condition) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!condition()) {
        if (std::chrono::steady_clock::now() > end) return false;
        g_main_context_iteration(nullptr, FALSE);
        g_usleep(5000);
    }
    return true;
}

int connect_to(const fs::path& path) {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// Connects and asks for the window: the connection, or -1.
int ask_to_show(const fs::path& socket) {
    const int fd = connect_to(socket);
    if (fd >= 0 && ::send(fd, "show\n", 5, MSG_NOSIGNAL) != 5) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// Whether the server closed the connection: a read answers end of file, or a reset when the
// server closed it with our bytes unread.
bool closed_by_server(int fd) {
    char c;
    const ssize_t n = ::recv(fd, &c, 1, MSG_DONTWAIT);
    return n == 0 || (n < 0 && errno == ECONNRESET);
}

InstanceClaim listening(const fs::path& data, const fs::path& socket) {
    const auto claim = claim_instance(data, socket, ::geteuid());
    EXPECT_TRUE(claim) << claim.error();
    return claim ? *claim : InstanceClaim{};
}

// Listens in `dir` and serves the requests of `user`, counting the windows shown in `shown`.
fs::path serve_in(const fs::path& dir, uid_t user, int& shown) {
    const fs::path socket = dir / "instance.sock";
    const auto claim = listening(dir / "data", socket);
    EXPECT_GE(claim.listener, 0);
    serve_show_requests(claim.listener, user, [&shown] { ++shown; });
    return socket;
}


TEST(ShowRequests, SilentPeersAreDroppedAndAShowRequestStillArrives) {
    testing::TempDir dir;
    EXPECT_TRUE(testing::passes_in_child([&] {
        int shown = 0;
        const fs::path socket = serve_in(dir.path(), ::geteuid(), shown);

        // More silent peers than are served at a time; those beyond the listener's queue are refused.
        std::vector<int> silent;
        for (int i = 0; i < 12; ++i) {
            const int fd = connect_to(socket);
            if (fd >= 0) silent.push_back(fd);
            g_main_context_iteration(nullptr, FALSE);
        }
        ASSERT_GT(silent.size(), 4u);
        EXPECT_TRUE(loop_until([&] {
            for (int fd : silent)
                if (!closed_by_server(fd)) return false;
            return true;
        })) << "each silent peer is dropped after a short time";

        const int later = ask_to_show(socket);
        ASSERT_GE(later, 0);
        EXPECT_TRUE(loop_until([&] { return shown == 1; }));
        for (int fd : silent) ::close(fd);
        ::close(later);
    })) << "see the child's failures above";
}

// With no descriptor left, a waiting connection cannot be accepted; the listener then rests
// instead of being found ready on every turn of the loop. The child's descriptor table is filled.
TEST(ShowRequests, ANoDescriptorLeftMakesTheListenerRestNotSpin) {
    testing::TempDir dir;
    EXPECT_TRUE(testing::passes_in_child([&] {
        const fs::path socket = dir / "instance.sock";
        const auto claim = listening(dir / "data", socket);
        std::vector<int> waiting;
        for (int i = 0; i < 3; ++i) waiting.push_back(connect_to(socket));
        g_main_context_iteration(nullptr, FALSE);  // the loop makes its own descriptors first
        rlimit limit{};
        ::getrlimit(RLIMIT_NOFILE, &limit);
        limit.rlim_cur = 256;
        ::setrlimit(RLIMIT_NOFILE, &limit);
        while (::dup(0) >= 0) {
        }
        const int exhausted = errno;
        ASSERT_GE(claim.listener, 0);
        ASSERT_GE(waiting.back(), 0);
        ASSERT_EQ(exhausted, EMFILE);
        serve_show_requests(claim.listener, ::geteuid(), [] {});
        int busy = 0;
        for (int i = 0; i < 100; ++i) busy += g_main_context_iteration(nullptr, FALSE) ? 1 : 0;
        EXPECT_LT(busy, 20) << "turns of 100 that found work";
    })) << "see the child's failures above";
}

// A request whose peer runs as another user than the served one is not even read: it never
// shows the window. The served user is handed in, so the test needs no second user; as root a
// real one (uid 65534) asks too.
TEST(ShowRequests, AnotherUsersRequestIsClosedUnread) {
    testing::TempDir dir;
    EXPECT_TRUE(testing::passes_in_child([&] {
        int shown = 0;
        const fs::path socket = serve_in(dir.path(), ::geteuid() + 1, shown);
        const int stranger = ask_to_show(socket);
        ASSERT_GE(stranger, 0);
        EXPECT_TRUE(loop_until([&] { return closed_by_server(stranger); }));
        EXPECT_EQ(shown, 0) << "a stranger's request showed the window";
        ::close(stranger);
    })) << "see the child's failures above";

    if (::geteuid() != 0) return;
    testing::TempDir open;
    EXPECT_TRUE(testing::passes_in_child([&] {
        int shown = 0;
        const fs::path socket = serve_in(open.path(), ::geteuid(), shown);
        fs::permissions(open.path(), fs::perms::all);
        fs::permissions(socket, fs::perms::all);  // so that another user can connect at all
        const auto sent =
            testing::in_unprivileged_child([&] { return ask_to_show(socket) >= 0 ? "sent" : "refused"; });
        ASSERT_EQ(sent, "sent");
        // The stranger's connection waits first in the queue; ours is served in the same turns.
        const int own = ask_to_show(socket);
        ASSERT_GE(own, 0);
        EXPECT_TRUE(loop_until([&] { return closed_by_server(own); }));
        EXPECT_EQ(shown, 1) << "only the own user's request shows the window";
        ::close(own);
    })) << "see the child's failures above";
}

}  // namespace
}  // namespace tarvelin

#include "platform/tcp_connect.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

namespace tarvelin {
namespace {

// A listener that never accepts: once its queue is full the system drops further connection
// requests, so a connect neither succeeds nor fails by itself and only the bound ends it.
TEST(TcpConnect, GivesUpAtTheBoundWhenNoAnswerComes) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(fd, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), len), 0);
    ASSERT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len), 0);
    ASSERT_EQ(::listen(fd, 0), 0);
    const std::uint16_t port = ntohs(addr.sin_port);

    EXPECT_TRUE(tcp_connect("127.0.0.1", port, std::chrono::milliseconds{2000}));
    bool gave_up = false;
    for (int i = 0; i < 16 && !gave_up; ++i) gave_up = !tcp_connect("127.0.0.1", port, std::chrono::milliseconds{200});
    EXPECT_TRUE(gave_up);
    ::close(fd);
}

}  // namespace
}  // namespace tarvelin

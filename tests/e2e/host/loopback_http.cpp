/*
 * Serves HTTP on loopback. serve accepts connections forever and gives each one a detached thread
 * that reads one request, hands the socket and request to the handler, then closes the socket. The
 * send helpers always write "Connection: close", so each connection carries one request.
 */
#include "loopback_http.hpp"

#include <sys/socket.h>
#include <unistd.h>

#include <thread>

namespace tarvelin::e2e {

void send_response(int fd, int status, std::string_view body, const HttpHeaders& headers) {
    send_all(fd, testing::http_head(status, headers) + "Content-Length: " + std::to_string(body.size()) +
                     "\r\nConnection: close\r\n\r\n" + std::string(body));
}

// No Content-Length is sent, so the body runs until the connection closes.
void send_stream_head(int fd, const HttpHeaders& headers) {
    send_all(fd, testing::http_head(200, headers) + "Connection: close\r\n\r\n");
}

void wait_closed(int fd) {
    char buffer[1024];
    // Discards anything received and returns once recv reports end of stream or an error.
    while (::recv(fd, buffer, sizeof buffer, 0) > 0) {
    }
}

LoopbackServer::LoopbackServer() { listen_fd_ = testing::listen_on_loopback(port_); }

void LoopbackServer::serve(const Handler& handler) {
    for (;;) {
        const int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
        // A failed accept is skipped and listening goes on.
        if (fd < 0) continue;
        std::thread([fd, handler] {
            char buffer[16384];
            auto read_more = [&](std::string& data) {
                const auto n = ::recv(fd, buffer, sizeof buffer, 0);
                // Zero (peer closed) or an error stops reading.
                if (n <= 0) return false;
                data.append(buffer, static_cast<std::size_t>(n));
                return true;
            };
            // If no whole request arrives, the handler is never called. The socket is closed only
            // after the handler returns.
            if (auto request = testing::read_http_request(read_more)) handler(fd, *request);
            ::close(fd);
        }).detach();
    }
}

}  // namespace tarvelin::e2e

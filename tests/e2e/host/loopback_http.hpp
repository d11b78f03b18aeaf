#pragma once
// The test host's HTTP/1.1 on 127.0.0.1: one thread per connection, one request per connection
// ("Connection: close"), so a handler may block on its connection as long as it needs (a command
// waiting for its answer, an event stream held open until the browser leaves).
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "support/http_wire.hpp"

namespace tarvelin::e2e {

using testing::HttpHeaders;
using testing::HttpRequest;
using testing::send_all;

// Sends a whole response and leaves the connection to be closed.
void send_response(int fd, int status, std::string_view body, const HttpHeaders& headers);
// Sends the head of an open-ended response; the body follows through send_all.
void send_stream_head(int fd, const HttpHeaders& headers);
// Blocks until the peer closes the connection.
void wait_closed(int fd);

using Handler = std::function<void(int fd, const HttpRequest& request)>;

class LoopbackServer {
public:
    // Binds 127.0.0.1 on a port the system chooses; aborts when it cannot.
    LoopbackServer();
    std::uint16_t port() const { return port_; }
    // Accepts forever; each request goes to `handler` on a thread of its own.
    [[noreturn]] void serve(const Handler& handler);

private:
    int listen_fd_ = -1;
    std::uint16_t port_ = 0;
};

}  // namespace tarvelin::e2e

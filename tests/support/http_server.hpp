#pragma once
// A real HTTP/1.1 server on 127.0.0.1 for tests: it records every request and answers what the
// test says. One connection per request ("Connection: close").
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "support/http_wire.hpp"

namespace tarvelin::testing {

struct HttpReply {
    int status = 200;
    std::string body;
    HttpHeaders headers;
    bool never_answer = false;  // hold the connection open without a byte until the server stops
};

class HttpServer {
public:
    using Handler = std::function<HttpReply(const HttpRequest&)>;

    // Answers 200 with an empty body until told otherwise.
    HttpServer();
    ~HttpServer();
    HttpServer(const HttpServer&) = delete;
    HttpServer& operator=(const HttpServer&) = delete;

    void answer(HttpReply reply);
    void answer_with(Handler handler);

    std::uint16_t port() const { return port_; }
    std::string url(std::string_view path_and_query = "/") const;
    std::vector<HttpRequest> requests() const;

private:
    void accept_loop();
    void serve(int fd);
    bool wait_readable(int fd);

    int listen_fd_ = -1;
    int stop_read_ = -1;
    int stop_write_ = -1;
    std::uint16_t port_ = 0;
    mutable std::mutex mutex_;
    Handler handler_;
    std::vector<HttpRequest> requests_;
    struct Connection {
        std::thread thread;
        std::shared_ptr<std::atomic<bool>> finished;
    };
    std::vector<Connection> connections_;  // touched by the accepting thread only
    std::thread acceptor_;
};

}  // namespace tarvelin::testing

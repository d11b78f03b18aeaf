/*
 * Serves loopback HTTP with an accept thread and one thread per connection that reads a request,
 * records it, asks the current handler and writes the reply. Every wait polls a stop pipe as well,
 * and closing its write end wakes them all. The destructor can therefore join each thread before
 * closing descriptors. The handler and the recorded requests sit under mutex_.
 */
#include "support/http_server.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>

namespace tarvelin::testing {

HttpServer::HttpServer() : handler_([](const HttpRequest&) { return HttpReply{}; }) {
    listen_fd_ = listen_on_loopback(port_);
    int fds[2];
    // Without the pipe the threads could not be stopped, so construction aborts.
    if (::pipe2(fds, O_CLOEXEC) != 0) std::abort();
    stop_read_ = fds[0];
    stop_write_ = fds[1];
    acceptor_ = std::thread([this] { accept_loop(); });
}

HttpServer::~HttpServer() {
    ::close(stop_write_);  // wakes every waiting thread
    acceptor_.join();
    for (auto& connection : connections_) connection.thread.join();
    ::close(stop_read_);
    ::close(listen_fd_);
}

void HttpServer::answer(HttpReply reply) {
    // The reply is copied into the handler, so every later request gets the same one.
    answer_with([reply](const HttpRequest&) { return reply; });
}

void HttpServer::answer_with(Handler handler) {
    std::lock_guard lock(mutex_);
    handler_ = std::move(handler);
}

std::string HttpServer::url(std::string_view path_and_query) const {
    return "http://127.0.0.1:" + std::to_string(port_) + std::string(path_and_query);
}

std::vector<HttpRequest> HttpServer::requests() const {
    std::lock_guard lock(mutex_);
    return requests_;
}

bool HttpServer::wait_readable(int fd) {
    pollfd fds[2] = {{fd, POLLIN, 0}, {stop_read_, POLLIN, 0}};
    while (::poll(fds, 2, -1) < 0) {
    }
    // Once the pipe's write end is closed, its read end reports readable and every wait answers
    // false, ending the accept loop and any read.
    return fds[1].revents == 0;
}

void HttpServer::accept_loop() {
    while (wait_readable(listen_fd_)) {
        const int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) continue;
        // Joins the connections that are over, so a long run does not pile up threads.
        std::erase_if(connections_, [](Connection& c) {
            // finished is set after the socket is closed, so joining such a thread returns at
            // once.
            if (!c.finished->load()) return false;
            c.thread.join();
            return true;
        });
        auto finished = std::make_shared<std::atomic<bool>>(false);
        connections_.push_back({std::thread([this, fd, finished] {
                                    serve(fd);
                                    ::close(fd);
                                    finished->store(true);
                                }),
                                finished});
    }
}

void HttpServer::serve(int fd) {
    char buffer[65536];
    auto read_more = [&](std::string& data) {
        if (!wait_readable(fd)) return false;
        const auto n = ::recv(fd, buffer, sizeof buffer, 0);
        if (n <= 0) return false;
        data.append(buffer, static_cast<std::size_t>(n));
        return true;
    };
    auto request = read_http_request(read_more);
    if (!request) return;

    Handler handler;
    {
        std::lock_guard lock(mutex_);
        requests_.push_back(*request);
        // The handler is copied under the lock and run outside it, so a slow handler blocks
        // neither other connections nor answer_with.
        handler = handler_;
    }
    const HttpReply reply = handler(*request);
    // The client's bytes are drained and nothing is written until the client closes or the server
    // stops.
    if (reply.never_answer) {
        std::string ignored;
        while (read_more(ignored)) ignored.clear();
        return;
    }
    std::string response = http_head(reply.status, reply.headers);
    // A 204 carries neither body nor Content-Length; a 200 with body "ok" gets "Content-Length:
    // 2".
    if (reply.status != 204) response += "Content-Length: " + std::to_string(reply.body.size()) + "\r\n";
    response += "Connection: close\r\n\r\n";
    if (reply.status != 204) response += reply.body;
    send_all(fd, response);
}

}  // namespace tarvelin::testing

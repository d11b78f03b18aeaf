#include "support/http_server.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>

namespace tarvelin::testing {
namespace {

bool same_name(std::string_view a, std::string_view b) {
    return std::equal(a.begin(), a.end(), b.begin(), b.end(),
                      [](char x, char y) { return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y)); });
}

std::string reason(int status) {
    switch (status) {
        case 200: return "OK";
        case 204: return "No Content";
        case 404: return "Not Found";
        case 500: return "Internal Server Error";
        default: return "Status";
    }
}

void send_all(int fd, std::string_view data) {
    while (!data.empty()) {
        const auto n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
        if (n <= 0) return;
        data.remove_prefix(static_cast<std::size_t>(n));
    }
}

}  // namespace

std::string HttpRequest::header(std::string_view name) const {
    for (const auto& [key, value] : headers) {
        if (same_name(key, name)) return value;
    }
    return "";
}

HttpServer::HttpServer() : handler_([](const HttpRequest&) { return HttpReply{}; }) {
    listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    int fds[2];
    if (listen_fd_ < 0 || ::bind(listen_fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(listen_fd_, 64) != 0 || ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&address), &length) != 0 ||
        ::pipe2(fds, O_CLOEXEC) != 0) {
        std::abort();
    }
    port_ = ntohs(address.sin_port);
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
    return fds[1].revents == 0;
}

void HttpServer::accept_loop() {
    while (wait_readable(listen_fd_)) {
        const int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) continue;
        // Joins the connections that are over, so a long run does not pile up threads.
        std::erase_if(connections_, [](Connection& c) {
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
    std::string data;
    char buffer[65536];
    auto read_more = [&] {
        if (!wait_readable(fd)) return false;
        const auto n = ::recv(fd, buffer, sizeof buffer, 0);
        if (n <= 0) return false;
        data.append(buffer, static_cast<std::size_t>(n));
        return true;
    };
    std::size_t head_end;
    while ((head_end = data.find("\r\n\r\n")) == std::string::npos) {
        if (!read_more()) return;
    }
    HttpRequest request;
    std::string_view head(data.data(), head_end);
    auto line_end = head.find("\r\n");
    const auto request_line = head.substr(0, line_end);
    const auto first_space = request_line.find(' ');
    const auto second_space = request_line.find(' ', first_space + 1);
    request.method = request_line.substr(0, first_space);
    request.target = request_line.substr(first_space + 1, second_space - first_space - 1);
    while (line_end != std::string_view::npos) {
        head.remove_prefix(line_end + 2);
        line_end = head.find("\r\n");
        const auto line = head.substr(0, line_end);
        const auto colon = line.find(':');
        if (colon == std::string_view::npos) continue;
        auto value = line.substr(colon + 1);
        while (!value.empty() && value.front() == ' ') value.remove_prefix(1);
        request.headers.emplace_back(std::string(line.substr(0, colon)), std::string(value));
    }
    const auto length_text = request.header("Content-Length");
    const std::size_t length = length_text.empty() ? 0 : std::stoul(length_text);
    while (data.size() < head_end + 4 + length) {
        if (!read_more()) return;
    }
    request.body = data.substr(head_end + 4, length);

    Handler handler;
    {
        std::lock_guard lock(mutex_);
        requests_.push_back(request);
        handler = handler_;
    }
    const HttpReply reply = handler(request);
    if (reply.never_answer) {
        while (read_more()) {
        }
        return;
    }
    std::string response = "HTTP/1.1 " + std::to_string(reply.status) + " " + reason(reply.status) + "\r\n";
    for (const auto& [key, value] : reply.headers) response += key + ": " + value + "\r\n";
    if (reply.status != 204) response += "Content-Length: " + std::to_string(reply.body.size()) + "\r\n";
    response += "Connection: close\r\n\r\n";
    if (reply.status != 204) response += reply.body;
    send_all(fd, response);
}

}  // namespace tarvelin::testing

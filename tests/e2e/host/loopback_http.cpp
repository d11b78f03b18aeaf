#include "loopback_http.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <thread>

namespace tarvelin::e2e {
namespace {

std::string_view status_text(int status) {
    switch (status) {
        case 200: return "200 OK";
        case 400: return "400 Bad Request";
        case 404: return "404 Not Found";
        default: return "500 Internal Server Error";
    }
}

std::string head_lines(const Headers& headers) {
    std::string out;
    for (const auto& [name, value] : headers) out += name + ": " + value + "\r\n";
    return out;
}

// The value of Content-Length in the request head, 0 when absent.
std::size_t content_length(std::string_view head) {
    for (std::size_t at = head.find("\r\n"); at != std::string_view::npos; at = head.find("\r\n", at + 2)) {
        auto line = head.substr(at + 2, head.find("\r\n", at + 2) - at - 2);
        constexpr std::string_view name = "content-length:";
        if (line.size() <= name.size()) continue;
        bool same = true;
        for (std::size_t i = 0; i < name.size(); ++i)
            same = same && std::tolower(static_cast<unsigned char>(line[i])) == name[i];
        if (same) return std::strtoul(std::string(line.substr(name.size())).c_str(), nullptr, 10);
    }
    return 0;
}

bool read_request(int fd, Request& request) {
    std::string data;
    char buffer[16384];
    std::size_t head_end;
    while ((head_end = data.find("\r\n\r\n")) == std::string::npos) {
        const auto n = ::recv(fd, buffer, sizeof buffer, 0);
        if (n <= 0) return false;
        data.append(buffer, static_cast<std::size_t>(n));
    }
    const std::string_view head(data.data(), head_end);
    const auto length = content_length(head);
    while (data.size() < head_end + 4 + length) {
        const auto n = ::recv(fd, buffer, sizeof buffer, 0);
        if (n <= 0) return false;
        data.append(buffer, static_cast<std::size_t>(n));
    }
    const auto line = head.substr(0, head.find("\r\n"));
    const auto space = line.find(' ');
    const auto target = line.substr(space + 1, line.find(' ', space + 1) - space - 1);
    request.method = std::string(line.substr(0, space));
    request.path = std::string(target.substr(0, target.find('?')));
    request.body = data.substr(head_end + 4, length);
    return space != std::string_view::npos;
}

}  // namespace

bool send_all(int fd, std::string_view data) {
    while (!data.empty()) {
        const auto n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
        if (n <= 0) return false;
        data.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

void send_response(int fd, int status, std::string_view body, const Headers& headers) {
    send_all(fd, "HTTP/1.1 " + std::string(status_text(status)) + "\r\n" + head_lines(headers) +
                     "Content-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" +
                     std::string(body));
}

void send_stream_head(int fd, const Headers& headers) {
    send_all(fd, "HTTP/1.1 200 OK\r\n" + head_lines(headers) + "Connection: close\r\n\r\n");
}

void wait_closed(int fd) {
    char buffer[1024];
    while (::recv(fd, buffer, sizeof buffer, 0) > 0) {
    }
}

LoopbackServer::LoopbackServer() {
    listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (listen_fd_ < 0 || ::bind(listen_fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(listen_fd_, 64) != 0 ||
        ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        std::perror("loopback server");
        std::abort();
    }
    port_ = ntohs(address.sin_port);
}

void LoopbackServer::serve(const Handler& handler) {
    for (;;) {
        const int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) continue;
        std::thread([fd, handler] {
            Request request;
            if (read_request(fd, request)) handler(fd, request);
            ::close(fd);
        }).detach();
    }
}

}  // namespace tarvelin::e2e

/*
 * Provides the wire pieces of the loopback servers: reading one request, opening the listening
 * socket, sending a whole buffer and writing a status line with headers. read_http_request pulls
 * data through read_more until the blank line. It then parses the request line and headers from
 * the head and pulls more until Content-Length body bytes follow.
 */
#include "support/http_wire.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>

namespace tarvelin::testing {
namespace {

bool same_name(std::string_view a, std::string_view b) {
    // The four-iterator form also compares lengths, so "Host" and "Hostname" differ.
    return std::equal(a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) {
        return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
    });
}

std::string_view reason(int status) {
    switch (status) {
        case 200: return "OK";
        case 204: return "No Content";
        case 400: return "Bad Request";
        case 404: return "Not Found";
        case 500: return "Internal Server Error";
        default: return "Status";
    }
}

}  // namespace

std::string HttpRequest::header(std::string_view name) const {
    for (const auto& [key, value] : headers) {
        if (same_name(key, name)) return value;
    }
    return "";
}

std::optional<HttpRequest> read_http_request(const std::function<bool(std::string&)>& read_more) {
    std::string data;
    std::size_t head_end;
    while ((head_end = data.find("\r\n\r\n")) == std::string::npos) {
        if (!read_more(data)) return std::nullopt;
    }
    HttpRequest request;
    std::string_view head(data.data(), head_end);
    auto line_end = head.find("\r\n");
    const auto request_line = head.substr(0, line_end);
    const auto first_space = request_line.find(' ');
    if (first_space == std::string_view::npos) return std::nullopt;
    const auto second_space = request_line.find(' ', first_space + 1);
    request.method = request_line.substr(0, first_space);
    // With no second space, the length wraps and substr clamps it, so the target runs to the end
    // of the line.
    request.target = request_line.substr(first_space + 1, second_space - first_space - 1);
    while (line_end != std::string_view::npos) {
        // Skips the previous line and its CRLF; the last head line has none, so line_end becomes
        // npos and the loop ends after it.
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
    // Text that is not a number gives 0. With the blank line at offset 40 and length 5, data needs
    // 49 bytes and the body is bytes 44 to 48.
    const std::size_t length = length_text.empty() ? 0 : std::strtoul(length_text.c_str(), nullptr, 10);
    while (data.size() < head_end + 4 + length) {
        if (!read_more(data)) return std::nullopt;
    }
    request.body = data.substr(head_end + 4, length);
    return request;
}

int listen_on_loopback(std::uint16_t& port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    // The port stays 0, so the system picks one, and getsockname reads it back.
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(fd, 64) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        std::perror("loopback server");
        std::abort();
    }
    port = ntohs(address.sin_port);
    return fd;
}

bool send_all(int fd, std::string_view data) {
    while (!data.empty()) {
        // MSG_NOSIGNAL turns a closed peer into an error instead of a SIGPIPE that would end the
        // test program.
        const auto n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
        if (n <= 0) return false;
        data.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

std::string http_head(int status, const HttpHeaders& headers) {
    std::string out = "HTTP/1.1 " + std::to_string(status) + " " + std::string(reason(status)) + "\r\n";
    for (const auto& [name, value] : headers) out += name + ": " + value + "\r\n";
    return out;
}

}  // namespace tarvelin::testing

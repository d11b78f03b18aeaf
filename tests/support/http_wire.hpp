#pragma once
// HTTP/1.1 as the tests' loopback servers speak it: one request per connection, read whole,
// and answers written as plain text ("Connection: close").
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tarvelin::testing {

using HttpHeaders = std::vector<std::pair<std::string, std::string>>;

struct HttpRequest {
    std::string method;
    std::string target;
    HttpHeaders headers;
    std::string body;

    // The first header of that name (case-insensitive), or empty.
    std::string header(std::string_view name) const;
    // The target without its query.
    std::string path() const { return target.substr(0, target.find('?')); }
};

// Reads one request; `read_more` appends what the connection brings and answers false once it
// has ended. None when the connection ends first.
std::optional<HttpRequest> read_http_request(const std::function<bool(std::string&)>& read_more);

// A socket listening on 127.0.0.1 at a port the system chooses; aborts when it cannot.
int listen_on_loopback(std::uint16_t& port);

// False once the peer is gone.
bool send_all(int fd, std::string_view data);

// "HTTP/1.1 {status} {reason}\r\n" and the header lines, without the blank line that ends them.
std::string http_head(int status, const HttpHeaders& headers);

}  // namespace tarvelin::testing

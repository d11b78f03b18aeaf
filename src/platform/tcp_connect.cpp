/*
 * Checks whether a TCP connection to a host and port opens before one deadline, fixed once in
 * tcp_connect from the bound. resolve strips brackets and rejects empty names, names holding a NUL
 * and names under "invalid". It then tries a lookup that accepts only numbers, and otherwise asks
 * getaddrinfo on a detached thread that is waited for only until the deadline. connect_one then
 * tries each address in order with a nonblocking socket, polling until the same deadline. The
 * shared PendingLookup lets a late resolver thread store its result after the caller has stopped
 * waiting.
 */
#include "platform/tcp_connect.hpp"

#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "util/unique_fd.hpp"

namespace tarvelin {
namespace {

using Clock = std::chrono::steady_clock;

// One resolved socket address copied out of the getaddrinfo list, so it stays usable after the
// list is freed.
struct Address {
    sockaddr_storage storage{};
    socklen_t length = 0;
};

struct AddrInfoFree {
    void operator()(addrinfo* list) const { ::freeaddrinfo(list); }
};

// The addresses of the name; empty when it does not resolve.
std::vector<Address> lookup(const std::string& host, const std::string& port, int flags) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = flags;
    addrinfo* raw = nullptr;
    const int rc = ::getaddrinfo(host.c_str(), port.c_str(), &hints, &raw);
    // unique_ptr calls no deleter when getaddrinfo left raw null, so a failed lookup frees
    // nothing.
    const std::unique_ptr<addrinfo, AddrInfoFree> list(raw);
    std::vector<Address> out;
    if (rc != 0) return out;
    for (const addrinfo* a = list.get(); a; a = a->ai_next) {
        // An entry longer than sockaddr_storage would overflow the copy, so it is skipped.
        if (a->ai_addrlen > sizeof(sockaddr_storage)) continue;
        Address addr;
        std::memcpy(&addr.storage, a->ai_addr, a->ai_addrlen);
        addr.length = a->ai_addrlen;
        out.push_back(addr);
    }
    return out;
}

// The lookup result shared with a resolver thread that may outlive the caller's wait.
struct PendingLookup {
    std::mutex mutex;
    std::condition_variable done;
    std::optional<std::vector<Address>> result;
};

std::vector<Address> lookup_until(const std::string& host, const std::string& port, Clock::time_point deadline) {
    // The thread holds its own shared_ptr copy, so PendingLookup stays alive when this function
    // returns on timeout before the thread ends.
    auto pending = std::make_shared<PendingLookup>();
    try {
        std::thread([pending, host, port] {
            auto found = lookup(host, port, 0);
            const std::lock_guard lock(pending->mutex);
            pending->result = std::move(found);
            pending->done.notify_all();
        }).detach();
    } catch (const std::system_error&) {
        // A thread that cannot be started counts as a name that does not resolve.
        return {};
    }
    std::unique_lock lock(pending->mutex);
    // The predicate guards against spurious wakeups; on timeout the empty list is returned while
    // the thread may still be running.
    if (!pending->done.wait_until(lock, deadline, [&] { return pending->result.has_value(); })) return {};
    return std::move(*pending->result);
}

// Matches "invalid" as the whole name or as its last label, in any letter case, with one trailing
// dot allowed: "Host.INVALID." matches, "notinvalid" fails because the character before the tail
// is 't' and not '.'.
bool under_invalid_domain(std::string_view host) {
    if (host.ends_with('.')) host.remove_suffix(1);
    constexpr std::string_view kTld = "invalid";
    if (host.size() < kTld.size()) return false;
    const std::string_view tail = host.substr(host.size() - kTld.size());
    const bool matches = std::equal(tail.begin(), tail.end(), kTld.begin(),
                                    [](char a, char b) { return (a | 0x20) == b; });
    return matches && (host.size() == kTld.size() || host[host.size() - kTld.size() - 1] == '.');
}

std::vector<Address> resolve(std::string_view host, std::uint16_t port, Clock::time_point deadline) {
    // "[::1]" becomes "::1"; a bare "[" stays as it is, because the size check requires two
    // characters.
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
    if (host.empty() || host.find('\0') != std::string_view::npos || under_invalid_domain(host)) return {};
    const std::string name(host);
    const std::string service = std::to_string(port);
    // Addresses written as numbers need no resolver and cannot block.
    if (auto numeric = lookup(name, service, AI_NUMERICHOST | AI_NUMERICSERV); !numeric.empty()) return numeric;
    return lookup_until(name, service, deadline);
}

bool connect_one(const Address& addr, Clock::time_point deadline) {
    const UniqueFd sock(::socket(addr.storage.ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    if (!sock.valid()) return false;
    if (::connect(sock.get(), reinterpret_cast<const sockaddr*>(&addr.storage), addr.length) == 0) return true;
    if (errno != EINPROGRESS) return false;
    for (;;) {
        // Rounding up keeps a sub-millisecond remainder pollable: 0.4 ms left gives 1, not 0.
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
        if (left <= 0) return false;
        pollfd p{sock.get(), POLLOUT, 0};
        const int rc = ::poll(&p, 1, static_cast<int>(std::min<long long>(left, INT_MAX)));
        if (rc < 0 && errno == EINTR) continue;
        if (rc <= 0) return false;
        int error = 0;
        socklen_t len = sizeof error;
        // poll reports readiness both when the connect succeeds and when it fails; SO_ERROR tells
        // which.
        return ::getsockopt(sock.get(), SOL_SOCKET, SO_ERROR, &error, &len) == 0 && error == 0;
    }
}

}  // namespace

bool tcp_connect(std::string_view host, std::uint16_t port, std::chrono::milliseconds bound) {
    const auto deadline = Clock::now() + bound;
    for (const Address& addr : resolve(host, port, deadline)) {
        // Resolution may already have used up the whole bound, and so may an earlier address.
        if (Clock::now() >= deadline) return false;
        if (connect_one(addr, deadline)) return true;
    }
    return false;
}

}  // namespace tarvelin

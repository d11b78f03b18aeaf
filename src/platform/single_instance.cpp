#include "platform/single_instance.hpp"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstring>

#include "util/unique_fd.hpp"

namespace tarvelin {
namespace {

constexpr std::string_view kShowRequest = "show\n";

struct Address {
    sockaddr_un address{};
    socklen_t size = 0;
};

// A leading zero byte puts the name in the abstract namespace; no file is made.
Address abstract_address(std::string_view name) {
    Address out;
    out.address.sun_family = AF_UNIX;
    const std::size_t length = std::min(name.size(), sizeof(out.address.sun_path) - 1);
    std::memcpy(out.address.sun_path + 1, name.data(), length);
    out.size = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + length);
    return out;
}

bool same_user(int connected) {
    ucred peer{};
    socklen_t length = sizeof peer;
    return ::getsockopt(connected, SOL_SOCKET, SO_PEERCRED, &peer, &length) == 0 && peer.uid == ::geteuid();
}

const sockaddr* raw(const Address& a) { return reinterpret_cast<const sockaddr*>(&a.address); }

}  // namespace

InstanceClaim claim_instance_name(std::string_view name) {
    InstanceClaim claim;
    const Address address = abstract_address(name);
    UniqueFd own(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (!own.valid()) return claim;
    if (::bind(own.get(), raw(address), address.size) == 0) {
        ::listen(own.get(), 8);
        claim.listener = own.release();  // kept open on purpose: the name is held while it is
        return claim;
    }
    if (errno != EADDRINUSE) return claim;

    UniqueFd client(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!client.valid() || ::connect(client.get(), raw(address), address.size) != 0) {
        claim.held_elsewhere = true;  // held, though the holder cannot be asked who it is
        return claim;
    }
    if (!same_user(client.get())) return claim;
    claim.held_elsewhere = true;
    claim.holder = client.release();
    return claim;
}

const InstanceClaim& this_instance() {
    static const InstanceClaim claim = claim_instance_name(kInstanceMutexName);
    return claim;
}

bool instance_already_running() { return this_instance().held_elsewhere; }

bool request_show(const InstanceClaim& claim) {
    if (claim.holder < 0) return false;
    return ::send(claim.holder, kShowRequest.data(), kShowRequest.size(), MSG_NOSIGNAL) ==
           static_cast<ssize_t>(kShowRequest.size());
}

InstanceRequest read_instance_request(int connection) {
    char bytes[16];
    const ssize_t n = ::recv(connection, bytes, sizeof bytes, MSG_DONTWAIT);
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) return InstanceRequest::Pending;
    if (n <= 0 || !same_user(connection)) return InstanceRequest::Nothing;
    return std::string_view(bytes, static_cast<std::size_t>(n)).starts_with(kShowRequest) ? InstanceRequest::Show
                                                                                          : InstanceRequest::Nothing;
}

}  // namespace tarvelin

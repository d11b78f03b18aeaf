#pragma once
// Whether a TCP connection to a host and port can be opened within a time bound.
#include <chrono>
#include <cstdint>
#include <string_view>

namespace tarvelin {

// Resolves `host` (a name, an IPv4 or IPv6 address, the latter also in brackets) and tries the
// addresses in turn until one accepts; the connection is closed at once. The bound covers the
// name resolution as well: a resolver that has not answered in time counts as a failure and
// is left to finish on its own. Names under the reserved top-level domain "invalid" fail at
// once without asking a resolver.
bool tcp_connect(std::string_view host, std::uint16_t port, std::chrono::milliseconds bound);

}  // namespace tarvelin

#include "platform/single_instance.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <system_error>

#include "util/unique_fd.hpp"

namespace tarvelin {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kShowRequest = "show\n";
constexpr const char* kLockName = "instance.lock";
constexpr const char* kSocketName = "instance.sock";
// Only the same user's later starts connect, one at a time.
constexpr int kBacklog = 4;

std::optional<sockaddr_un> socket_address(const fs::path& path) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const std::string& text = path.native();
    if (text.empty() || text.size() >= sizeof address.sun_path) return std::nullopt;
    std::memcpy(address.sun_path, text.data(), text.size());
    return address;
}

const sockaddr* raw(const sockaddr_un& a) { return reinterpret_cast<const sockaddr*>(&a); }

// A folder of this user's own that no one else may enter.
bool private_folder(const char* path) {
    struct stat info {};
    return ::stat(path, &info) == 0 && S_ISDIR(info.st_mode) && info.st_uid == ::geteuid() &&
           (info.st_mode & 077) == 0;
}

// FNV-1a: a short, stable name for one data folder.
std::string folder_tag(const fs::path& folder) {
    std::uint64_t hash = 14695981039346656037ull;
    for (unsigned char c : folder.native()) hash = (hash ^ c) * 1099511628211ull;
    static constexpr char kHex[] = "0123456789abcdef";
    std::string tag;
    for (int shift = 60; shift >= 0; shift -= 4) tag.push_back(kHex[(hash >> shift) & 0xf]);
    return tag;
}

fs::path folder_identity(const fs::path& folder) {
    std::error_code ec;
    auto canonical = fs::weakly_canonical(fs::absolute(folder, ec), ec);
    return ec ? folder : canonical;
}

// The folder is made private here already, since the lock and maybe the socket live in it.
UniqueFd open_lock_file(const fs::path& folder) {
    std::error_code ec;
    if (fs::create_directories(folder, ec)) fs::permissions(folder, fs::perms::owner_all, ec);
    UniqueFd fd(::open((folder / kLockName).c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
    struct stat info {};
    if (!fd.valid() || ::fstat(fd.get(), &info) != 0 || !S_ISREG(info.st_mode) || info.st_uid != ::geteuid())
        return {};
    return fd;
}

int listen_at(const fs::path& path) {
    const auto address = socket_address(path);
    if (!address) return -1;
    UniqueFd own(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (!own.valid()) return -1;
    ::unlink(path.c_str());  // a socket left by a copy that ended; the lock says it is gone
    if (::bind(own.get(), raw(*address), sizeof *address) != 0 || ::chmod(path.c_str(), 0600) != 0 ||
        ::listen(own.get(), kBacklog) != 0)
        return -1;
    return own.release();
}

int connect_to(const fs::path& path) {
    const auto address = socket_address(path);
    if (!address) return -1;
    UniqueFd client(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!client.valid() || ::connect(client.get(), raw(*address), sizeof *address) != 0 ||
        !peer_is_same_user(client.get()))
        return -1;
    return client.release();
}

}  // namespace

fs::path instance_socket_path(const fs::path& data_folder) {
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    if (runtime && *runtime == '/' && private_folder(runtime))
        return fs::path(runtime) / ("tarvelin-" + folder_tag(folder_identity(data_folder)) + ".sock");
    return data_folder / kSocketName;
}

InstanceClaim claim_instance(const fs::path& data_folder, const fs::path& socket_path) {
    InstanceClaim claim;
    UniqueFd lock = open_lock_file(data_folder);
    if (!lock.valid()) return claim;
    if (::flock(lock.get(), LOCK_EX | LOCK_NB) == 0) {
        (void)lock.release();  // kept open on purpose: the lock is held while it is
        claim.listener = listen_at(socket_path);
        return claim;
    }
    if (errno != EWOULDBLOCK) return claim;
    claim.held_elsewhere = true;
    claim.holder = connect_to(socket_path);
    return claim;
}

bool request_show(const InstanceClaim& claim) {
    if (claim.holder < 0) return false;
    return ::send(claim.holder, kShowRequest.data(), kShowRequest.size(), MSG_NOSIGNAL) ==
           static_cast<ssize_t>(kShowRequest.size());
}

bool peer_is_same_user(int connection) {
    ucred peer{};
    socklen_t length = sizeof peer;
    return ::getsockopt(connection, SOL_SOCKET, SO_PEERCRED, &peer, &length) == 0 && peer.uid == ::geteuid();
}

InstanceRequest read_instance_request(int connection) {
    if (!peer_is_same_user(connection)) return InstanceRequest::Nothing;
    char bytes[16];
    const ssize_t n = ::recv(connection, bytes, sizeof bytes, MSG_DONTWAIT);
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) return InstanceRequest::Pending;
    if (n <= 0) return InstanceRequest::Nothing;
    return std::string_view(bytes, static_cast<std::size_t>(n)).starts_with(kShowRequest) ? InstanceRequest::Show
                                                                                          : InstanceRequest::Nothing;
}

}  // namespace tarvelin

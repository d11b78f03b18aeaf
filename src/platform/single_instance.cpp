#include "platform/single_instance.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <optional>
#include <string>
#include <system_error>

#include "platform/temp_folder.hpp"
#include "util/os_error.hpp"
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

std::string octal_mode(mode_t mode) {
    char text[16];
    std::snprintf(text, sizeof text, "%04o", static_cast<unsigned>(mode));
    return text;
}

// Why others could change what a folder with these permission bits holds; none when only its
// owner may write it.
std::optional<std::string> written_by_others(mode_t mode) {
    if ((mode & 022) == 0) return std::nullopt;
    return "may be written by other users (mode " + octal_mode(mode & 07777) + ")";
}

std::string another_user(uid_t owner) { return "belongs to another user (uid " + std::to_string(owner) + ")"; }

// A data folder moved elsewhere and linked back is used when no one else could have made or
// turned the link: it is the user's own, the folder holding it is written by the user (or root)
// alone, and it leads straight (through no further link) to a folder of the user's own. The
// target is never made: a disk that is not mounted leaves only its empty mount point there.
Result<UniqueFd> open_linked_folder(const fs::path& folder, const struct stat& link, uid_t user) {
    const std::string named = "the data folder " + folder.string() + " is a link";
    if (link.st_uid != user) return fail(named + " of another user (uid " + std::to_string(link.st_uid) + ")");
    const fs::path holder = folder.has_parent_path() ? folder.parent_path() : fs::path(".");
    const std::string in = named + " in " + holder.string() + ", which ";
    struct stat up {};
    if (::stat(holder.c_str(), &up) != 0) return fail(in + "cannot be read: " + os_error_text(errno));
    if (up.st_uid != user && up.st_uid != 0) return fail(in + another_user(up.st_uid));
    if (auto why = written_by_others(up.st_mode)) return fail(in + *why);

    std::error_code ec;
    fs::path target = fs::read_symlink(folder, ec);
    if (ec) return fail(named + " that cannot be read: " + os_error_text(ec));
    if (target.is_relative()) target = holder / target;
    const std::string to = named + " to " + target.string() + ", which ";
    UniqueFd fd(::open(target.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!fd.valid()) {
        if (errno == ENOENT) return fail(to + "is missing");
        if (errno == ELOOP || errno == ENOTDIR) return fail(to + "is a link or no folder");
        return fail(to + "cannot be opened: " + os_error_text(errno));
    }
    struct stat info {};
    if (::fstat(fd.get(), &info) != 0) return fail(to + "cannot be read: " + os_error_text(errno));
    if (info.st_uid != user) return fail(to + another_user(info.st_uid));
    if (auto why = written_by_others(info.st_mode)) return fail(to + *why);
    return fd;
}

// The data folder holds the tasks that run as this user: one that someone else owns or may write
// could hold their tasks. The lock, maybe the socket, and all the rest live in it.
Result<UniqueFd> open_data_folder(const fs::path& folder, uid_t user) {
    struct stat link {};
    if (::lstat(folder.c_str(), &link) == 0 && S_ISLNK(link.st_mode)) return open_linked_folder(folder, link, user);
    auto own = open_own_folder(folder, user);
    if (!own) return fail("the data folder " + folder.string() + " " + own.error());
    if (auto why = written_by_others(own->mode)) return fail("the data folder " + folder.string() + " " + *why);
    return std::move(own->fd);
}

Result<UniqueFd> open_lock_file(int folder, const fs::path& path, uid_t user) {
    UniqueFd fd(::openat(folder, kLockName, O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600));
    if (!fd.valid() && errno != ELOOP && errno != EISDIR)
        return fail("the lock file " + path.string() + " cannot be opened: " + os_error_text(errno));
    struct stat info {};
    if (!fd.valid() || ::fstat(fd.get(), &info) != 0 || !S_ISREG(info.st_mode))
        return fail("the lock file " + path.string() + " is a link or no regular file");
    if (info.st_uid != user)
        return fail("the lock file " + path.string() + " " + another_user(info.st_uid));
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

}  // namespace

fs::path instance_socket_path(const fs::path& data_folder) {
    if (const auto runtime = private_runtime_folder(::geteuid()))
        return *runtime / ("tarvelin-" + folder_tag(folder_identity(data_folder)) + ".sock");
    return data_folder / kSocketName;
}

Result<InstanceClaim> claim_instance(const fs::path& data_folder, const fs::path& socket_path, uid_t user) {
    auto folder = open_data_folder(data_folder, user);
    if (!folder) return fail(folder.error());
    auto lock = open_lock_file(folder->get(), data_folder / kLockName, user);
    if (!lock) return fail(lock.error());
    InstanceClaim claim;
    if (::flock(lock->get(), LOCK_EX | LOCK_NB) == 0) {
        (void)lock->release();  // kept open on purpose: the lock is held while it is
        claim.listener = listen_at(socket_path);
        return claim;
    }
    if (errno != EWOULDBLOCK)
        return fail("the lock file " + (data_folder / kLockName).string() + " cannot be locked: " + os_error_text(errno));
    claim.held_elsewhere = true;
    claim.holder = connect_to_holder(socket_path, user);
    return claim;
}

int connect_to_holder(const fs::path& socket_path, uid_t user) {
    const auto address = socket_address(socket_path);
    if (!address) return -1;
    UniqueFd client(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!client.valid() || ::connect(client.get(), raw(*address), sizeof *address) != 0 ||
        !peer_runs_as(client.get(), user))
        return -1;
    return client.release();
}

bool request_show(const InstanceClaim& claim) {
    if (claim.holder < 0) return false;
    return ::send(claim.holder, kShowRequest.data(), kShowRequest.size(), MSG_NOSIGNAL) ==
           static_cast<ssize_t>(kShowRequest.size());
}

bool peer_runs_as(int connection, uid_t user) {
    ucred peer{};
    socklen_t length = sizeof peer;
    return ::getsockopt(connection, SOL_SOCKET, SO_PEERCRED, &peer, &length) == 0 && peer.uid == user;
}

InstanceRequest read_instance_request(int connection) {
    char bytes[16];
    const ssize_t n = ::recv(connection, bytes, sizeof bytes, MSG_DONTWAIT);
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) return InstanceRequest::Pending;
    if (n <= 0) return InstanceRequest::Nothing;
    return std::string_view(bytes, static_cast<std::size_t>(n)).starts_with(kShowRequest) ? InstanceRequest::Show
                                                                                          : InstanceRequest::Nothing;
}

}  // namespace tarvelin

#include "backup/file_io.hpp"

#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "util/os_error.hpp"

namespace tarvelin {
namespace {

// Repeats `transfer(done)` until `len` bytes moved; a transfer of 0 ends a read early and is an
// error for a write (it would otherwise spin).
template <class Transfer>
Result<std::size_t> transfer_all(std::size_t len, bool writing, Transfer transfer) {
    std::size_t done = 0;
    while (done < len) {
        const ssize_t n = transfer(done);
        if (n < 0) {
            if (errno == EINTR) continue;
            return fail(errno_text(errno));
        }
        if (n == 0) {
            if (writing) return fail(errno_text(EIO));
            break;
        }
        done += static_cast<std::size_t>(n);
    }
    return done;
}

}  // namespace

std::string errno_text(int code) { return os_error_text(std::error_code(code, std::generic_category())); }

void Fd::reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
}

int Fd::close() { return ::close(release()); }

Result<std::size_t> read_full(int fd, void* data, std::size_t len) {
    auto* bytes = static_cast<char*>(data);
    return transfer_all(len, false, [&](std::size_t done) { return ::read(fd, bytes + done, len - done); });
}

Result<std::size_t> pread_full(int fd, void* data, std::size_t len, std::uint64_t offset) {
    auto* bytes = static_cast<char*>(data);
    return transfer_all(len, false, [&](std::size_t done) {
        return ::pread(fd, bytes + done, len - done, static_cast<off_t>(offset + done));
    });
}

Status write_full(int fd, std::string_view data) {
    auto done = transfer_all(data.size(), true,
                             [&](std::size_t at) { return ::write(fd, data.data() + at, data.size() - at); });
    if (!done) return fail(done.error());
    return {};
}

Status pwrite_full(int fd, std::string_view data, std::uint64_t offset) {
    auto done = transfer_all(data.size(), true, [&](std::size_t at) {
        return ::pwrite(fd, data.data() + at, data.size() - at, static_cast<off_t>(offset + at));
    });
    if (!done) return fail(done.error());
    return {};
}

}  // namespace tarvelin

/*
 * Wraps the system read, pread, write and pwrite calls so that each finishes the whole transfer,
 * or reports the errno text through Result or Status. Both reads share one loop that retries EINTR
 * and stops at the end of the file. Writes go through write_all or a matching pwrite loop.
 */
#include "backup/file_io.hpp"

#include <unistd.h>

#include <cerrno>

#include "util/os_error.hpp"
#include "util/write_all.hpp"

namespace tarvelin {
namespace {

// Repeats `transfer(done)` until `len` bytes moved, a transfer moves nothing (the end of the
// file, when reading) or `known_end` bytes moved.
template <class Transfer>
Result<std::size_t> read_all(std::size_t len, std::uint64_t known_end, Transfer transfer) {
    std::size_t done = 0;
    while (done < len) {
        const ssize_t n = transfer(done);
        // An interrupted call moved nothing, so it is simply repeated.
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return fail(os_error_text(errno));
        if (n == 0) break;
        done += static_cast<std::size_t>(n);
        // Stops at the known size instead of spending one more read to see 0. The default
        // UINT64_MAX never matches.
        if (done == known_end) break;
    }
    return done;
}

}  // namespace

Result<std::size_t> read_full(int fd, void* data, std::size_t len, std::uint64_t known_end) {
    auto* bytes = static_cast<char*>(data);
    // Each retry starts at the next unfilled byte and asks only for the rest.
    return read_all(len, known_end, [&](std::size_t done) { return ::read(fd, bytes + done, len - done); });
}

Result<std::size_t> pread_full(int fd, void* data, std::size_t len, std::uint64_t offset) {
    auto* bytes = static_cast<char*>(data);
    return read_all(len, UINT64_MAX, [&](std::size_t done) {
        // The offset advances by the bytes already read, and the file position is not used.
        return ::pread(fd, bytes + done, len - done, static_cast<off_t>(offset + done));
    });
}

Status write_full(int fd, std::string_view data) {
    if (const int code = write_all(fd, data); code != 0) return fail(os_error_text(code));
    return {};
}

Status pwrite_full(int fd, std::string_view data, std::uint64_t offset) {
    while (!data.empty()) {
        const ssize_t n = ::pwrite(fd, data.data(), data.size(), static_cast<off_t>(offset));
        if (n < 0 && errno == EINTR) continue;
        // A write of 0 bytes would loop forever, so it is reported as EIO.
        if (n <= 0) return fail(os_error_text(n < 0 ? errno : EIO));
        data.remove_prefix(static_cast<std::size_t>(n));
        offset += static_cast<std::uint64_t>(n);
    }
    return {};
}

}  // namespace tarvelin

#pragma once
// File descriptors for the backup's blocking file work: an owning handle, and whole reads and
// writes that go on through short transfers and interruptions.
#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

#include "util/result.hpp"

namespace tarvelin {

// The system's text for an errno value.
std::string errno_text(int code);

class Fd {
public:
    Fd() = default;
    explicit Fd(int fd) : fd_(fd) {}
    ~Fd() { reset(); }
    Fd(Fd&& other) noexcept : fd_(other.release()) {}
    Fd& operator=(Fd&& other) noexcept {
        if (this != &other) {
            reset();
            fd_ = other.release();
        }
        return *this;
    }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;

    int get() const { return fd_; }
    bool valid() const { return fd_ >= 0; }
    int release() { return std::exchange(fd_, -1); }
    void reset();
    // Closing can report a late write error: 0, or -1 with errno set.
    int close();

private:
    int fd_ = -1;
};

// Reads until `len` bytes or the end of the file; the count read, or the system's text.
Result<std::size_t> read_full(int fd, void* data, std::size_t len);
Result<std::size_t> pread_full(int fd, void* data, std::size_t len, std::uint64_t offset);

// Writes every byte, or fails with the system's text.
Status write_full(int fd, std::string_view data);
Status pwrite_full(int fd, std::string_view data, std::uint64_t offset);

}  // namespace tarvelin

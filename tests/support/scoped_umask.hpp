#pragma once
// A process umask for as long as the object lives, for tests of the modes files are made with:
// under 022 a file made with a mode of 0644 keeps it.
#include <sys/stat.h>

namespace tarvelin::testing {

class ScopedUmask {
public:
    explicit ScopedUmask(mode_t mask) : before_(::umask(mask)) {}
    ~ScopedUmask() { ::umask(before_); }
    ScopedUmask(const ScopedUmask&) = delete;
    ScopedUmask& operator=(const ScopedUmask&) = delete;

private:
    mode_t before_;
};

// The permission bits of a file; 0 when it cannot be read.
inline mode_t mode_of(const char* path) {
    struct stat st {};
    return ::stat(path, &st) == 0 ? st.st_mode & 07777 : 0;
}

}  // namespace tarvelin::testing

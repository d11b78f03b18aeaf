#pragma once
// Child processes: one whose standard output and error are pipes read by this program (it leads
// a process group of its own, so that giving up on it can end everything it started), and a
// detached start that is left to itself.
#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "util/result.hpp"
#include "util/unique_fd.hpp"

namespace tarvelin {

struct ChildSpec {
    std::string program;                 // a path; a bare name is searched in PATH when search_path
    std::vector<std::string> args;       // passed one by one, unchanged
    std::optional<std::string> workdir;  // none: this program's working folder
    bool search_path = false;
};

using OutputSink = std::function<void(std::string_view bytes)>;

class Child {
public:
    // Starts the child with standard input and the environment inherited. The error is the
    // system's text.
    static Result<Child> start(const ChildSpec& spec);

    Child(Child&& other) noexcept;
    Child& operator=(Child&&) = delete;
    // A child that was never waited for is ended and reaped.
    ~Child();

    std::uint32_t pid() const { return static_cast<std::uint32_t>(pid_); }

    // Reads both streams to their end and waits for the child's exit, handing each chunk read to
    // its sink; answers the exit code (-1 for a child ended by a signal). A stop request ends the
    // child's process group at once and answers an error.
    Result<std::int32_t> wait(const OutputSink& on_stdout, const OutputSink& on_stderr, std::stop_token stop);

private:
    Child(pid_t pid, UniqueFd out_fd, UniqueFd err_fd)
        : pid_(pid), out_fd_(std::move(out_fd)), err_fd_(std::move(err_fd)) {}
    void end_group_and_reap();

    pid_t pid_;
    UniqueFd out_fd_;
    UniqueFd err_fd_;
    bool reaped_ = false;
};

// Starts a program that lives on its own: a session of its own, standard output and error on
// the null device, standard input and the environment inherited, nothing else of this program.
// It is not this process's child, so it is never waited for and leaves nothing behind when it
// ends. Answers its process id, or the system's error text (also when exec fails).
Result<std::uint32_t> start_detached(const ChildSpec& spec);

// The first executable file called `name` in PATH.
std::optional<std::filesystem::path> find_in_path(std::string_view name);

}  // namespace tarvelin

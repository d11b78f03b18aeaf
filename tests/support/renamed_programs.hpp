#pragma once
// Programs that the process list shows under another name than their executable's file name, as
// users meet them: one started through a link whose target has another name (python3 is a link
// to python3.11), one through a link whose name is longer than the kernel keeps of a command name,
// one that gives itself a title, and a script started through "#!" (it runs as its interpreter,
// with the script as the first argument). They are ended and reaped with the object; a titled
// copy also ends with the test program.
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

extern char** environ;

namespace tarvelin::testing {

class RenamedPrograms {
public:
    explicit RenamedPrograms(std::filesystem::path folder) : folder_(std::move(folder)) {}
    ~RenamedPrograms() {
        for (const pid_t pid : pids_) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, nullptr, 0);
        }
    }
    RenamedPrograms(const RenamedPrograms&) = delete;
    RenamedPrograms& operator=(const RenamedPrograms&) = delete;

    // A link of that name in the folder to /bin/sleep, made once.
    std::filesystem::path link(const std::string& name) const {
        const auto path = folder_ / name;
        if (!std::filesystem::is_symlink(path)) std::filesystem::create_symlink("/bin/sleep", path);
        return path;
    }

    // "sleep 300" started through the link of that name; its pid, or -1.
    pid_t start_through_link(const std::string& name) {
        const auto path = link(name).string();
        return start(path, {path, "300"});
    }

    // A shell script of that name in the folder, made once, that stays the shell and waits
    // without a child or a turn of the processor: it opens a FIFO beside it that no one writes.
    std::filesystem::path script(const std::string& name) const {
        const auto path = folder_ / name;
        if (std::filesystem::exists(path)) return path;
        const auto fifo = path.string() + ".fifo";
        std::ofstream(path) << "#!/bin/sh\nread line < \"$0.fifo\"\n";
        std::filesystem::permissions(path, std::filesystem::perms::owner_all);
        ::mkfifo(fifo.c_str(), 0600);
        return path;
    }

    // The script of that name started through "#!"; its pid, or -1.
    pid_t start_script(const std::string& name) {
        const auto path = script(name).string();
        return start(path, {path});
    }

    // `program` started with these words as its command line; its pid, or -1.
    pid_t start(const std::string& program, std::vector<std::string> words) {
        std::vector<char*> argv;
        for (auto& word : words) argv.push_back(word.data());
        argv.push_back(nullptr);
        pid_t pid = -1;
        if (::posix_spawn(&pid, program.c_str(), nullptr, nullptr, argv.data(), environ) != 0) return -1;
        pids_.push_back(pid);
        return pid;
    }

    // A copy of this process that sets its title (PR_SET_NAME) and waits; its pid once the title
    // is set, or -1.
    pid_t start_titled(const std::string& title) {
        int ready[2];
        if (::pipe(ready) != 0) return -1;
        const pid_t pid = ::fork();
        if (pid == 0) {
            ::prctl(PR_SET_PDEATHSIG, SIGKILL);
            ::prctl(PR_SET_NAME, title.c_str());
            if (::write(ready[1], "x", 1) != 1) ::_exit(1);
            for (;;) ::pause();
        }
        ::close(ready[1]);
        char byte = 0;
        const bool set = pid > 0 && ::read(ready[0], &byte, 1) == 1;
        ::close(ready[0]);
        if (pid > 0) pids_.push_back(pid);
        return set ? pid : -1;
    }

private:
    std::filesystem::path folder_;
    std::vector<pid_t> pids_;
};

}  // namespace tarvelin::testing

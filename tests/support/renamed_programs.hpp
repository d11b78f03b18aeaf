#pragma once
// Programs that the process list shows under another name than their executable's file name, as
// users meet them: one started through a link whose target has another name (python3 is a link
// to python3.11), one through a link whose name is longer than the kernel keeps of a command name,
// one that gives itself a title, and a script started through "#!" (it runs as its interpreter,
// with the script after the interpreter's options, or as the program env starts). They are ended
// and reaped with the object; a titled copy also ends with the test program.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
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
        for (const int fd : fds_) ::close(fd);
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

    // A script of that name in the folder with that "#!" line, made once, that stays its
    // interpreter and waits without a child or a turn of the processor: it opens a FIFO beside it
    // (its name and ".fifo") and reads it to the end. A shell script reads a line, a Python script
    // (its line names python) the whole FIFO.
    std::filesystem::path script(const std::string& name, const std::string& hash_bang = "#!/bin/sh") const {
        const auto path = folder_ / name;
        if (std::filesystem::exists(path)) return path;
        const auto fifo = path.string() + ".fifo";
        const bool python = hash_bang.find("python") != std::string::npos;
        std::ofstream(path) << hash_bang << '\n'
                            << (python ? "open(__file__ + '.fifo').read()\n" : "read line < \"$0.fifo\"\n");
        std::filesystem::permissions(path, std::filesystem::perms::owner_all);
        ::mkfifo(fifo.c_str(), 0600);
        return path;
    }

    // The script of that name started through "#!"; as start_reading.
    pid_t start_script(const std::string& name, const std::string& hash_bang = "#!/bin/sh") {
        const auto path = script(name, hash_bang).string();
        return start_reading(path, path, {path});
    }

    // `program` started with these words to run the script at `path` (made by `script`), with the
    // system's programs only on its PATH (so env finds the system's python3); its pid once the
    // script runs and has opened its FIFO, or -1 when it does not within 10 s. The FIFO is held
    // open for writing from then on, so that a copy started later waits as well.
    pid_t start_reading(const std::string& path, const std::string& program, std::vector<std::string> words) {
        std::string search = "PATH=/usr/bin:/bin";
        char* env[] = {search.data(), nullptr};
        const pid_t pid = start(program, std::move(words), env);
        const auto fifo = path + ".fifo";
        for (int i = 0; pid > 0 && i < 1000; ++i) {
            // No reader yet: ENXIO.
            if (const int fd = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC); fd >= 0) {
                fds_.push_back(fd);
                return pid;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return -1;
    }

    // `program` started with these words as its command line; its pid, or -1.
    pid_t start(const std::string& program, std::vector<std::string> words, char** env = environ) {
        std::vector<char*> argv;
        for (auto& word : words) argv.push_back(word.data());
        argv.push_back(nullptr);
        pid_t pid = -1;
        if (::posix_spawn(&pid, program.c_str(), nullptr, nullptr, argv.data(), env) != 0) return -1;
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
    std::vector<int> fds_;  // the FIFOs of the started scripts, held open for writing
};

}  // namespace tarvelin::testing

// One process snapshot shared by many lookups answers as a separate walk per lookup does: over
// programs with chosen file names and command lines, a zombie, a deleted program and a kernel
// thread, looked at as root and as another user (who sees command lines, not executables).
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <filesystem>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "condition/find_process.hpp"
#include "support/renamed_programs.hpp"
#include "support/temp_dir.hpp"
#include "support/unprivileged_child.hpp"

extern char** environ;

namespace tarvelin {
namespace {

namespace fs = std::filesystem;

// Children running copies of `sleep` under chosen file names and first words; killed and
// reaped at the end.
class Children {
public:
    explicit Children(const fs::path& folder) : folder_(folder) {}
    ~Children() {
        for (const pid_t pid : pids_) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, nullptr, 0);
        }
    }

    pid_t start(const std::string& file, const std::string& first_word, const std::string& seconds = "60") {
        const fs::path program = folder_ / file;
        if (!fs::exists(program)) fs::copy_file("/bin/sleep", program);
        std::string path = program.string(), word = first_word, arg = seconds;
        char* argv[] = {word.data(), arg.data(), nullptr};
        pid_t pid = -1;
        if (::posix_spawn(&pid, path.c_str(), nullptr, nullptr, argv, environ) != 0) return -1;
        pids_.push_back(pid);
        return pid;
    }

    // A child that has ended and is left unreaped.
    pid_t zombie(const std::string& file) {
        const pid_t pid = start(file, file, "0");
        siginfo_t info{};
        if (pid > 0) ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT);
        return pid;
    }

private:
    fs::path folder_;
    std::vector<pid_t> pids_;
};

const char* const kNames[] = {
    "Tarvelin-Snap-A",       // file name, in other capitals
    "tarvelin-snap-a",       //
    "decoy-first-word",      // A's first word, longer than a command name and not A's cut: A's name
                             // only for another user, who cannot see A's executable
    "tarvelin-snap-twice",   // two processes
    "tarvelin-snap-zombie",  // ended, not reaped
    "tarvelin-snap-gone",    // its file was deleted while it runs
    "tarvelin-snap-long-file-name-beyond-fifteen",
    "tarvelin-snap-long",  // the first word of the long file's command line
    "tarvelin-snap-l",     // the kernel's command name of the long file, cut short
    "tarvelin-snap-script-beyond-fifteen.sh",  // started through "#!": "/bin/sh script"
    "tarvelin-snap-handed-beyond-fifteen.sh",  // handed to the shell by hand: "sh script", as env
                                               // starts it; another user cannot read its "#!" line
    "KTHREADD",            // a kernel thread, named by its command name
    "tarvelin-snap",       // only part of a name
    " tarvelin-snap-a",    // not trimmed
    "",
};

// "name=1" for a name found, "name=0" for none, in table order: by a separate walk each or by
// one snapshot.
std::string answers(bool shared) {
    ProcessSnapshot snapshot = ProcessSnapshot::take();
    std::ostringstream out;
    for (const char* name : kNames) out << name << '=' << (shared ? snapshot.running(name) : find_process(name).has_value()) << '\n';
    return out.str();
}

std::string expected(const std::vector<bool>& found) {
    std::ostringstream out;
    for (std::size_t k = 0; k < std::size(kNames); ++k) out << kNames[k] << '=' << found[k] << '\n';
    return out.str();
}

TEST(ProcessSnapshot, AnswersAsASeparateWalkPerLookup) {
    const testing::TempDir dir;
    Children children(dir.path());
    ASSERT_GT(children.start("Tarvelin-Snap-A", "/somewhere/decoy-first-word"), 0);
    children.start("tarvelin-snap-twice", "tarvelin-snap-twice");
    children.start("tarvelin-snap-twice", "tarvelin-snap-twice");
    children.zombie("tarvelin-snap-zombie");
    children.start("tarvelin-snap-gone", "tarvelin-snap-gone");
    fs::remove(dir / "tarvelin-snap-gone");
    ASSERT_GT(children.start("tarvelin-snap-long-file-name-beyond-fifteen", "tarvelin-snap-long"), 0);
    testing::RenamedPrograms scripts(dir.path());
    ASSERT_GT(scripts.start_script("tarvelin-snap-script-beyond-fifteen.sh"), 0);
    ASSERT_GT(scripts.start("/bin/sh", {"sh", scripts.script("tarvelin-snap-handed-beyond-fifteen.sh").string()}), 0);

    // Where the kernel's threads are visible at all.
    const bool kthreadd = fs::exists("/proc/2") && find_process("kthreadd");
    const std::string as_root = answers(false);
    EXPECT_EQ(answers(true), as_root);
    EXPECT_EQ(as_root, expected({1, 1, 0, 1, 0, 1, 1, 1, 1, 1, 1, kthreadd, 0, 0, 0}));

    if (::geteuid() != 0) GTEST_SKIP() << "needs root to look as another user";
    // Another user sees the command names and the command lines, not the executables.
    const std::string as_nobody = testing::in_unprivileged_child([] { return answers(false); });
    EXPECT_EQ(testing::in_unprivileged_child([] { return answers(true); }), as_nobody);
    EXPECT_EQ(as_nobody, expected({1, 1, 1, 1, 0, 1, 0, 1, 1, 1, 0, kthreadd, 0, 0, 0}));
}

// A script is found by its name however its "#!" line starts it: with options (the script is then
// the third word of the command line), through env (the kernel's name is then the interpreter's),
// or through env -S with an option that takes an argument, with a short name as with a long one;
// and so is one handed by hand to its interpreter after such an option, by a relative path. A
// program handed the script that is not the interpreter its "#!" line names (a viewer) is not the
// script, though the process list shows it first.
TEST(ProcessSnapshot, FindsAScriptByItsNameHoweverItsHashBangLineStartsIt) {
    const testing::TempDir dir;
    std::string tag = dir.path().filename().string().substr(std::string("tarvelin-test-").size());
    for (char& c : tag) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));  // names as found
    testing::RenamedPrograms scripts(dir.path());
    const std::string lines[] = {"#!/bin/sh -e", "#!/bin/bash -eu", "#!/usr/bin/env sh", "#!/usr/bin/env python3",
                                 "#!/usr/bin/env -S python3 -W ignore"};
    const std::string viewed = "tarvelin-script-" + tag + "-3-beyond-fifteen.py";
    ASSERT_GT(scripts.start("/usr/bin/tail", {"tail", "-n0", "-f", scripts.script(viewed, lines[3]).string()}), 0);

    std::vector<std::pair<std::string, pid_t>> running;
    for (std::size_t k = 0; k < std::size(lines); ++k) {
        const std::string short_name = "t" + tag + std::to_string(k) + ".s";
        const std::string long_name = "tarvelin-script-" + tag + "-" + std::to_string(k) + "-beyond-fifteen.py";
        for (const std::string& name : {short_name, long_name}) running.emplace_back(name, scripts.start_script(name, lines[k]));
    }
    const std::string handed = "t" + tag + "h.py";  // "python3 -X utf8 ./name" in its folder
    const auto handed_path = scripts.script(handed, lines[3]).string();
    const std::vector<std::string> by_hand{"env", "-C", dir.path().string(), "python3", "-X", "utf8", "./" + handed};
    running.emplace_back(handed, scripts.start_reading(handed_path, "/usr/bin/env", by_hand));
    ProcessSnapshot snapshot = ProcessSnapshot::take();
    for (const auto& [name, pid] : running) {
        SCOPED_TRACE(name);
        ASSERT_GT(pid, 0) << "the script did not start";
        const auto expected = static_cast<std::uint32_t>(pid);
        EXPECT_EQ(find_process(name).value_or(FoundProcess{}).pid, expected);
        EXPECT_EQ(snapshot.find(name).value_or(FoundProcess{}).pid, expected);
        EXPECT_EQ(snapshot.find(name, ProcessOwner::this_user).value_or(FoundProcess{}).pid, expected);
    }
}

}  // namespace
}  // namespace tarvelin

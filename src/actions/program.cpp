/*
 * Runs user programs and scripts as child processes on the blocking pool, and each job's stop
 * token reaches the child wait. Both paths end in finish, which reads stdout and stderr into
 * bounded OutputTail buffers while it waits. The outcome detail is the last 2000 characters of the
 * exit code and both streams, and success means exit code 0. A script is first written to a fresh
 * file in a folder only this user can enter, and the file is removed after the run.
 */
#include "actions/program.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <optional>
#include <stop_token>
#include <system_error>
#include <utility>

#include "actions/text_tail.hpp"
#include "platform/child_process.hpp"
#include "platform/temp_folder.hpp"
#include "runtime/blocking.hpp"
#include "util/split_args.hpp"
#include "util/text.hpp"
#include "util/unique_fd.hpp"
#include "util/write_all.hpp"
#include "util/uuid.hpp"

namespace tarvelin {
namespace {

constexpr std::size_t kDetailChars = 2000;
// Enough of each stream for the detail's last 2000 characters even at four bytes each.
constexpr std::size_t kStreamKeepBytes = 16 * 1024;

// The child's pid, its exit code and the decoded tails of its two streams.
struct Finished {
    std::uint32_t pid = 0;
    std::int32_t code = 0;
    std::string out;
    std::string err;
};

// Waits for the child while reading both streams; only a bounded tail of each is kept.
Result<Finished> finish(Child& child, std::stop_token stop) {
    OutputTail out(kStreamKeepBytes);
    OutputTail err(kStreamKeepBytes);
    auto code = child.wait([&](std::string_view b) { out.append(b); }, [&](std::string_view b) { err.append(b); },
                           std::move(stop));
    // A failed wait gives no streams; only its error text goes on.
    if (!code) return fail(code.error());
    return Finished{child.pid(), *code, out.text(), err.text()};
}

std::string streams_text(const Finished& f) {
    return "退出码 " + std::to_string(f.code) + "\n--- stdout ---\n" + f.out + "\n--- stderr ---\n" + f.err;
}

ActionOutcome run_program(const Action::Program& program, std::stop_token stop) {
    if (trim_unicode_ws(program.path).empty()) return {"程序路径为空", false};
    std::error_code ec;
    if (!std::filesystem::exists(program.path, ec)) return {"程序不存在：" + program.path, false};
    // Absolute, so a working folder of the child's own does not change which program starts.
    const auto path = std::filesystem::absolute(program.path, ec);
    // If absolute fails, the path as given is used instead. The arguments come from split_args
    // over the single argument string.
    ChildSpec spec{ec ? program.path : path.string(), split_args(program.args), std::nullopt, false};
    // A blank working folder leaves spec.workdir unset. A non-blank one must name an existing
    // folder.
    if (!trim_unicode_ws(program.workdir).empty()) {
        if (!std::filesystem::is_directory(program.workdir, ec)) return {"工作目录不存在：" + program.workdir, false};
        spec.workdir = program.workdir;
    }
    auto child = Child::start(spec);
    if (!child) return {"启动失败：" + child.error(), false};
    auto done = finish(*child, std::move(stop));
    if (!done) return {"等待进程失败：" + done.error(), false};
    const auto detail = "PID " + std::to_string(done->pid) + " " + streams_text(*done);
    // tail_chars keeps the end, so with long output the PID and exit code at the front are the
    // first to go.
    return {tail_chars(detail, kDetailChars), done->code == 0};
}

// Created exclusively in the folder, never through a link, readable by this user only.
bool write_new_file(int folder, const std::string& name, std::string_view bytes) {
    // O_EXCL makes the open fail when the name already exists.
    UniqueFd fd(::openat(folder, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!fd.valid()) return false;
    const bool ok = write_all(fd.get(), bytes) == 0;
    // The close result counts as well as the write, since a write error can surface at close.
    return fd.close() == 0 && ok;
}

// The folder of this user's own; one that others could enter is closed first, so that nobody
// can swap a script between its writing and its run.
std::optional<UniqueFd> open_script_folder(const std::filesystem::path& folder) {
    auto own = open_own_folder(folder, ::geteuid());
    // mode & 077 tests the group and other bits. fchmod works on the open descriptor, so the
    // change applies to the very folder that was checked. If either step fails, the folder is
    // refused.
    if (!own || ((own->mode & 077) != 0 && ::fchmod(own->fd.get(), 0700) != 0)) return std::nullopt;
    return std::move(own->fd);
}

ChildSpec shell_command(ScriptShell shell, const std::string& file) {
    if (shell == ScriptShell::Bat) {
        // The script path is the last argument to cmd.exe /C, or the only argument to /bin/sh when
        // cmd.exe is not on the path.
        if (find_in_path("cmd.exe")) return {"cmd.exe", {"/C", file}, std::nullopt, true};
        return {"/bin/sh", {file}, std::nullopt, false};
    }
    const std::string program = find_in_path("powershell.exe") ? "powershell.exe" : "pwsh";
    return {program, {"-NoProfile", "-NonInteractive", "-ExecutionPolicy", "Bypass", "-File", file}, std::nullopt, true};
}

ActionOutcome run_script(const std::filesystem::path& folder_path, const Action::Script& script, std::stop_token stop) {
    const auto folder = open_script_folder(folder_path);
    if (!folder) return {"临时脚本目录创建失败", false};
    const bool bat = script.shell == ScriptShell::Bat;
    // Each run gets a fresh random name. A failed id is reported as a write failure.
    const auto id = uuid_hex();
    if (!id) return {"脚本写入失败", false};
    const std::string name = "tx-" + *id + (bat ? ".bat" : ".ps1");
    // ps1 content is written after three fixed leading bytes, and bat content is written as it is.
    const std::string bytes = (bat ? "" : "\xEF\xBB\xBF") + script.content;
    if (!write_new_file(folder->get(), name, bytes)) return {"脚本写入失败", false};

    // The lambda is called at once, so the file removal below runs after every outcome of the
    // start and the wait.
    auto finished = [&]() -> Result<Finished> {
        auto child = Child::start(shell_command(script.shell, (folder_path / name).string()));
        if (!child) return fail(child.error());
        return finish(*child, std::move(stop));
    }();
    ::unlinkat(folder->get(), name.c_str(), 0);
    if (!finished) return {"脚本执行失败：" + finished.error(), false};
    return {tail_chars(streams_text(*finished), kDetailChars), finished->code == 0};
}

}  // namespace

std::filesystem::path script_folder_for(const std::optional<std::filesystem::path>& runtime,
                                        const std::filesystem::path& temp, uid_t user) {
    // Example: with no runtime folder, temp "/tmp" and uid 1000 give "/tmp/tarvelin-scripts-1000".
    if (runtime) return *runtime / "tarvelin-scripts";
    return temp / ("tarvelin-scripts-" + std::to_string(user));
}

asio::awaitable<ActionOutcome> action_program(BlockingPool& blocking, Action::Program program) {
    // The job owns its copy of the program, moved in from the coroutine parameter.
    auto job = [program = std::move(program)](std::stop_token stop) { return run_program(program, stop); };
    auto outcome = co_await run_blocking(blocking, std::move(job));
    co_return outcome.value_or(ActionOutcome{kLostJobText, false});
}

asio::awaitable<ActionOutcome> action_script(BlockingPool& blocking, std::filesystem::path folder,
                                             Action::Script script) {
    auto job = [folder = std::move(folder), script = std::move(script)](std::stop_token stop) {
        return run_script(folder, script, stop);
    };
    auto outcome = co_await run_blocking(blocking, std::move(job));
    co_return outcome.value_or(ActionOutcome{kLostJobText, false});
}

}  // namespace tarvelin

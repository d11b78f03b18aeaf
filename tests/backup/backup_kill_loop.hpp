#pragma once
// Encrypted backups killed at random moments: a child process runs backups of one source one
// after another until it is killed; after every kill the destination must hold no plain archive,
// no file that begins as one does (whatever its name), and only whole encrypted archives, and the
// next run must clear what the crash left.
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <algorithm>
#include <random>
#include <set>
#include <string>
#include <thread>

#include <zip.h>

#include "backup/backup_crypto.hpp"
#include "backup/names.hpp"
#include "backup/run_backup.hpp"
#include "backup_fixture.hpp"
#include "clock/clock.hpp"
#include "util/unique_fd.hpp"

namespace tarvelin::testing {

inline constexpr std::uint32_t kKeep = 3;

struct KillLoopResult {
    int kills = 0;
    std::string fault;  // empty when every check held
};

// What the destination holds: a fault text, or empty. Every whole archive is added to `seen`.
// Right after a kill a crash's staging files may still be there, and more archives than kept (a
// run killed between publishing and rotating); after a whole run neither, and rotation has kept
// as many whole archives as it could. With `reserved_names`, for a file system without
// no-replace renames or hard links, an empty file under an archive's name right after a kill is a
// name reserved by a run killed before it renamed its archive over it: nothing readable, and not
// an archive. The next run removes it.
inline std::string check_destination(const std::filesystem::path& dest, const std::filesystem::path& scratch,
                                     bool after_kill, std::set<std::string>& seen, bool reserved_names) {
    std::size_t archives = 0;
    for (const auto& name : listing(dest)) {
        const std::string content = read_text(dest / name);
        if (content.starts_with("PK\x03\x04")) return "a ZIP archive in the clear: " + name;
        if (content.empty() && is_rotation_member(name, "data")) {
            if (!reserved_names || !after_kill) return "empty file under an archive's name: " + name;
            continue;
        }
        if (is_staging_leftover(name, "data")) {
            if (!after_kill) return "staging file left after a run: " + name;
            continue;
        }
        if (!is_rotation_member(name, "data")) continue;
        ++archives;
        if (!name.ends_with(".qvbak")) return "plain archive visible: " + name;
        const auto plain = scratch / "check.zip";
        {
            const UniqueFd out(::open(plain.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
            if (!decrypt_archive(dest / name, out.get(), "pw", kFastScrypt)) return "partial encrypted archive: " + name;
        }
        int err = 0;
        zip_t* za = zip_open(plain.c_str(), ZIP_RDONLY | ZIP_CHECKCONS, &err);
        if (!za) return "encrypted archive holds no whole ZIP: " + name;
        zip_discard(za);
        seen.insert(name);
    }
    if (!after_kill && archives != std::min<std::size_t>(kKeep, seen.size())) {
        return "rotation kept " + std::to_string(archives) + " of " + std::to_string(seen.size()) + " archives";
    }
    return {};
}

// `kills` rounds of a child killed within about two runs' time; the source and scratch files in
// `root`, the archives in `dest` (root/out when empty).
inline KillLoopResult run_kill_loop(const std::filesystem::path& root, int kills, unsigned seed,
                                    std::filesystem::path dest = {}, bool reserved_names = false) {
    namespace fs = std::filesystem;
    const fs::path src = root / "data";
    if (dest.empty()) dest = root / "out";
    std::mt19937 gen(seed);
    for (int i = 0; i < 12; ++i) {
        std::string bytes(i % 6 == 0 ? 1500000 : 40000, '\0');
        for (auto& c : bytes) c = static_cast<char>(gen() % 16 == 0 ? gen() : 'a' + i);
        write_text(src / ("f" + std::to_string(i) + ".bin"), bytes);
    }
    const BackupSpec spec{src.string(), dest.string(), BackupMode::Full, kKeep, true, "pw"};
    const BackupTuning tuning{2, kFastScrypt};

    KillLoopResult result;
    std::set<std::string> seen;
    const auto started = std::chrono::steady_clock::now();
    const auto first = run_backup(spec, *real_clock(), tuning);
    if (!first.ok) return {0, "first run failed: " + first.detail};
    const auto run_time = std::chrono::steady_clock::now() - started;
    std::uniform_int_distribution<std::int64_t> moment(
        0, std::chrono::duration_cast<std::chrono::microseconds>(run_time).count() * 2);

    for (; result.kills < kills; ++result.kills) {
        const pid_t child = ::fork();
        if (child < 0) return {result.kills, "fork failed"};
        if (child == 0) {
            for (;;) run_backup(spec, *real_clock(), tuning);
        }
        std::this_thread::sleep_for(std::chrono::microseconds(moment(gen)));
        ::kill(child, SIGKILL);
        ::waitpid(child, nullptr, 0);
        result.fault = check_destination(dest, root, true, seen, reserved_names);
        if (!result.fault.empty()) return result;
    }
    // The next run of the same backup clears what the crashes left.
    const auto last = run_backup(spec, *real_clock(), tuning);
    if (!last.ok) return {result.kills, "run after the kills failed: " + last.detail};
    result.fault = check_destination(dest, root, false, seen, reserved_names);
    return result;
}

}  // namespace tarvelin::testing

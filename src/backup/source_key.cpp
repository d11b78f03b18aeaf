#include "backup/source_key.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <optional>
#include <system_error>

#include "backup/file_io.hpp"
#include "backup/names.hpp"
#include "backup/staging.hpp"
#include "platform/machine_id.hpp"
#include "util/os_error.hpp"
#include "util/unique_fd.hpp"

namespace fs = std::filesystem;

namespace tarvelin {
namespace {

// Rounds of hashing before giving up: each round meets another source only by a hash collision.
constexpr unsigned kRounds = 16;
// Longer than any path the system accepts, so a longer record is never a match.
constexpr std::size_t kRecordLimit = 8192;

// One source, however its path is written.
std::string canonical_path(const fs::path& source) {
    std::error_code ec;
    const fs::path canonical = fs::canonical(source, ec);
    return ec ? fs::absolute(source, ec).native() : canonical.native();
}

// What a record names: a source on a machine.
struct Identity {
    std::string machine;  // empty: a machine without an id, or a record from before machines had one
    std::string path;
};

std::string record_text(const Identity& identity) {
    return identity.machine.empty() ? identity.path : identity.machine + '\n' + identity.path;
}

// A path is absolute, so a record that begins with a machine's id and a line break holds one.
Identity parse_record(std::string_view text) {
    const auto end = text.find('\n');
    if (end != std::string_view::npos && is_machine_id(text.substr(0, end))) {
        return {std::string(text.substr(0, end)), std::string(text.substr(end + 1))};
    }
    return {"", std::string(text)};
}

// Who holds the key: none when no record exists; an empty text when it cannot be read or is not
// `owner`'s (the key is then taken as another source's).
std::optional<std::string> holder(int dir_fd, const std::string& record, const FileOwner& owner) {
    const UniqueFd fd(::openat(dir_fd, record.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (!fd.valid()) return errno == ENOENT ? std::nullopt : std::optional<std::string>("");
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0 || !owner.owns(st)) return std::string();
    std::string text(kRecordLimit, '\0');
    const auto got = read_full(fd.get(), text.data(), text.size());
    text.resize(got ? *got : 0);
    return text;
}

// The record of `identity`, written under a staging name and not yet in place.
Result<StagedFile> staged_record(int dir_fd, const std::string& record, const Identity& identity,
                                 const FileCalls& calls) {
    auto file = StagedFile::create(dir_fd, record, 0600, calls);
    if (!file) return fail(file.error());
    if (auto written = write_full(file->fd(), record_text(identity)); !written) return fail(written.error());
    return file;
}

// Whether the record's text names this source. A record of its path that names no machine is
// taken by this one, which rewrites it with its id.
Result<bool> held_by(std::string_view text, int dir_fd, const std::string& record, const Identity& identity,
                     const FileCalls& calls) {
    const Identity held = parse_record(text);
    if (held.path != identity.path) return false;
    if (held.machine == identity.machine) return true;
    if (!held.machine.empty()) return false;  // another machine's
    auto file = staged_record(dir_fd, record, identity, calls);
    if (!file) return fail(file.error());
    if (auto replaced = file->replace(record); !replaced) return fail(replaced.error());
    return true;
}

// Whether the key is this source's, recording it as such when it is free.
Result<bool> claim(int dir_fd, const std::string& key, const Identity& identity, const FileOwner& owner,
                   const FileCalls& calls) {
    const std::string record = owner_file_name(key);
    if (auto held = holder(dir_fd, record, owner)) return held_by(*held, dir_fd, record, identity, calls);
    auto file = staged_record(dir_fd, record, identity, calls);
    if (!file) return fail(file.error());
    const auto published = file->publish({&record, 1});
    if (published) return true;
    // Another run may have recorded it meanwhile.
    if (auto held = holder(dir_fd, record, owner)) return held_by(*held, dir_fd, record, identity, calls);
    return fail(published.error());
}

}  // namespace

Result<std::string> claim_backup_key(int dir_fd, const fs::path& source, std::string_view sanitized,
                                     std::string_view machine, const FileOwner& owner, const FileCalls& calls) {
    const Identity identity{std::string(machine), canonical_path(source)};
    for (unsigned round = 0; round <= kRounds; ++round) {
        // The hash is of the path alone, so the keys that sources took before machines were told
        // apart stay theirs.
        std::string key = round == 0 ? std::string(sanitized) : hashed_key(sanitized, identity.path, round);
        auto ours = claim(dir_fd, key, identity, owner, calls);
        if (!ours) return fail(ours.error());
        if (*ours) return key;
    }
    return fail(os_error_text(EEXIST));
}

}  // namespace tarvelin

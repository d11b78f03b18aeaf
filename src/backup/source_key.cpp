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
std::string identity_of(const fs::path& source) {
    std::error_code ec;
    const fs::path canonical = fs::canonical(source, ec);
    return ec ? fs::absolute(source, ec).native() : canonical.native();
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

// Whether the key is this source's, recording it as such when it is free.
Result<bool> claim(int dir_fd, const std::string& key, const std::string& identity, const FileOwner& owner,
                   const FileCalls& calls) {
    const std::string record = owner_file_name(key);
    if (auto held = holder(dir_fd, record, owner)) return *held == identity;
    auto file = StagedFile::create(dir_fd, record, 0600, calls);
    if (!file) return fail(file.error());
    if (auto written = write_full(file->fd(), identity); !written) return fail(written.error());
    const auto published = file->publish({&record, 1});
    if (published) return true;
    // Another run may have recorded it meanwhile.
    if (auto held = holder(dir_fd, record, owner)) return *held == identity;
    return fail(published.error());
}

}  // namespace

Result<std::string> claim_backup_key(int dir_fd, const fs::path& source, std::string_view sanitized,
                                     const FileOwner& owner, const FileCalls& calls) {
    const std::string identity = identity_of(source);
    for (unsigned round = 0; round <= kRounds; ++round) {
        std::string key = round == 0 ? std::string(sanitized) : hashed_key(sanitized, identity, round);
        auto ours = claim(dir_fd, key, identity, owner, calls);
        if (!ours) return fail(ours.error());
        if (*ours) return key;
    }
    return fail(os_error_text(EEXIST));
}

}  // namespace tarvelin

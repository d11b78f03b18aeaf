#include "backup/restore.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <map>
#include <memory>
#include <optional>
#include <string_view>
#include <system_error>
#include <vector>

#include <zip.h>

#include "backup/backup_crypto.hpp"
#include "backup/file_io.hpp"
#include "backup/folder_listing.hpp"
#include "backup/names.hpp"
#include "backup/staging.hpp"
#include "backup/zip_handle.hpp"
#include "platform/temp_folder.hpp"
#include "util/os_error.hpp"
#include "util/unique_fd.hpp"

namespace fs = std::filesystem;

namespace tarvelin {
namespace {

constexpr std::size_t kBuffer = 256 * 1024;

struct ZipFileClose {
    void operator()(zip_file_t* zf) const { zip_fclose(zf); }
};

std::string zip_text(int code) {
    zip_error_t error;
    zip_error_init_with_code(&error, code);
    std::string text = zip_error_strerror(&error);
    zip_error_fini(&error);
    return text;
}

bool has_drive(std::string_view name) {
    return name.size() >= 2 && name[1] == ':' && ((name[0] >= 'A' && name[0] <= 'Z') || (name[0] >= 'a' && name[0] <= 'z'));
}

// The components of an absolute, lexically normal path; an empty last one (a trailing
// separator) does not count.
std::vector<std::string> components(const fs::path& path) {
    std::error_code ec;
    const fs::path absolute = fs::absolute(path, ec);
    std::vector<std::string> parts;
    for (const auto& part : (ec ? path : absolute).lexically_normal()) {
        if (!part.empty()) parts.push_back(part.string());
    }
    return parts;
}

// The components of an entry's target below the destination, or none when it would leave the
// destination. Both separators count; an absolute name or one with a drive stands on its own
// instead of below the destination. Destination and target are compared in the same form, so
// a destination such as "." or "sub/.." works like any other.
std::optional<std::vector<std::string>> entry_target(const fs::path& dest, std::string name) {
    if (name.find("..") != std::string::npos) return std::nullopt;
    for (char& c : name) {
        if (c == '\\') c = '/';
    }
    const bool stands_alone = name.starts_with('/') || has_drive(name);
    const auto base = components(dest);
    const auto parts = components(stands_alone ? fs::path(name) : fs::path(dest) / name);
    if (parts.size() < base.size() || !std::equal(base.begin(), base.end(), parts.begin())) return std::nullopt;
    return std::vector<std::string>(parts.begin() + static_cast<std::ptrdiff_t>(base.size()), parts.end());
}

// Where an entry is written, reached from the destination's descriptor one folder at a time
// without following links, so that a link already in the destination cannot lead outside it.
struct Place {
    UniqueFd folder;
    std::string leaf;  // empty for a folder entry
};

// Opens (creating it when missing) one folder below `at`; `link` is set when the name is a
// symbolic link.
Result<UniqueFd> enter_folder(int at, const std::string& name, bool& link) {
    if (::mkdirat(at, name.c_str(), 0755) != 0 && errno != EEXIST) return fail(os_error_text(errno));
    UniqueFd folder(::openat(at, name.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (folder.valid()) return folder;
    const int code = errno;
    struct stat st {};
    link = ::fstatat(at, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode);
    return fail(os_error_text(code));
}

Result<Place> place_of(int dest, const std::vector<std::string>& parts, bool folder_entry, const std::string& name) {
    const std::string illegal = "非法 zip 条目：" + name;
    if (!folder_entry && parts.empty()) return fail(illegal);
    UniqueFd folder(::fcntl(dest, F_DUPFD_CLOEXEC, 0));
    if (!folder.valid()) return fail(os_error_text(errno));
    const std::size_t folders = folder_entry ? parts.size() : parts.size() - 1;
    for (std::size_t i = 0; i < folders; ++i) {
        bool link = false;
        auto next = enter_folder(folder.get(), parts[i], link);
        if (!next) return fail(link ? illegal : next.error());
        folder = std::move(*next);
    }
    return Place{std::move(folder), folder_entry ? std::string() : parts.back()};
}

// Copies the entry's content into the file, never past its declared size.
Status copy_entry(zip_file_t* zf, std::uint64_t declared, int out, const std::stop_token& stop) {
    std::string buffer(kBuffer, '\0');
    std::uint64_t total = 0;
    for (;;) {
        if (stop.stop_requested()) return fail(kStoppedText);
        const zip_int64_t n = zip_fread(zf, buffer.data(), buffer.size());
        if (n < 0) return fail(zip_file_strerror(zf));
        if (n == 0) return {};
        total += static_cast<std::uint64_t>(n);
        if (total > declared) return fail(zip_text(ZIP_ER_INCONS));
        if (auto w = write_full(out, std::string_view(buffer.data(), static_cast<std::size_t>(n))); !w) return w;
    }
}

// The staging files that killed restores left in the folders this one writes into, by the name
// each was to take: a folder is listed once, when the first entry is written into it.
class Leftovers {
public:
    explicit Leftovers(uid_t owner) : owner_(owner) {}

    // Removes those of `leaf` in `folder`.
    void remove(int folder, const std::string& leaf) {
        struct stat st {};
        if (::fstat(folder, &st) != 0) return;
        auto [staged, fresh] = folders_.try_emplace({st.st_dev, st.st_ino});
        if (fresh) {
            for (auto& name : list_folder("/proc/self/fd/" + std::to_string(folder)).names) {
                std::string final_name(staged_final_name(name));
                if (!final_name.empty()) staged->second[std::move(final_name)].push_back(std::move(name));
            }
        }
        const auto found = staged->second.find(leaf);
        if (found == staged->second.end()) return;
        for (const auto& name : found->second) remove_staging_leftover(folder, name, owner_);
        staged->second.erase(found);
    }

private:
    uid_t owner_;
    std::map<std::pair<dev_t, ino_t>, std::map<std::string, std::vector<std::string>>> folders_;
};

// What every entry of one extraction shares.
struct Extraction {
    const fs::path& dest;
    int dest_fd;
    const std::stop_token& stop;
    const RestoreTuning& tuning;
    Leftovers leftovers;
};

// Writes one file entry beside its place, without a name so that a crash leaves nothing, and
// moves it there only once it was read whole and correct: a file of that name stays as it was
// until then.
Status write_entry(zip_file_t* zf, std::uint64_t declared, const Place& place, const std::string& name,
                   Extraction& run) {
    struct stat st {};
    const bool exists = ::fstatat(place.folder.get(), place.leaf.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
    // A link in the file's place is neither followed nor replaced.
    if (exists && S_ISLNK(st.st_mode)) return fail("非法 zip 条目：" + name);
    run.leftovers.remove(place.folder.get(), place.leaf);
    auto file = StagedFile::create_hidden(place.folder.get(), place.leaf, 0644, run.tuning.files);
    if (!file) return fail(file.error());
    // A replaced file of ours keeps its permissions, as one overwritten in place would; another
    // user's file lends none, or a file they left open to all would stay open to them.
    if (exists && FileOwner(run.tuning.owner).owns(st)) {
        if (auto moded = set_mode(file->fd(), st.st_mode & 0777); !moded) return moded;
    }
    if (auto copied = copy_entry(zf, declared, file->fd(), run.stop); !copied) return copied;
    return file->replace(place.leaf);
}

// One entry: true when a file was written.
Result<bool> extract_entry(zip_t* za, zip_uint64_t index, Extraction& run) {
    zip_stat_t st;
    if (zip_stat_index(za, index, 0, &st) != 0) return fail(zip_strerror(za));
    // Only stored and Deflate entries are backups' own; others are refused as the reader would.
    if (st.comp_method != ZIP_CM_STORE && st.comp_method != ZIP_CM_DEFLATE) return fail(zip_text(ZIP_ER_COMPNOTSUPP));
    std::unique_ptr<zip_file_t, ZipFileClose> zf(zip_fopen_index(za, index, 0));
    if (!zf) return fail(zip_strerror(za));
    const char* raw = zip_get_name(za, index, ZIP_FL_ENC_STRICT);
    if (!raw) return fail(zip_strerror(za));
    const std::string name = raw;
    if (name == kManifestEntry) return false;
    const auto parts = entry_target(run.dest, name);
    if (!parts) return fail("非法 zip 条目：" + name);
    const bool folder_entry = name.ends_with('/') || name.ends_with('\\');
    auto place = place_of(run.dest_fd, *parts, folder_entry, name);
    if (!place) return fail(place.error());
    if (folder_entry) return false;
    if (auto w = write_entry(zf.get(), st.size, *place, name, run); !w) return fail(w.error());
    return true;
}

}  // namespace

Result<std::uint64_t> extract_backup_zip(int archive_fd, const fs::path& dest, std::stop_token stop,
                                         const RestoreTuning& tuning) {
    std::error_code ec;
    fs::create_directories(dest, ec);
    if (ec) return fail(os_error_text(ec));
    const UniqueFd dest_fd(::open(dest.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (!dest_fd.valid()) return fail(os_error_text(errno));
    auto opened = open_zip(archive_fd);
    if (!opened) return fail(opened.error());
    const ZipHandle za = std::move(*opened);
    const zip_int64_t entries = zip_get_num_entries(za.get(), 0);
    Extraction run{dest, dest_fd.get(), stop, tuning, Leftovers(tuning.owner)};
    std::uint64_t written = 0;
    for (zip_int64_t i = 0; i < entries; ++i) {
        if (stop.stop_requested()) return fail(kStoppedText);
        auto file = extract_entry(za.get(), static_cast<zip_uint64_t>(i), run);
        if (!file) return fail(file.error());
        if (*file) ++written;
    }
    return written;
}

Result<std::uint64_t> backup_restore(const std::string& file, const std::string& password, const std::string& dest,
                                     ScryptCost cost, std::stop_token stop) {
    // The plaintext archive has no name: nothing of it remains when the process dies.
    auto plain = anonymous_file(temp_folder());
    if (!plain) return fail(plain.error());
    if (auto opened = decrypt_archive(file, plain->get(), password, cost, stop); !opened) {
        return fail(opened.error());
    }
    return extract_backup_zip(plain->get(), dest, std::move(stop));
}

}  // namespace tarvelin

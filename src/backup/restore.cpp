#include "backup/restore.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <new>
#include <optional>
#include <vector>
#include <algorithm>
#include <system_error>

#include <zip.h>

#include "backup/backup_crypto.hpp"
#include "backup/names.hpp"
#include "backup/zip_handle.hpp"
#include "platform/temp_folder.hpp"
#include "util/os_error.hpp"
#include "util/uuid.hpp"

namespace fs = std::filesystem;

namespace tarvelin {
namespace {

std::string errno_text(int code) { return os_error_text(std::error_code(code, std::generic_category())); }

struct ZipFileClose {
    void operator()(zip_file_t* zf) const { zip_fclose(zf); }
};

// Removes the file when the scope ends, whatever happened.
struct RemoveOnExit {
    fs::path path;
    ~RemoveOnExit() {
        std::error_code ec;
        fs::remove(path, ec);
    }
};

bool has_drive(std::string_view name) {
    return name.size() >= 2 && name[1] == ':' && ((name[0] >= 'A' && name[0] <= 'Z') || (name[0] >= 'a' && name[0] <= 'z'));
}

// Drops empty components (a trailing separator) so "a/b/" and "a/b" compare equal.
std::vector<fs::path> components(const fs::path& path) {
    std::vector<fs::path> parts;
    for (const auto& part : path.lexically_normal()) {
        if (!part.empty()) parts.push_back(part);
    }
    return parts;
}

// Where an entry lands, or none when it would leave the destination. Both separators count; an
// absolute name or one with a drive stands on its own instead of below the destination.
std::optional<fs::path> entry_target(const fs::path& dest, std::string name) {
    if (name.find("..") != std::string::npos) return std::nullopt;
    for (char& c : name) {
        if (c == '\\') c = '/';
    }
    const fs::path target = (name.starts_with('/') || has_drive(name)) ? fs::path(name) : dest / name;
    const auto base = components(dest);
    const auto parts = components(target);
    if (parts.size() < base.size() || !std::equal(base.begin(), base.end(), parts.begin())) return std::nullopt;
    return target;
}

Result<std::string> read_entry(zip_file_t* zf) {
    std::string data;
    try {
        char buf[64 * 1024];
        for (;;) {
            const zip_int64_t n = zip_fread(zf, buf, sizeof buf);
            if (n < 0) return fail(zip_file_strerror(zf));
            if (n == 0) break;
            data.append(buf, static_cast<std::size_t>(n));
        }
    } catch (const std::bad_alloc&) {
        return fail(errno_text(ENOMEM));
    }
    return data;
}

Status write_file(const fs::path& path, std::string_view data) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) return fail(errno_text(errno));
    while (!data.empty()) {
        const ssize_t n = ::write(fd, data.data(), data.size());
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            const int code = errno;
            ::close(fd);
            return fail(errno_text(code));
        }
        data.remove_prefix(static_cast<std::size_t>(n));
    }
    if (::close(fd) != 0) return fail(errno_text(errno));
    return {};
}

Status create_folders(const fs::path& path) {
    std::error_code ec;
    fs::create_directories(path, ec);
    if (ec) return fail(os_error_text(ec));
    return {};
}

// One entry: true when a file was written.
Result<bool> extract_entry(zip_t* za, zip_uint64_t index, const fs::path& dest) {
    std::unique_ptr<zip_file_t, ZipFileClose> zf(zip_fopen_index(za, index, 0));
    if (!zf) return fail(zip_strerror(za));
    const char* raw = zip_get_name(za, index, ZIP_FL_ENC_STRICT);
    if (!raw) return fail(zip_strerror(za));
    const std::string name = raw;
    if (name == kManifestEntry) return false;
    const auto target = entry_target(dest, name);
    if (!target) return fail("非法 zip 条目：" + name);
    if (name.ends_with('/') || name.ends_with('\\')) {
        if (auto made = create_folders(*target); !made) return fail(made.error());
        return false;
    }
    if (auto made = create_folders(target->parent_path()); !made) return fail(made.error());
    auto data = read_entry(zf.get());
    if (!data) return fail(data.error());
    if (auto w = write_file(*target, *data); !w) return fail(w.error());
    return true;
}

}  // namespace

Result<std::uint64_t> extract_backup_zip(const fs::path& archive, const fs::path& dest) {
    if (auto made = create_folders(dest); !made) return fail(made.error());
    auto opened = open_zip(archive, ZIP_RDONLY);
    if (!opened) return fail(opened.error());
    const ZipHandle za = std::move(*opened);
    const zip_int64_t entries = zip_get_num_entries(za.get(), 0);
    std::uint64_t written = 0;
    for (zip_int64_t i = 0; i < entries; ++i) {
        auto file = extract_entry(za.get(), static_cast<zip_uint64_t>(i), dest);
        if (!file) return fail(file.error());
        if (*file) ++written;
    }
    return written;
}

Result<std::uint64_t> backup_restore(const std::string& file, const std::string& password, const std::string& dest) {
    const auto id = uuid_hex();
    if (!id) return fail(errno_text(errno));
    const RemoveOnExit temp{temp_folder() / ("tarvelin-restore-" + *id + ".zip")};
    if (auto opened = decrypt_archive(file, temp.path, password); !opened) return fail(opened.error());
    return extract_backup_zip(temp.path, dest);
}

}  // namespace tarvelin

#include "backup/zip_write.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>
#include <limits>
#include <memory>
#include <optional>
#include <system_error>
#include <vector>

#include <zip.h>

#include "backup/names.hpp"
#include "backup/zip_handle.hpp"
#include "util/os_error.hpp"

namespace tarvelin {
namespace {

constexpr std::uint64_t kEntryLimit = std::numeric_limits<std::uint32_t>::max();
constexpr zip_uint32_t kUnixRegularFile = 0100644u << 16;

// Every entry is dated 1980-01-01 00:00:00, the DOS epoch; the writer converts local time.
std::time_t dos_epoch() {
    std::tm tm{};
    tm.tm_year = 80;
    tm.tm_mday = 1;
    tm.tm_isdst = -1;
    return std::mktime(&tm);
}

// One source file, read while the archive is finished (the writer compresses in zip_close).
struct FileSource {
    std::string name;
    std::filesystem::path path;
    std::uint64_t size = 0;
    std::time_t mtime = 0;
    int fd = -1;
    std::uint64_t read = 0;
    zip_error_t error{};
    std::optional<std::string>* failure = nullptr;  // the first failure of any entry

    void fail(std::string text, int zip_code, int sys_code) {
        if (!*failure) *failure = std::move(text);
        zip_error_set(&error, zip_code, sys_code);
    }
    void close_file() {
        if (fd >= 0) ::close(fd);
        fd = -1;
    }
    std::string read_failure(int code) {
        return "读取 " + name + " 失败：" + os_error_text(std::error_code(code, std::generic_category()));
    }
};

zip_int64_t file_source(void* user, void* data, zip_uint64_t len, zip_source_cmd_t cmd) {
    auto& src = *static_cast<FileSource*>(user);
    switch (cmd) {
        case ZIP_SOURCE_OPEN:
            src.fd = ::open(src.path.c_str(), O_RDONLY | O_CLOEXEC);
            if (src.fd < 0) {
                const int code = errno;
                src.fail(src.read_failure(code), ZIP_ER_OPEN, code);
                return -1;
            }
            src.read = 0;
            return 0;
        case ZIP_SOURCE_READ: {
            ssize_t n;
            do {
                n = ::read(src.fd, data, len);
            } while (n < 0 && errno == EINTR);
            if (n < 0) {
                const int code = errno;
                src.fail(src.read_failure(code), ZIP_ER_READ, code);
                return -1;
            }
            src.read += static_cast<std::uint64_t>(n);
            if (src.read > kEntryLimit) {
                src.fail("zip 写入数据失败", ZIP_ER_INVAL, 0);
                return -1;
            }
            return n;
        }
        case ZIP_SOURCE_CLOSE:
            src.close_file();
            return 0;
        case ZIP_SOURCE_STAT: {
            auto* st = static_cast<zip_stat_t*>(data);
            zip_stat_init(st);
            st->size = src.size;
            st->mtime = src.mtime;
            st->valid |= ZIP_STAT_SIZE | ZIP_STAT_MTIME;
            return sizeof(zip_stat_t);
        }
        case ZIP_SOURCE_ERROR:
            return zip_error_to_data(&src.error, data, len);
        case ZIP_SOURCE_FREE:
            src.close_file();
            return 0;
        case ZIP_SOURCE_SUPPORTS:
            return zip_source_make_command_bitmap(ZIP_SOURCE_OPEN, ZIP_SOURCE_READ, ZIP_SOURCE_CLOSE,
                                                  ZIP_SOURCE_STAT, ZIP_SOURCE_ERROR, ZIP_SOURCE_FREE, -1);
        default:
            zip_error_set(&src.error, ZIP_ER_OPNOTSUPP, 0);
            return -1;
    }
}

// Adds an entry with the options every entry shares; false when the writer refuses it.
bool add_entry(zip_t* za, const std::string& name, zip_source_t* source, std::time_t mtime) {
    const zip_int64_t index = zip_file_add(za, name.c_str(), source, ZIP_FL_ENC_UTF_8);
    if (index < 0) {
        zip_source_free(source);
        return false;
    }
    const auto i = static_cast<zip_uint64_t>(index);
    return zip_set_file_compression(za, i, ZIP_CM_DEFLATE, 6) == 0 && zip_file_set_mtime(za, i, mtime, 0) == 0 &&
           zip_file_set_external_attributes(za, i, 0, ZIP_OPSYS_UNIX, kUnixRegularFile) == 0;
}

}  // namespace

Result<std::uint64_t> write_zip(const std::filesystem::path& archive, const Manifest& manifest,
                                const SourcePaths& sources) {
    const std::time_t mtime = dos_epoch();
    // Declared before the writer: its sources point into these until it is gone.
    std::optional<std::string> failure;
    std::vector<std::unique_ptr<FileSource>> files;
    const std::string manifest_text = manifest_to_json(manifest);

    auto opened = open_zip(archive, ZIP_CREATE | ZIP_EXCL);
    if (!opened) return fail(opened.error());
    ZipHandle za = std::move(*opened);

    std::uint64_t written = 0;
    for (const auto& [name, stat] : manifest.files) {
        if (stat.size > kEntryLimit) return fail("zip 写入数据失败");
        const auto path = sources.find(name);
        auto file = std::make_unique<FileSource>();
        file->name = name;
        file->path = path != sources.end() ? path->second : std::filesystem::path(name);
        file->size = stat.size;
        file->mtime = mtime;
        file->failure = &failure;
        zip_source_t* source = zip_source_function(za.get(), file_source, file.get());
        files.push_back(std::move(file));
        if (!source || !add_entry(za.get(), name, source, mtime)) return fail("zip 写入失败");
        ++written;
    }
    zip_source_t* listing = zip_source_buffer(za.get(), manifest_text.data(), manifest_text.size(), 0);
    if (!listing || !add_entry(za.get(), std::string(kManifestEntry), listing, mtime)) {
        return fail("zip 写入清单失败");
    }
    if (zip_close(za.get()) != 0) return fail(failure.value_or(zip_strerror(za.get())));
    za.release();
    return written;
}

}  // namespace tarvelin

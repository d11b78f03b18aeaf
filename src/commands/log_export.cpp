#include "commands/log_export.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "clock/format_ts.hpp"
#include "util/os_error.hpp"
#include "util/unique_fd.hpp"
#include "util/write_all.hpp"

namespace tarvelin {

namespace {

std::string replace_all(std::string text, std::string_view from, std::string_view to) {
    for (auto at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
        text.replace(at, from.size(), to);
    return text;
}

Error last_os_error() { return fail(os_error_text(errno)); }

Error not_a_file(const std::filesystem::path& path) { return fail("目标不是普通文件：" + path.string()); }

}  // namespace

std::string logs_csv(const std::vector<LogRow>& rows, const date::time_zone& zone) {
    std::string out = "时间,任务,结果,耗时(ms),重试,详情\n";
    for (const auto& row : rows) {
        out += format_ts(row.startedAt, zone);
        out += ',';
        out += replace_all(row.taskName, ",", " ");
        out += ',';
        out += row.result;
        out += ',';
        if (row.durationMs) out += std::to_string(*row.durationMs);
        out += ',';
        out += std::to_string(row.retryCount);
        out += ",\"";
        out += replace_all(replace_all(row.detail, "\"", "'"), "\n", " | ");
        out += "\"\n";
    }
    return out;
}

std::string logs_json(const std::vector<LogRow>& rows) { return log_rows_json(rows, true); }

Status write_file(const std::filesystem::path& path, std::string_view content) {
    // The chooser offers pipes and devices too: opening a pipe with no reader would block the
    // command for good, and a device may act on being opened. Only a regular file, or a new one,
    // is written; the type is asked again of the open file, which cannot change under it.
    struct stat info {};
    if (::stat(path.c_str(), &info) == 0 && !S_ISREG(info.st_mode)) return not_a_file(path);
    UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_NONBLOCK | O_CLOEXEC, 0666));
    if (!fd.valid()) return last_os_error();
    if (::fstat(fd.get(), &info) != 0) return last_os_error();
    if (!S_ISREG(info.st_mode)) return not_a_file(path);
    if (::ftruncate(fd.get(), 0) != 0) return last_os_error();
    if (const int code = write_all(fd.get(), content); code != 0) return fail(os_error_text(code));
    if (fd.close() != 0) return last_os_error();
    return {};
}

}  // namespace tarvelin

#include "commands/log_export.hpp"

#include <cerrno>
#include <fcntl.h>
#include <system_error>
#include <unistd.h>

#include "clock/format_ts.hpp"
#include "util/os_error.hpp"

namespace tarvelin {

namespace {

std::string replace_all(std::string text, std::string_view from, std::string_view to) {
    for (auto at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
        text.replace(at, from.size(), to);
    return text;
}

Error last_os_error() { return fail(os_error_text(std::error_code(errno, std::system_category()))); }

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
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (fd < 0) return last_os_error();
    while (!content.empty()) {
        const ssize_t written = ::write(fd, content.data(), content.size());
        if (written < 0) {
            if (errno == EINTR) continue;
            const Error error = last_os_error();
            ::close(fd);
            return error;
        }
        content.remove_prefix(static_cast<std::size_t>(written));
    }
    if (::close(fd) != 0) return last_os_error();
    return {};
}

}  // namespace tarvelin

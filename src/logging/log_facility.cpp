#include "logging/log_facility.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <string>
#include <system_error>
#include <tuple>
#include <utility>

#include "util/os_error.hpp"
#include "util/write_all.hpp"

namespace tarvelin {
namespace {

// O_CLOEXEC: the descriptor must not leak into the programs the tasks start.
Result<UniqueFd> open_append(const std::filesystem::path& path) {
    UniqueFd fd(::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666));
    if (!fd.valid()) return fail(os_error_text(std::error_code(errno, std::generic_category())));
    return fd;
}

// Appends the bytes whole or not at all: a write that stops part-way (a full disk) is cut off
// the file again, so that no torn line stays for the next lines to follow. 0, or the errno value
// of the failed write; the loss itself is reported by the caller.
int append_whole(int fd, std::string_view bytes) {
    const off_t began = ::lseek(fd, 0, SEEK_END);
    const int error = write_all(fd, bytes);
    if (error != 0 && began >= 0 && ::lseek(fd, 0, SEEK_END) > began) {
        // A file that cannot even be shortened keeps the piece: nothing more can be done.
        std::ignore = ::ftruncate(fd, began);
    }
    return error;
}

}  // namespace

Result<DailyLogFile> DailyLogFile::open(std::filesystem::path folder, std::int64_t utc_day) {
    auto file = open_append(folder / log_file_name(utc_day));
    if (!file) return fail(file.error());
    return DailyLogFile(std::move(folder), utc_day, std::move(*file));
}

void DailyLogFile::write(const QueuedLine& line) {
    if (line.utc_day > day_) {
        // The day moves on even when its file fails, so the failure is reported once a day.
        day_ = line.utc_day;
        auto next = open_append(folder_ / log_file_name(day_));
        if (next) {
            if (const int error = flush(); error != 0) earlier_error_ = error;
            file_ = std::move(*next);
        } else {
            std::fprintf(stderr, "Couldn't create writer for logs: %s\n", next.error().c_str());
        }
    }
    pending_ += line.text;
}

int DailyLogFile::flush() {
    if (failed_) {
        if (auto again = open_append(folder_ / log_file_name(day_))) file_ = std::move(*again);
    }
    const int error = append_whole(file_.get(), pending_);
    pending_.clear();
    failed_ = error != 0;
    return error != 0 ? error : std::exchange(earlier_error_, 0);
}

Result<std::unique_ptr<LogFacility>> LogFacility::open(const std::filesystem::path& folder, LogFilter filter,
                                                       LogClock clock) {
    const std::int64_t today = utc_day_of(clock());
    auto file = DailyLogFile::open(folder, today);
    if (!file) return fail(file.error());
    std::unique_ptr<LogFacility> facility(new LogFacility(std::move(filter), std::move(clock)));
    try {
        facility->writer_ = std::thread(&LogFacility::run, facility.get(), std::move(*file));
    } catch (const std::system_error& e) {
        return fail(e.what());
    }
    return facility;
}

LogFacility::~LogFacility() {
    queue_.close();
    if (writer_.joinable()) writer_.join();
}

void LogFacility::run(DailyLogFile file) {
    for (;;) {
        auto batch = queue_.take_all();
        if (batch.empty()) return;
        write_batch(file, batch);
        queue_.mark_written(batch.size());
    }
}

void LogFacility::write_batch(DailyLogFile& file, const std::vector<QueuedLine>& batch) {
    if (lost_ > 0) {
        const LogTime now = clock_();
        file.write({utc_day_of(now), format_log_line(now, LogLevel::Warn, "tarvelin_lib",
                                                     "此前 " + std::to_string(lost_) + " 行日志未能写入：" +
                                                         os_error_text(lost_error_))});
    }
    for (const auto& line : batch) file.write(line);
    const int error = file.flush();
    if (error == 0) {
        lost_ = 0;
        return;
    }
    if (lost_ == 0) {
        std::fprintf(stderr, "Tarvelin: 日志写入失败：%s；恢复之前的日志将丢失\n", os_error_text(error).c_str());
        lost_error_ = error;
    }
    lost_ += batch.size();
}

void LogFacility::log(LogLevel level, std::string_view target, std::string_view message) {
    if (!filter_.allows(target, level)) return;
    const LogTime now = clock_();
    queue_.push(QueuedLine{utc_day_of(now), format_log_line(now, level, target, message)});
}

void LogFacility::flush() { queue_.wait_written(); }

}  // namespace tarvelin

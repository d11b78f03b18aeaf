#include "logging/log_facility.hpp"

#include <cerrno>
#include <string>
#include <system_error>

#include "util/os_error.hpp"

namespace tarvelin {
namespace {

// "e": the descriptor must not leak into the programs the tasks start.
Result<std::FILE*> open_append(const std::filesystem::path& path) {
    std::FILE* file = std::fopen(path.c_str(), "ae");
    if (!file) return fail(os_error_text(std::error_code(errno, std::generic_category())));
    return file;
}

}  // namespace

Result<DailyLogFile> DailyLogFile::open(std::filesystem::path folder, std::int64_t utc_day) {
    auto file = open_append(folder / log_file_name(utc_day));
    if (!file) return fail(file.error());
    return DailyLogFile(std::move(folder), utc_day, *file);
}

void DailyLogFile::write(const QueuedLine& line) {
    if (line.utc_day > day_) {
        // The day moves on even when its file fails, so the failure is reported once a day.
        day_ = line.utc_day;
        auto next = open_append(folder_ / log_file_name(day_));
        if (next) {
            file_.reset(*next);
        } else {
            std::fprintf(stderr, "Couldn't create writer for logs: %s\n", next.error().c_str());
        }
    }
    std::fwrite(line.text.data(), 1, line.text.size(), file_.get());
}

void DailyLogFile::flush() { std::fflush(file_.get()); }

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
        for (const auto& line : batch) file.write(line);
        file.flush();
        queue_.mark_written(batch.size());
    }
}

void LogFacility::log(LogLevel level, std::string_view target, std::string_view message) {
    if (!filter_.allows(target, level)) return;
    const LogTime now = clock_();
    queue_.push(QueuedLine{utc_day_of(now), format_log_line(now, level, target, message)});
}

void LogFacility::flush() { queue_.wait_written(); }

}  // namespace tarvelin

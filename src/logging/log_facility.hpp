#pragma once
// The log facility: filters a line, stamps and formats it at once on the calling thread and
// queues it for the one writer thread, which appends it to the daily file of its UTC date.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>
#include <filesystem>
#include <functional>
#include <memory>
#include <string_view>
#include <thread>

#include "logging/log_filter.hpp"
#include "logging/log_format.hpp"
#include "logging/log_queue.hpp"
#include "logging/logging.hpp"
#include "util/result.hpp"
#include "util/unique_fd.hpp"

namespace tarvelin {

using LogClock = std::function<LogTime()>;

// The file of the current UTC day; moves to a later day's file when a line of that day comes.
class DailyLogFile {
public:
    // Opens (appending, creating) the file of the day in the existing folder.
    static Result<DailyLogFile> open(std::filesystem::path folder, std::int64_t utc_day);
    // Queues the line for the next flush. When the later day's file cannot be opened, the line
    // goes to the current file and the failure is reported on the standard error output.
    void write(const QueuedLine& line);
    // Writes the queued lines; 0, or the errno value when they could not all be written (they are
    // dropped). After a failure the file is opened again before the next write, so a file that
    // was replaced meanwhile is written anew.
    int flush();

private:
    DailyLogFile(std::filesystem::path folder, std::int64_t day, UniqueFd file)
        : folder_(std::move(folder)), day_(day), file_(std::move(file)) {}
    std::filesystem::path folder_;
    std::int64_t day_;
    UniqueFd file_;
    std::string pending_;
    bool failed_ = false;
    int earlier_error_ = 0;  // of the previous day's last lines, answered by the next flush
};

class LogFacility {
public:
    static constexpr std::size_t kQueueCapacity = 128000;

    // Opens today's file in the existing folder and starts the writer thread.
    static Result<std::unique_ptr<LogFacility>> open(const std::filesystem::path& folder, LogFilter filter,
                                                     LogClock clock);
    // Drains the queue and stops the writer.
    ~LogFacility();
    LogFacility(const LogFacility&) = delete;
    LogFacility& operator=(const LogFacility&) = delete;

    // Never waits for the file; a line is dropped when the filter excludes it or the queue is full.
    void log(LogLevel level, std::string_view target, std::string_view message);
    // Waits until every line queued before the call is in the file.
    void flush();

private:
    LogFacility(LogFilter filter, LogClock clock) : filter_(std::move(filter)), clock_(std::move(clock)) {}
    void run(DailyLogFile file);
    // Writes one batch. Lines that cannot be written (a full disk) are counted; the first such
    // failure is reported once on the standard error output, and when writing works again a
    // warning line in the log tells how many were lost and why.
    void write_batch(DailyLogFile& file, const std::vector<QueuedLine>& batch);

    LogFilter filter_;
    LogClock clock_;
    LogQueue queue_{kQueueCapacity};
    std::thread writer_;
    std::size_t lost_ = 0;  // writer thread only
    int lost_error_ = 0;
};

}  // namespace tarvelin

#pragma once
// The program's log lines: a level, a target (a module path under "tarvelin_lib") and a message.
#include <filesystem>
#include <memory>
#include <string_view>

#include "util/result.hpp"

namespace tarvelin {

enum class LogLevel { Info, Warn };

// Hands one line to the installed log facility; without one, or when the filter excludes the
// line, it is dropped. Never blocks on the file and never fails.
void log_line(LogLevel level, std::string_view target, std::string_view message);

inline void log_info(std::string_view target, std::string_view message) {
    log_line(LogLevel::Info, target, message);
}
inline void log_warn(std::string_view target, std::string_view message) {
    log_line(LogLevel::Warn, target, message);
}

class LogFacility;

// The process's log lines go to the facility while this handle lives; one sink at a time. Its
// end uninstalls the facility, then drains it once no line is on its way in.
class LogSink {
public:
    // Fails when another sink is installed.
    static Result<LogSink> install(std::shared_ptr<LogFacility> facility);
    LogSink(LogSink&& other) noexcept = default;
    LogSink& operator=(LogSink&& other) = delete;
    LogSink(const LogSink&) = delete;
    LogSink& operator=(const LogSink&) = delete;
    ~LogSink();

    // Waits until every line logged before the call is in the file.
    void flush() const;

private:
    explicit LogSink(std::shared_ptr<LogFacility> facility) : facility_(std::move(facility)) {}
    std::shared_ptr<LogFacility> facility_;
};

// Installs the facility writing to "logs" in the data folder, filtered by the directives of the
// environment variable SPDLOG_LEVEL ("info" when absent or invalid). Fails with the system's
// error when the folder cannot be created or the day's file cannot be opened (a full disk), or
// when the writer cannot start; a second sink while the first lives stops the process.
Result<LogSink> init_logging(const std::filesystem::path& data_dir);

}  // namespace tarvelin

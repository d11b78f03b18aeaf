#pragma once
// The program's log lines: a level, a target (a module path under "tarvelin_lib") and a message.
#include <string_view>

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

}  // namespace tarvelin

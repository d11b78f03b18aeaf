#pragma once
// The level filter of the log facility: comma-separated directives, each a level name or a
// target and a level joined by "=" (for example "warn,tarvelin_lib::scheduler=info").
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "logging/logging.hpp"

namespace tarvelin {

// The environment variable that holds the directives.
inline constexpr const char* kLogFilterVariable = "SPDLOG_LEVEL";

// Most verbose level a directive lets through; Off lets nothing through.
enum class LogVerbosity { Off, Error, Warn, Info, Debug, Trace };

struct LogDirective {
    std::string target;  // empty: every target
    LogVerbosity level;
};

struct LogFilter {
    std::vector<LogDirective> directives;

    // The directive with the longest matching target decides (a later one wins a tie); a target
    // matches itself and the module paths below it. No matching directive: the line is dropped.
    bool allows(std::string_view target, LogLevel level) const;
};

// None when any directive is invalid.
std::optional<LogFilter> parse_log_filter(std::string_view spec);

// The filter of the variable's value; "info" when it is absent, not UTF-8, invalid or empty.
LogFilter log_filter_from_env(const char* value);

}  // namespace tarvelin

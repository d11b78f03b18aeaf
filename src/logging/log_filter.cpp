/*
 * Turns directive text into a LogFilter and judges each log line by it. Each comma-separated item
 * is either a bare level, which gets the empty target, or a target checked by is_target, then "=",
 * then a level. One bad item rejects the whole text. allows then lets the most specific matching
 * directive decide.
 */
#include "logging/log_filter.hpp"

#include <algorithm>
#include <array>
#include <utility>

#include "util/utf8.hpp"

namespace tarvelin {
namespace {

constexpr std::array<std::pair<std::string_view, LogVerbosity>, 6> kLevels{{
    {"off", LogVerbosity::Off},
    {"error", LogVerbosity::Error},
    {"warn", LogVerbosity::Warn},
    {"info", LogVerbosity::Info},
    {"debug", LogVerbosity::Debug},
    {"trace", LogVerbosity::Trace},
}};

bool equals_ignoring_case(std::string_view a, std::string_view b) {
    return std::equal(a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) {
        const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
        return lower(x) == lower(y);
    });
}

// Items are trimmed, but the level after "=" is not, so "a= warn" fails because " warn" matches no
// name.
std::optional<LogVerbosity> parse_level(std::string_view name) {
    for (const auto& [text, level] : kLevels) {
        if (equals_ignoring_case(name, text)) return level;
    }
    return std::nullopt;
}

std::string_view trim_blanks(std::string_view s) {
    const auto first = s.find_first_not_of(" \t");
    if (first == std::string_view::npos) return {};
    return s.substr(first, s.find_last_not_of(" \t") - first + 1);
}

// A module path: one or more names joined by "::", each of letters, digits, '_' or '-'.
bool is_target(std::string_view target) {
    // Checks every part between "::" marks: "a::b" passes, while "a::" leaves an empty last part
    // and "a:::b" leaves ":b", so both fail.
    if (target.empty()) return false;
    std::size_t start = 0;
    for (;;) {
        const auto end = target.find("::", start);
        const auto part = target.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
        const bool ok = !part.empty() && std::all_of(part.begin(), part.end(), [](char c) {
            return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
                   c == '-';
        });
        if (!ok) return false;
        if (end == std::string_view::npos) return true;
        start = end + 2;
    }
}

// Splits at the first "=" only; "=info" fails because is_target rejects the empty target, so the
// empty target comes only from a bare level.
std::optional<LogDirective> parse_directive(std::string_view item) {
    const auto eq = item.find('=');
    if (eq == std::string_view::npos) {
        const auto level = parse_level(item);
        if (!level) return std::nullopt;
        return LogDirective{"", *level};
    }
    const auto target = item.substr(0, eq);
    const auto level = parse_level(item.substr(eq + 1));
    if (!level || !is_target(target)) return std::nullopt;
    return LogDirective{std::string(target), *level};
}

bool target_matches(std::string_view directive, std::string_view target) {
    if (directive.empty()) return true;
    if (!target.starts_with(directive)) return false;
    // Matches whole segments only: "tarvelin_lib::sched" does not cover "tarvelin_lib::scheduler",
    // because the rest "uler" does not start with "::".
    return target.size() == directive.size() || target.substr(directive.size()).starts_with("::");
}

LogVerbosity verbosity_of(LogLevel level) {
    return level == LogLevel::Warn ? LogVerbosity::Warn : LogVerbosity::Info;
}

}  // namespace

bool LogFilter::allows(std::string_view target, LogLevel level) const {
    const LogDirective* best = nullptr;
    for (const auto& d : directives) {
        // With >=, a later directive of equal length replaces an earlier one; the empty target has
        // length 0 and so loses to any longer match.
        if (target_matches(d.target, target) && (!best || d.target.size() >= best->target.size())) best = &d;
    }
    // LogVerbosity orders Off < Error < Warn < Info. Under "info,tarvelin_lib::scheduler=warn" an
    // Info line from the scheduler is dropped and its Warn line passes; an "off" directive drops
    // both.
    return best && verbosity_of(level) <= best->level;
}

std::optional<LogFilter> parse_log_filter(std::string_view spec) {
    LogFilter filter;
    std::size_t start = 0;
    // The <= lets the text after the last comma be read; an empty item, as in "info,,warn", is
    // skipped.
    while (start <= spec.size()) {
        const auto end = std::min(spec.find(',', start), spec.size());
        const auto item = trim_blanks(spec.substr(start, end - start));
        if (!item.empty()) {
            auto directive = parse_directive(item);
            if (!directive) return std::nullopt;
            filter.directives.push_back(std::move(*directive));
        }
        start = end + 1;
    }
    return filter;
}

LogFilter log_filter_from_env(const char* value) {
    // A value without any directive counts as invalid too, rather than silencing everything.
    if (value && !find_utf8_fault(value)) {
        if (auto filter = parse_log_filter(value); filter && !filter->directives.empty()) return std::move(*filter);
    }
    // The fallback is one directive with the empty target at Info, which lets Info and Warn lines
    // from every target through.
    return LogFilter{{{"", LogVerbosity::Info}}};
}

}  // namespace tarvelin

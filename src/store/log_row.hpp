#pragma once
// One run record as the record queries hand it out, and its JSON form for the page.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace tarvelin {

struct LogRow {
    std::int64_t id = 0;
    std::string taskId;
    std::string taskName;
    std::int64_t startedAt = 0;
    std::optional<std::int64_t> finishedAt;
    std::optional<std::int64_t> durationMs;
    std::string result;
    std::string detail;
    std::uint32_t retryCount = 0;
    bool operator==(const LogRow&) const = default;
};

// The records as one JSON array of objects with the nine keys in table order, absent times null:
// compact, or indented two blanks a level; the text a dump of the same values gives. The store
// reads well-formed UTF-8 only, so strings are written as they are.
std::string log_rows_json(const std::vector<LogRow>& rows, bool indented);

}  // namespace tarvelin

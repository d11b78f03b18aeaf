#pragma once
// One run record as the record queries hand it out, and its JSON form for the page.
#include <cstdint>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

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

// The nine keys in table order; absent times are null.
nlohmann::ordered_json log_row_to_json(const LogRow& row);

}  // namespace tarvelin

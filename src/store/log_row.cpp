#include "store/log_row.hpp"

namespace tarvelin {
namespace {

nlohmann::ordered_json optional_value(const std::optional<std::int64_t>& value) {
    return value ? nlohmann::ordered_json(*value) : nlohmann::ordered_json(nullptr);
}

}  // namespace

nlohmann::ordered_json log_row_to_json(const LogRow& row) {
    nlohmann::ordered_json out = nlohmann::ordered_json::object();
    out["id"] = row.id;
    out["taskId"] = row.taskId;
    out["taskName"] = row.taskName;
    out["startedAt"] = row.startedAt;
    out["finishedAt"] = optional_value(row.finishedAt);
    out["durationMs"] = optional_value(row.durationMs);
    out["result"] = row.result;
    out["detail"] = row.detail;
    out["retryCount"] = row.retryCount;
    return out;
}

}  // namespace tarvelin

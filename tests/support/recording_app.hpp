#pragma once
// An application handle that records every service call and answers what the test says.
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "shell/app_handle.hpp"

namespace tarvelin::testing {

class RecordingApp final : public AppHandle {
public:
    struct Call {
        std::string service;  // "emit", "notify", "open" or "reveal"
        std::string first;    // event, title, target or item
        std::string second;   // body of a notification
        bool operator==(const Call&) const = default;
    };

    // From now on every service but emit fails with `text`.
    void fail_with(std::string text);
    std::vector<Call> calls() const;

    Status emit(std::string_view event) override;
    Status notify(const std::string& title, const std::string& body) override;
    Status open(const std::string& target) override;
    Status reveal(const std::filesystem::path& item) override;

private:
    Status record(Call call, bool may_fail);

    mutable std::mutex mutex_;
    std::vector<Call> calls_;
    std::optional<std::string> failure_;
};

}  // namespace tarvelin::testing

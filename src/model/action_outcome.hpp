#pragma once
// What every action executor hands back: a detail text for people and a success flag.
#include <string>

namespace tarvelin {

struct ActionOutcome {
    std::string detail;
    bool ok = false;
    bool operator==(const ActionOutcome&) const = default;
};

// An executor's detail when its blocking job ended without an outcome.
inline constexpr const char* kLostJobText = "执行线程异常";

}  // namespace tarvelin

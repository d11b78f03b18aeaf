#pragma once
// A scheduled-task tool for tests: it keeps its units in a folder of the test's own and tells
// no service manager about them.
#include <filesystem>
#include <string>
#include <vector>

#include "platform/scheduled_tasks.hpp"

namespace tarvelin::testing {

inline SchtasksTool folder_schtasks(std::filesystem::path units) {
    return [units = std::move(units)](const std::vector<std::string>& args) {
        return run_schtasks(TaskScheduler{units, [](const auto&) {}}, args);
    };
}

}  // namespace tarvelin::testing

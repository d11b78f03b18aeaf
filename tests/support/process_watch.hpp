#pragma once
// Waiting, within a bound, for a process that a test expects to end.
#include <chrono>
#include <cstdint>
#include <fstream>
#include <string>
#include <thread>

namespace tarvelin::testing {

// True once the process is gone or is a zombie waiting for its parent; false after 10 s.
inline bool process_ended(std::uint32_t pid) {
    for (int i = 0; i < 1000; ++i) {
        std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
        std::string text;
        std::getline(stat, text);
        const auto close = text.rfind(')');
        if (text.empty() || (close != std::string::npos && text.substr(close + 2, 1) == "Z")) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
}

}  // namespace tarvelin::testing

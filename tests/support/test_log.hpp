#pragma once
// The process's log lines during one test: the program's log file in the test's own folder,
// installed while the fixture lives.
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "logging/logging.hpp"
#include "support/temp_dir.hpp"

namespace tarvelin::testing {

class TestLog {
public:
    TestLog() : sink_(init_logging(dir_.path())) {}

    bool installed() const { return sink_.ok(); }
    const std::string& error() const { return sink_.error(); }

    // Every line logged so far, of every daily file.
    std::string lines() const {
        if (!sink_) return {};
        sink_->flush();
        std::string text;
        for (const auto& file : std::filesystem::directory_iterator(dir_ / "logs")) {
            std::ifstream in(file.path());
            text.append(std::istreambuf_iterator<char>(in), {});
        }
        return text;
    }

private:
    TempDir dir_;
    Result<LogSink> sink_;
};

}  // namespace tarvelin::testing

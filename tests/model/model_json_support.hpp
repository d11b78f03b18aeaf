#pragma once
// Reads a record and answers with what came of it: the compact text written back, or
// "ERR:" and the fault text. Tables of cases compare against that one string.
#include <string>

#include <nlohmann/json.hpp>

#include "model/task_json.hpp"

namespace tarvelin::testing {

struct Case {
    std::string input;
    std::string expected;  // the record written back, or "ERR:" and the fault
};

template <class T, class Write>
std::string outcome(const Result<T>& read, Write write) {
    return read.ok() ? write(read.value()) : "ERR:" + read.error();
}

inline std::string task_text_outcome(std::string_view text) { return outcome(task_from_json(text), task_serialize); }

inline std::string task_value_outcome(std::string_view text) {
    return outcome(task_from_value(nlohmann::json::parse(text)), task_serialize);
}

// The head of a valid stored task; cases append their members and the closing brace.
inline const std::string kTaskHead =
    R"({"id":"a","name":"n","enabled":true,"trigger":{"kind":"daily","time":"09:00"},"action":{"kind":"open","target":"x"})";

inline const std::string kTaskHeadWritten =
    R"({"id":"a","name":"n","enabled":true,"trigger":{"kind":"daily","time":"09:00"},"action":{"kind":"open","target":"x"},)";

}  // namespace tarvelin::testing

#pragma once
// Readers of the tagged records (`Trigger`, `ConditionSpec`, `Action`) for each source, and
// their compact writers, used by the task reader and writer.
#include <string>

#include "model/action.hpp"
#include "model/json_text_reader.hpp"
#include "model/json_value_reader.hpp"
#include "model/trigger.hpp"
#include "util/result.hpp"

namespace tarvelin::json {

bool read_trigger(TextDe& src, Trigger& out);
bool read_trigger(JsonDe& src, Trigger& out);
bool read_condition(JsonDe& src, ConditionSpec& out);
bool read_action(TextDe& src, Action& out);
bool read_action(JsonDe& src, Action& out);

void write_trigger(std::string& out, const Trigger& trigger);

// A whole stored text as one record: white space around it, nothing else; every fault placed.
template <class Record, class Read>
Result<Record> read_whole_text(std::string_view text, Read read) {
    TextDe src(text);
    Record record{};
    if (read(src, record) && src.end()) return record;
    src.place();
    return fail(src.fault_text());
}

template <class Record, class Read>
Result<Record> read_whole_value(const nlohmann::json& value, Read read) {
    std::string fault;
    JsonDe src(JsonCursor(value), fault);
    Record record{};
    if (read(src, record)) return record;
    return fail(fault);
}
void write_action(std::string& out, const Action& action);

}  // namespace tarvelin::json

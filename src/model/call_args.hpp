#pragma once
// The text of one call from the page, {"cmd": name, "args": value}, read into the parsed value
// that the command frame hands to the model's value readers.
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "util/result.hpp"

namespace tarvelin {

struct PageCall {
    std::string cmd;
    nlohmann::json args;  // an empty object when the call names none
};

// Read by the model's reading rules: every number keeps its kind (-0 stays a floating-point
// number, which an integer field refuses), the arguments nest at most 128 levels (counted
// from the argument value), and a fault is the reader's text with its place. Text of another
// shape is "invalid call".
Result<PageCall> parse_call_args(std::string_view text);

}  // namespace tarvelin

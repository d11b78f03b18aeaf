/*
 * Checks parse_call_args, which reads a call made of a cmd string and an args value, and
 * condition_from_arg, which reads one argument as a condition. Numbers inside args keep the kind
 * they were parsed as. Nesting is capped, repeated keys keep the last value, and other top-level
 * shapes give a fixed message.
 */
#include "model/call_args.hpp"

#include <cmath>
#include <string>

#include <gtest/gtest.h>

#include "model/task_json.hpp"

namespace tarvelin {
namespace {

// Builds a call whose args is levels opening brackets then as many closing ones; 2 gives
// {"cmd":"c","args":[[]]}.
std::string nested_args(int levels) {
    return R"({"cmd":"c","args":)" + std::string(levels, '[') + std::string(levels, ']') + "}";
}

TEST(CallArgs, NumbersKeepTheirKindAndMinusZeroIsFloatingPoint) {
    // -0 is parsed as a float with its sign kept, 2^64-1 stays unsigned, INT64_MIN fits a signed
    // integer, and 2^64 fits no integer type, so it becomes a float.
    const auto call = parse_call_args(
        R"({"cmd":"condition_test","args":{"z":-0,"u":18446744073709551615,"i":-9223372036854775808,"f":1.5,)"
        R"("big":18446744073709551616,"condition":{"ctype":"disk","drive":"C:","above":-0}}})");
    ASSERT_TRUE(call.ok()) << call.error();
    EXPECT_EQ(call->cmd, "condition_test");
    const auto& args = call->args;
    EXPECT_TRUE(args["z"].is_number_float());
    EXPECT_TRUE(std::signbit(args["z"].get<double>()));
    EXPECT_TRUE(args["u"].is_number_unsigned());
    EXPECT_EQ(args["i"].get<std::int64_t>(), INT64_MIN);
    EXPECT_TRUE(args["f"].is_number_float());
    EXPECT_TRUE(args["big"].is_number_float());
    // above is the float -0, not an integer, so the condition reader refuses it as a u8.
    const auto condition = condition_from_arg(args["condition"]);
    ASSERT_FALSE(condition.ok());
    EXPECT_EQ(condition.error(), "invalid type: floating point `-0`, expected u8");
}

// The recursion column stays 147 however deep the input goes, since reading stops at the first
// bracket past the limit: 18 characters of prefix plus 129 brackets. A non-string cmd or a
// top-level array gives the bare message invalid call, with no place.
TEST(CallArgs, ArgumentsNestAtMost128LevelsAndOtherShapesAreRefused) {
    const struct {
        std::string text;
        std::string error;  // empty: read
    } cases[] = {
        {nested_args(128), ""},
        {nested_args(129), "recursion limit exceeded at line 1 column 147"},
        {nested_args(200000), "recursion limit exceeded at line 1 column 147"},
        {R"({"cmd":"c"})", ""},
        {R"({"cmd":"c","args":{"a":1,"a":2}})", ""},
        {R"({"cmd":"c","args":{}} x)", "trailing characters at line 1 column 23"},
        {R"({"cmd":"c","args":{)", "EOF while parsing an object at line 1 column 19"},
        {R"({"cmd":1})", "invalid call"},
        {R"(["c"])", "invalid call"},
        {"", "EOF while parsing a value at line 1 column 0"},
    };
    for (const auto& c : cases) {
        const auto call = parse_call_args(c.text);
        // An empty expected error means the call must read.
        EXPECT_EQ(call.ok() ? "" : call.error(), c.error) << c.text.substr(0, 40);
    }
    // A missing args is stored as an empty object, not null.
    EXPECT_EQ(parse_call_args(R"({"cmd":"c"})")->args, nlohmann::json::object());
    // With a repeated key the last value wins.
    EXPECT_EQ(parse_call_args(R"({"cmd":"c","args":{"a":1,"a":2}})")->args, (nlohmann::json{{"a", 2}}));
}

}  // namespace
}  // namespace tarvelin

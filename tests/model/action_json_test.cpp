/*
 * Checks how an Action is read from a parsed JSON value and written back, and how action_from_json
 * reads stored text. action_outcome parses the text with nlohmann, passes the value to
 * action_deserialize and, through the shared outcome helper, yields either the compact written
 * form or ERR: followed by the fault message. The table fixes the defaults filled in on read, the
 * array form of each variant and the exact wording of each rejection, so any change to field
 * names, order or messages fails here.
 */
#include <gtest/gtest.h>

#include "model/model_json_support.hpp"

namespace tarvelin {
namespace {

using testing::Case;

std::string action_outcome(std::string_view text) {
    // nlohmann::json::parse throws on malformed text, so every input in the table must be valid
    // JSON; only faults of shape and type come back as ERR.
    return testing::outcome(action_deserialize(nlohmann::json::parse(text)), action_serialize);
}

// On read, missing optional members take their defaults and are all written out, in a fixed order
// that puts kind first. Unknown members such as delaySec are skipped, which is why delay_sec is
// written as 0 and not 60. A shell given as a one-key map reads as that unit variant. In the array
// form the kind comes first and the fields follow in declared order.
TEST(ActionJson, ReadsWithDefaultsAndWritesEveryField) {
    // Error rows: variant names are case-sensitive, null is refused where a boolean is expected,
    // and keep is a u32, so -1, 4294967296 and 2.5 all fail. An array form needs exactly the field
    // count named in the message, a count that leaves out the kind; trailing optional fields such
    // as hide_window may still be left off.
    const Case cases[] = {
        {R"({"kind":"program","path":"p"})",
         R"({"kind":"program","path":"p","args":"","workdir":"","timeout_sec":0,"hide_window":true})"},
        {R"({"path":"","kind":"program"})",
         R"({"kind":"program","path":"","args":"","workdir":"","timeout_sec":0,"hide_window":true})"},
        {R"({"kind":"power","op":"sleep","delaySec":60})", R"({"kind":"power","op":"sleep","delay_sec":0,"force":false})"},
        {R"({"kind":"backup","src":"s","dest":"d","mode":"full","keep":0})",
         R"({"kind":"backup","src":"s","dest":"d","mode":"full","keep":0,"compress":true,"password":""})"},
        {R"({"kind":"script","shell":{"ps1":{}},"content":"x"})", R"({"kind":"script","shell":"ps1","content":"x","timeout_sec":0})"},
        {R"({"kind":"notify","title":"t","message":"m"})", R"({"kind":"notify","title":"t","message":"m"})"},
        {R"({"kind":"open","target":""})", R"({"kind":"open","target":""})"},
        {R"(["backup","s","d","incremental",2])",
         R"({"kind":"backup","src":"s","dest":"d","mode":"incremental","keep":2,"compress":true,"password":""})"},

        {R"({"kind":"program","path":"p","hide_window":null})", "ERR:invalid type: null, expected a boolean"},
        {R"({"kind":"Program","path":"p"})",
         "ERR:unknown variant `Program`, expected one of `program`, `script`, `power`, `notify`, `open`, `backup`"},
        {R"({"kind":2})", "ERR:invalid type: integer `2`, expected variant identifier"},
        {R"({"kind":"backup","src":"s","dest":"d","mode":"full"})", "ERR:missing field `keep`"},
        {R"({"kind":"backup","dest":"d","mode":"full"})", "ERR:missing field `src`"},
        {R"({"kind":"backup","src":"s","dest":"d","mode":"full","keep":-1})", "ERR:invalid value: integer `-1`, expected u32"},
        {R"({"kind":"backup","src":"s","dest":"d","mode":"full","keep":4294967296})",
         "ERR:invalid value: integer `4294967296`, expected u32"},
        {R"({"kind":"backup","src":"s","dest":"d","mode":"full","keep":2.5})",
         "ERR:invalid type: floating point `2.5`, expected u32"},
        {R"({"kind":"script","shell":"cmd","content":""})", "ERR:unknown variant `cmd`, expected `bat` or `ps1`"},
        {R"({"kind":"power","op":"hibernate"})",
         "ERR:unknown variant `hibernate`, expected one of `shutdown`, `reboot`, `logoff`, `sleep`"},
        {R"({"kind":"backup","src":"s","dest":"d","mode":"Full","keep":1})",
         "ERR:unknown variant `Full`, expected `full` or `incremental`"},
        {R"({"kind":"power","op":{"reboot":1}})", "ERR:invalid type: integer `1`, expected unit"},
        {R"({"kind":"power","op":5})", "ERR:invalid type: integer `5`, expected string or map"},
        {R"({"kind":"notify","title":"t"})", "ERR:missing field `message`"},
        {R"(["program"])", "ERR:invalid length 0, expected struct variant Action::Program with 5 elements"},
        {R"(["program","p","a","w",1,false,9])", "ERR:invalid length 6, expected 5 elements in sequence"},
        {R"(["backup","s","d","full",2,true,"x",9])", "ERR:invalid length 7, expected 6 elements in sequence"},
        {R"(["open"])", "ERR:invalid length 0, expected struct variant Action::Open with 1 element"},
        {"{}", "ERR:missing field `kind`"},
        {"7", "ERR:invalid type: integer `7`, expected internally tagged enum Action"},
    };
    // Each input is echoed on failure so the failing row can be found in the table.
    for (const auto& c : cases) EXPECT_EQ(action_outcome(c.input), c.expected) << c.input;
}

TEST(ActionJson, StoredTextPlacesFaultsAtTheObjectEnd) {
    // keep appears twice. Reading stored text reports the fault with a place, column 70, which is
    // the object's closing brace and not the second keep.
    const auto read = action_from_json(R"({"kind":"backup","src":"s","dest":"d","mode":"full","keep":1,"keep":2})");
    ASSERT_FALSE(read.ok());
    EXPECT_EQ(read.error(), "duplicate field `keep` at line 1 column 70");
    // Members may come in any order, kind included; the write-back puts kind first and adds the
    // default delay_sec of 0.
    const auto ok = action_from_json(R"({"force":true,"op":"logoff","kind":"power"})");
    ASSERT_TRUE(ok.ok()) << ok.error();
    EXPECT_EQ(action_serialize(*ok), R"({"kind":"power","op":"logoff","delay_sec":0,"force":true})");
}

}  // namespace
}  // namespace tarvelin

/*
 * Parses one page call into a PageCall. read_value walks the scanner's tokens recursively into an
 * nlohmann::json tree and keeps each number's unsigned, signed or floating kind. parse_call_args
 * requires that value to end the text. It then checks that the value is an object with a string
 * "cmd" and takes "args" when present.
 */
#include "model/call_args.hpp"

#include "model/json_scanner.hpp"

namespace tarvelin {
namespace {

// Builds the value at the scanner's place. The scanner's nesting limit bounds the recursion.
bool read_value(json::Scanner& scan, nlohmann::json& out) {
    const int c = scan.skip_ws();
    // A negative character means the text ended.
    if (c < 0) return scan.fail_peek(json::kEofValue);
    if (c != '[' && c != '{') {
        json::Token t;
        if (!scan.parse_scalar(c, t)) return false;
        switch (t.kind) {
        case json::Token::Kind::Null: out = nullptr; break;
        case json::Token::Kind::Bool: out = t.boolean; break;
        case json::Token::Kind::String: out = std::move(t.text); break;
        default:
            if (t.number.kind == json::Number::Kind::Unsigned) {
                out = t.number.u;
            } else if (t.number.kind == json::Number::Kind::Signed) {
                out = t.number.i;
            } else {
                out = t.number.f;
            }
        }
        return true;
    }
    // enter counts the nesting level before the bracket is eaten, and it fails past the limit.
    if (!scan.enter()) return false;
    scan.eat();
    bool ok = true;
    bool first = true;
    if (c == '[') {
        out = nlohmann::json::array();
        for (int step; ok && (step = scan.has_next_element(first)) != 0;) {
            nlohmann::json item;
            ok = step > 0 && read_value(scan, item);
            if (ok) out.push_back(std::move(item));
        }
        // leave runs on failure too, so the scanner's depth count stays balanced.
        scan.leave();
        return scan.end_seq(ok);
    }
    out = nlohmann::json::object();
    std::string key;
    for (int step; ok && (step = scan.next_map_key(first, key)) != 0;) {
        nlohmann::json value;
        ok = step > 0 && scan.parse_colon() && read_value(scan, value);
        // A repeated key overwrites the earlier value, so the last one wins.
        if (ok) out[key] = std::move(value);
    }
    scan.leave();
    return scan.end_map(ok);
}

}  // namespace

Result<PageCall> parse_call_args(std::string_view text) {
    // One level more for the call object around the arguments.
    json::Scanner scan(text, 0, json::kMaxDepth + 1);
    nlohmann::json call;
    if (!read_value(scan, call) || !scan.end()) {
        // place fixes the fault's position before its text is taken.
        scan.place();
        return fail(scan.fault_text());
    }
    const auto cmd = call.find("cmd");
    // For example, "[1]" or {"cmd":5} parses but fails here as "invalid call".
    if (!call.is_object() || cmd == call.end() || !cmd->is_string()) return fail("invalid call");
    PageCall out{std::move(cmd->get_ref<std::string&>()), nlohmann::json::object()};
    if (const auto args = call.find("args"); args != call.end()) out.args = std::move(*args);
    return out;
}

}  // namespace tarvelin

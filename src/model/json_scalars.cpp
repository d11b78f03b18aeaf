/*
 * Turns one Token into one field value by checking its kind first; on a mismatch the fault text is
 * left in `fault`. Integer fields hand the number to the number_to_* fitters, which report their
 * own range faults. identifier_from resolves a variant by name or, where allowed, by index.
 */
#include "model/json_scalars.hpp"

namespace tarvelin::json {
namespace {

// Returns false, so callers can return its result directly; the fault names the value found, e.g.
// "invalid type: null, expected a string".
bool wrong_type(const Token& t, std::string_view expected, std::string& fault) {
    fault = invalid_type(describe(t), expected);
    return false;
}

template <class T>
bool integer_from(const Token& t, std::string_view expected, bool (*fit)(const Number&, T&, std::string&), T& out,
                  std::string& fault) {
    // A value that is not a number is a type fault here; a number that does not fit is left to
    // `fit` to report.
    if (t.kind != Token::Kind::Number) return wrong_type(t, expected, fault);
    return fit(t.number, out, fault);
}

}  // namespace

bool string_from(Token& t, std::string& out, std::string& fault) {
    if (t.kind != Token::Kind::String) return wrong_type(t, "a string", fault);
    // The text is moved out, so the token's text is left moved-from after a successful read.
    out = std::move(t.text);
    return true;
}

bool bool_from(const Token& t, bool& out, std::string& fault) {
    if (t.kind != Token::Kind::Bool) return wrong_type(t, "a boolean", fault);
    out = t.boolean;
    return true;
}

bool u32_from(const Token& t, std::uint32_t& out, std::string& fault) {
    return integer_from(t, "u32", number_to_u32, out, fault);
}

bool u8_from(const Token& t, std::uint8_t& out, std::string& fault) {
    return integer_from(t, "u8", number_to_u8, out, fault);
}

bool i64_from(const Token& t, std::int64_t& out, std::string& fault) {
    return integer_from(t, "i64", number_to_i64, out, fault);
}

bool identifier_from(const Token& t, std::span<const std::string_view> names, bool index_allowed, int& index,
                     std::string& fault) {
    if (t.kind == Token::Kind::String) {
        index = find_name(names, t.text);
        if (index >= 0) return true;
        fault = unknown_variant(t.text, names);
        return false;
    }
    // Only a non-negative integer can be an index. A negative or float number, like any other
    // kind, falls to the "variant identifier" type fault. With three names, 5 gives "invalid
    // value: integer `5`, expected variant index 0 <= i < 3".
    if (index_allowed && t.kind == Token::Kind::Number && t.number.kind == Number::Kind::Unsigned) {
        if (t.number.u < names.size()) {
            index = static_cast<int>(t.number.u);
            return true;
        }
        fault = invalid_value(describe(t), "variant index 0 <= i < " + std::to_string(names.size()));
        return false;
    }
    return wrong_type(t, "variant identifier", fault);
}

}  // namespace tarvelin::json

/*
 * Reads model fields from an already parsed nlohmann::json value instead of text. token_of turns a
 * value into the Token the text scanner produces, so describe builds the same fault text either
 * way. Each ContentDe reader checks the value's type, then stores the field or records the fault
 * through fail. identifier_of resolves variant names and indices.
 */
#include "model/json_content.hpp"

namespace tarvelin::json {

// Map breaks out of the switch, so the return after it covers every path.
std::string describe(const Token& t) {
    switch (t.kind) {
    case Token::Kind::Null: return std::string(kNull);
    case Token::Kind::Bool: return describe_bool(t.boolean);
    case Token::Kind::Number: return describe_number(t.number);
    case Token::Kind::String: return describe_string(t.text);
    case Token::Kind::Seq: return std::string(kSequence);
    case Token::Kind::Map: break;
    }
    return std::string(kMap);
}

Token token_of(const nlohmann::json& value) {
    Token t;
    switch (value.type()) {
    case nlohmann::json::value_t::boolean:
        t.kind = Token::Kind::Bool;
        t.boolean = value.get<bool>();
        break;
    case nlohmann::json::value_t::number_float:
        t.kind = Token::Kind::Number;
        t.number.kind = Number::Kind::Float;
        t.number.f = value.get<double>();
        break;
    case nlohmann::json::value_t::number_unsigned:
        t.kind = Token::Kind::Number;
        t.number.u = value.get<std::uint64_t>();
        break;
    // A non-negative signed integer is stored like an unsigned one, with the kind left as
    // constructed: 5 gives u = 5, while -3 gives Signed with i = -3.
    case nlohmann::json::value_t::number_integer:
        t.kind = Token::Kind::Number;
        if (const auto i = value.get<std::int64_t>(); i < 0) {
            t.number.kind = Number::Kind::Signed;
            t.number.i = i;
        } else {
            t.number.u = static_cast<std::uint64_t>(i);
        }
        break;
    case nlohmann::json::value_t::string:
        t.kind = Token::Kind::String;
        t.text = value.get_ref<const std::string&>();
        break;
    case nlohmann::json::value_t::array: t.kind = Token::Kind::Seq; break;
    case nlohmann::json::value_t::object: t.kind = Token::Kind::Map; break;
    // Null and any other type leave the Token as constructed.
    default: break;
    }
    return t;
}

// A string is looked up by name, and an unsigned number is an index. With six names, 6 fails
// naming "variant index 0 <= i < 6". Any other token fails as an invalid type.
bool identifier_of(const Token& t, std::span<const std::string_view> names, int& index, std::string& fault) {
    const auto fail = [&](std::string message) {
        fault = std::move(message);
        return false;
    };
    if (t.kind == Token::Kind::String) {
        index = find_name(names, t.text);
        // The || either returns true or records the fault for the unknown name.
        return index >= 0 || fail(unknown_variant(t.text, names));
    }
    if (t.kind == Token::Kind::Number && t.number.kind == Number::Kind::Unsigned) {
        if (t.number.u < names.size()) {
            index = static_cast<int>(t.number.u);
            return true;
        }
        return fail(invalid_value(describe(t), "variant index 0 <= i < " + std::to_string(names.size())));
    }
    return fail(invalid_type(describe(t), "variant identifier"));
}

bool ContentDe::read_string(std::string& out) {
    if (!v_.is_string()) return fail(invalid_type(describe(token_of(v_)), "a string"));
    out = v_.get_ref<const std::string&>();
    return true;
}

bool ContentDe::read_bool(bool& out) {
    if (!v_.is_boolean()) return fail(invalid_type(describe(token_of(v_)), "a boolean"));
    out = v_.get<bool>();
    return true;
}

bool ContentDe::read_number(std::string_view expected, Number& out) {
    const Token t = token_of(v_);
    if (t.kind != Token::Kind::Number) return fail(invalid_type(describe(t), expected));
    out = t.number;
    return true;
}

bool ContentDe::read_u32(std::uint32_t& out) {
    Number n;
    // The type is checked first; number_to_u32 then checks the range and writes fault_ itself.
    return read_number("u32", n) && number_to_u32(n, out, fault_);
}

bool ContentDe::read_u8(std::uint8_t& out) {
    Number n;
    return read_number("u8", n) && number_to_u8(n, out, fault_);
}

// Accepts "sleep", {"sleep": null} or {"sleep": {}}. A map with two keys fails as not single-key,
// and {"sleep": 3} fails because 3 is not a unit.
bool ContentDe::read_unit_enum(std::span<const std::string_view> names, int& index) {
    if (v_.is_string()) return identifier_of(token_of(v_), names, index, fault_);
    if (!v_.is_object()) return fail(invalid_type(describe(token_of(v_)), "string or map"));
    if (v_.size() != 1) return fail(invalid_value(kMap, "map with a single key"));
    const auto entry = v_.items().begin();
    Token name;
    name.kind = Token::Kind::String;
    name.text = entry.key();
    if (!identifier_of(name, names, index, fault_)) return false;
    const auto& unit = entry.value();
    return unit.is_null() || (unit.is_object() && unit.empty()) || fail(invalid_type(describe(token_of(unit)), "unit"));
}

bool ContentDe::read_tagged(std::string_view tag, std::string_view expecting, std::span<const std::string_view> names,
                            int& variant, Node& rest) {
    // rest is set before any check, so it refers to the whole value even on failure.
    rest = Node{&v_, tag, true};
    // An array carries the tag as its first element; an empty array counts as missing the tag.
    if (v_.is_array()) {
        if (v_.empty()) return fail(missing_field(tag));
        return identifier_of(token_of(v_[0]), names, variant, fault_);
    }
    if (!v_.is_object()) return fail(invalid_type(describe(token_of(v_)), expecting));
    // In a map, the tag key may sit anywhere among the keys.
    const auto entry = v_.find(std::string(tag));
    if (entry == v_.end()) return fail(missing_field(tag));
    return identifier_of(token_of(*entry), names, variant, fault_);
}

}  // namespace tarvelin::json

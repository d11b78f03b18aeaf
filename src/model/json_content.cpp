#include "model/json_content.hpp"

namespace tarvelin::json {
namespace {

Number number_of(const nlohmann::json& v) {
    Number n;
    if (v.is_number_float()) {
        n.kind = Number::Kind::Float;
        n.f = v.get<double>();
    } else if (v.is_number_unsigned()) {
        n.u = v.get<std::uint64_t>();
    } else if (const auto i = v.get<std::int64_t>(); i < 0) {
        n.kind = Number::Kind::Signed;
        n.i = i;
    } else {
        n.u = static_cast<std::uint64_t>(i);
    }
    return n;
}

bool read_number(const Content& c, std::string& fault, std::string_view expected, const auto& fit) {
    if (c.kind != Content::Kind::Number) {
        fault = invalid_type(describe(c), expected);
        return false;
    }
    return fit(c.number, fault);
}

}  // namespace

std::string describe(const Content& c) {
    switch (c.kind) {
    case Content::Kind::Null: return std::string(kNull);
    case Content::Kind::Bool: return describe_bool(c.boolean);
    case Content::Kind::Number: return describe_number(c.number);
    case Content::Kind::String: return describe_string(c.text);
    case Content::Kind::Seq: return std::string(kSequence);
    case Content::Kind::Map: break;
    }
    return std::string(kMap);
}

namespace {

// No variant reads deeper than four levels into its content, so a command value is copied
// only this far: its kind survives below, its elements do not, and an argument nested a
// million levels deep cannot exhaust the stack.
constexpr int kContentDepth = 16;

Content content_at(const nlohmann::json& value, int depth) {
    Content c;
    switch (value.type()) {
    case nlohmann::json::value_t::boolean:
        c.kind = Content::Kind::Bool;
        c.boolean = value.get<bool>();
        break;
    case nlohmann::json::value_t::number_integer:
    case nlohmann::json::value_t::number_unsigned:
    case nlohmann::json::value_t::number_float:
        c.kind = Content::Kind::Number;
        c.number = number_of(value);
        break;
    case nlohmann::json::value_t::string:
        c.kind = Content::Kind::String;
        c.text = value.get_ref<const std::string&>();
        break;
    case nlohmann::json::value_t::array:
        c.kind = Content::Kind::Seq;
        if (depth == kContentDepth) break;
        for (const auto& item : value) c.items.push_back(content_at(item, depth + 1));
        break;
    case nlohmann::json::value_t::object:
        c.kind = Content::Kind::Map;
        if (depth == kContentDepth) break;
        for (const auto& [key, item] : value.items()) {
            Content k;
            k.kind = Content::Kind::String;
            k.text = key;
            c.items.push_back(std::move(k));
            c.items.push_back(content_at(item, depth + 1));
        }
        break;
    default:
        break;
    }
    return c;
}

}  // namespace

Content content_of(const nlohmann::json& value) { return content_at(value, 0); }

bool ContentDe::read_string(std::string& out) {
    if (c_.kind != Content::Kind::String) return fail(invalid_type(describe(c_), "a string"));
    out = c_.text;
    return true;
}

bool ContentDe::read_bool(bool& out) {
    if (c_.kind != Content::Kind::Bool) return fail(invalid_type(describe(c_), "a boolean"));
    out = c_.boolean;
    return true;
}

bool ContentDe::read_u32(std::uint32_t& out) {
    return read_number(c_, fault_, "u32", [&](const Number& n, std::string& f) { return number_to_u32(n, out, f); });
}

bool ContentDe::read_u8(std::uint8_t& out) {
    return read_number(c_, fault_, "u8", [&](const Number& n, std::string& f) { return number_to_u8(n, out, f); });
}

bool identifier_of(const Content& c, std::span<const std::string_view> names, int& index, std::string& fault) {
    const auto fail = [&](std::string message) {
        fault = std::move(message);
        return false;
    };
    if (c.kind == Content::Kind::String) {
        index = find_name(names, c.text);
        return index >= 0 || fail(unknown_variant(c.text, names));
    }
    if (c.kind == Content::Kind::Number && c.number.kind == Number::Kind::Unsigned) {
        if (c.number.u < names.size()) {
            index = static_cast<int>(c.number.u);
            return true;
        }
        return fail(invalid_value(describe(c), "variant index 0 <= i < " + std::to_string(names.size())));
    }
    return fail(invalid_type(describe(c), "variant identifier"));
}

bool ContentDe::read_unit_enum(std::span<const std::string_view> names, int& index) {
    if (c_.kind == Content::Kind::String) {
        ContentDe variant(c_, fault_);
        return variant.read_identifier(names, index);
    }
    if (c_.kind != Content::Kind::Map) return fail(invalid_type(describe(c_), "string or map"));
    if (c_.items.size() != 2) return fail(invalid_value(kMap, "map with a single key"));
    ContentDe variant(c_.items[0], fault_);
    if (!variant.read_identifier(names, index)) return false;
    const Content& unit = c_.items[1];
    const bool is_unit = unit.kind == Content::Kind::Null || (unit.kind == Content::Kind::Map && unit.items.empty());
    return is_unit || fail(invalid_type(describe(unit), "unit"));
}

bool ContentDe::read_tagged(std::string_view tag, std::string_view expecting, std::span<const std::string_view> names,
                            int& variant, Content& rest) {
    bool tagged = false;
    if (c_.kind == Content::Kind::Map) {
        rest.kind = Content::Kind::Map;
        for (std::size_t k = 0; k < c_.items.size(); k += 2) {
            if (c_.items[k].text != tag) {
                rest.items.push_back(c_.items[k]);
                rest.items.push_back(c_.items[k + 1]);
                continue;
            }
            if (tagged) return fail(duplicate_field(tag));
            ContentDe id(c_.items[k + 1], fault_);
            if (!id.read_identifier(names, variant)) return false;
            tagged = true;
        }
        return tagged || fail(missing_field(tag));
    }
    if (c_.kind != Content::Kind::Seq) return fail(invalid_type(describe(c_), expecting));
    if (c_.items.empty()) return fail(missing_field(tag));
    ContentDe id(c_.items[0], fault_);
    if (!id.read_identifier(names, variant)) return false;
    rest.kind = Content::Kind::Seq;
    rest.items.assign(c_.items.begin() + 1, c_.items.end());
    return true;
}

}  // namespace tarvelin::json

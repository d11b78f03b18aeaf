#include "model/json_value_reader.hpp"

namespace tarvelin::json {

std::string describe(const nlohmann::json& v) {
    if (v.is_object()) return std::string(kMap);
    if (v.is_array()) return std::string(kSequence);
    if (v.is_string()) return describe_string(v.get_ref<const std::string&>());
    if (v.is_boolean()) return describe_bool(v.get<bool>());
    if (v.is_number()) return describe(token_of(v));
    return std::string(kNull);
}

bool ValueDe::read_string(std::string& out) {
    if (!v_.is_string()) return fail(invalid_type(describe(v_), "a string"));
    out = v_.get_ref<const std::string&>();
    return true;
}

bool ValueDe::read_bool(bool& out) {
    if (!v_.is_boolean()) return fail(invalid_type(describe(v_), "a boolean"));
    out = v_.get<bool>();
    return true;
}

bool ValueDe::read_number(std::string_view expected, Number& out) {
    if (!v_.is_number()) return fail(invalid_type(describe(v_), expected));
    out = token_of(v_).number;
    return true;
}

bool ValueDe::read_u32(std::uint32_t& out) {
    Number n;
    return read_number("u32", n) && number_to_u32(n, out, fault_);
}

bool ValueDe::read_i64(std::int64_t& out) {
    Number n;
    return read_number("i64", n) && number_to_i64(n, out, fault_);
}

bool ValueDe::read_identifier(std::span<const std::string_view> names, int& index) {
    if (!v_.is_string()) return fail(invalid_type(describe(v_), "variant identifier"));
    const auto& name = v_.get_ref<const std::string&>();
    index = find_name(names, name);
    return index >= 0 || fail(unknown_variant(name, names));
}

bool ValueDe::read_unit_enum(std::span<const std::string_view> names, int& index) {
    if (v_.is_string()) return read_identifier(names, index);
    if (!v_.is_object()) return fail(invalid_type(describe(v_), "string or map"));
    if (v_.size() != 1) return fail(invalid_value(kMap, "map with a single key"));
    const auto entry = v_.items().begin();
    const nlohmann::json name = entry.key();
    ValueDe variant(name, fault_);
    if (!variant.read_identifier(names, index)) return false;
    return entry.value().is_null() || fail(invalid_type(describe(entry.value()), "unit"));
}

bool ValueDe::read_tagged(std::string_view tag, std::string_view expecting, std::span<const std::string_view> names,
                          int& variant, Node& rest) {
    rest = Node{&v_, tag, true};
    if (v_.is_array()) {
        if (v_.empty()) return fail(missing_field(tag));
        return ValueDe(v_[0], fault_).read_identifier(names, variant);
    }
    if (!v_.is_object()) return fail(invalid_type(describe(v_), expecting));
    const auto entry = v_.find(std::string(tag));
    if (entry == v_.end()) return fail(missing_field(tag));
    return ValueDe(*entry, fault_).read_identifier(names, variant);
}

}  // namespace tarvelin::json

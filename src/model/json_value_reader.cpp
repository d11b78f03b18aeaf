/*
 * Provides the two cursors of the value reader and its variant readers. JsonCursor walks a parsed
 * nlohmann::json value, and SpanCursor walks checked stored text. Both answer kind, token,
 * elements and entries, so ValueDe's read_unit_enum and read_tagged are written once and compiled
 * for each cursor. SpanCursor keeps only its text and an offset, and starts a fresh Scanner at
 * each step on the assumption that the text holds no fault. Faults go into the caller's string
 * without a position.
 */
#include "model/json_value_reader.hpp"

#include "model/json_scanner.hpp"

namespace tarvelin::json {

Token::Kind JsonCursor::kind() const {
    switch (v_->type()) {
    case nlohmann::json::value_t::boolean: return Token::Kind::Bool;
    case nlohmann::json::value_t::number_float:
    case nlohmann::json::value_t::number_unsigned:
    case nlohmann::json::value_t::number_integer: return Token::Kind::Number;
    case nlohmann::json::value_t::string: return Token::Kind::String;
    case nlohmann::json::value_t::array: return Token::Kind::Seq;
    case nlohmann::json::value_t::object: return Token::Kind::Map;
    // Null falls here, and so does any other type such as binary or discarded.
    default: return Token::Kind::Null;
    }
}

Token JsonCursor::token() const {
    Token t;
    t.kind = kind();
    switch (v_->type()) {
    case nlohmann::json::value_t::boolean: t.boolean = v_->get<bool>(); break;
    case nlohmann::json::value_t::number_float:
        t.number.kind = Number::Kind::Float;
        t.number.f = v_->get<double>();
        break;
    case nlohmann::json::value_t::number_unsigned: t.number.u = v_->get<std::uint64_t>(); break;
    case nlohmann::json::value_t::number_integer:
        // Non-negative integers are stored like unsigned ones, so 5 gives the same token either
        // way; only a negative such as -3 takes the signed kind.
        if (const auto i = v_->get<std::int64_t>(); i < 0) {
            t.number.kind = Number::Kind::Signed;
            t.number.i = i;
        } else {
            t.number.u = static_cast<std::uint64_t>(i);
        }
        break;
    // The string is copied, so the token does not point into the document.
    case nlohmann::json::value_t::string: t.text = v_->get_ref<const std::string&>(); break;
    default: break;
    }
    return t;
}

bool JsonCursor::Elements::next(JsonCursor& value) {
    if (it_ == end_) return false;
    // The cursor holds a pointer into the document, which must outlive it.
    value = JsonCursor(*it_);
    ++it_;
    return true;
}

bool JsonCursor::Entries::next(std::string_view& key, JsonCursor& value) {
    if (it_ == end_) return false;
    key = it_.key();
    value = JsonCursor(it_.value());
    ++it_;
    return true;
}

Token::Kind SpanCursor::kind() const {
    switch (text_.empty() ? '\0' : text_.front()) {
    case '[': return Token::Kind::Seq;
    case '{': return Token::Kind::Map;
    case '"': return Token::Kind::String;
    case 't':
    case 'f': return Token::Kind::Bool;
    case 'n': return Token::Kind::Null;
    // In checked text, any other first byte begins a number.
    default: return Token::Kind::Number;
    }
}

Token SpanCursor::token() const {
    Token t;
    t.kind = kind();
    if (t.kind != Token::Kind::Seq && t.kind != Token::Kind::Map) {
        Scanner scan(text_);
        // Only scalars are decoded, so an array or object token carries its kind alone.
        scan.parse_scalar(scan.skip_ws(), t);
    }
    return t;
}

bool SpanCursor::Items::step(std::string* key, SpanCursor& value) {
    // A fresh scanner resumes at at_, which is just past the previous item, or 1 (past the opening
    // bracket) at first.
    Scanner scan(text_, at_);
    const int c = scan.skip_ws();
    if (c == ']' || c == '}') return false;
    if (!first_) {
        scan.eat();
        scan.skip_ws();
    }
    first_ = false;
    if (key) {
        // Eats the key's opening quote before decoding, then passes the colon and its white space.
        scan.eat();
        scan.parse_str(*key);
        scan.skip_ws();
        scan.eat();
        scan.skip_ws();
    }
    const std::size_t start = scan.position();
    scan.ignore_value();
    value = SpanCursor(text_.substr(start, scan.position() - start));
    at_ = scan.position();
    return true;
}

bool SpanCursor::Items::next(std::string_view& key, SpanCursor& value) {
    // The key view points into key_, so it stays valid only until the next step overwrites it.
    if (!step(&key_, value)) return false;
    key = key_;
    return true;
}

template <class Cursor>
bool ValueDe<Cursor>::read_unit_enum(std::span<const std::string_view> names, int& index) {
    const auto kind = node_.at.kind();
    if (kind == Token::Kind::String) return read_identifier(node_.at, names, index);
    if (kind != Token::Kind::Map) return fail(invalid_type(describe(node_.at.token()), "string or map"));
    auto entries = node_.at.entries();
    std::string_view key, other_key;
    Cursor value, other_value;
    // No entry and a second entry both fail the single-key rule.
    if (!entries.next(key, value)) return fail(invalid_value(kMap, "map with a single key"));
    Token name;
    name.kind = Token::Kind::String;
    name.text = key;
    if (entries.next(other_key, other_value)) return fail(invalid_value(kMap, "map with a single key"));
    // The key must be a name; no index is accepted here, even in content.
    if (!identifier_from(name, names, false, index, fault_)) return false;
    const auto unit = value.kind();
    if (unit == Token::Kind::Null) return true;
    // Set-aside content takes an empty object for a unit as well.
    std::string_view inner_key;
    Cursor inner;
    // {"Idle":{}} is a unit only in set-aside content, while a value from the command frame must
    // carry null.
    if (node_.content && unit == Token::Kind::Map && !value.entries().next(inner_key, inner)) return true;
    return fail(invalid_type(describe(value.token()), "unit"));
}

template <class Cursor>
bool ValueDe<Cursor>::read_tagged(std::string_view tag, std::string_view expecting,
                                  std::span<const std::string_view> names, int& variant, Node& rest) {
    // rest is set first and marks the whole record as content with its tag, even if the read then
    // fails.
    rest = Node{node_.at, tag, true, true};
    const auto kind = node_.at.kind();
    if (kind == Token::Kind::Seq) {
        Cursor first;
        if (!node_.at.elements().next(first)) return fail(missing_field(tag));
        // The first element is the tag; in content it may also be an index.
        return read_identifier(first, names, variant);
    }
    if (kind != Token::Kind::Map) return fail(invalid_type(describe(node_.at.token()), expecting));
    bool tagged = false;
    auto entries = node_.at.entries();
    std::string_view key;
    // A parsed JSON object holds each key once, so for JsonCursor the duplicate fault can only
    // come from stored text.
    for (Cursor value; entries.next(key, value);) {
        if (key != tag) continue;
        if (tagged) return fail(duplicate_field(tag));
        if (!read_identifier(value, names, variant)) return false;
        tagged = true;
    }
    return tagged || fail(missing_field(tag));
}

// Both cursor forms are compiled here, matching the extern declarations that the header gives.
template class ValueDe<JsonCursor>;
template class ValueDe<SpanCursor>;

}  // namespace tarvelin::json

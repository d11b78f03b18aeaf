/*
 * Reads values of stored text that was already checked whole, by pointing into that text instead
 * of building a tree. SpanItems walks an array or object and hands back each element or entry
 * value as a substring, and SpanDe reads scalars, unit enums and tagged records from those
 * substrings. Every step goes through a SpanCursor over the text reader's scanner, which never
 * meets a fault because the text was checked first. A span with a tag makes SpanItems pass over
 * the tag's entry, and a rest span in array form passes over the first element.
 */
#include "model/json_span_reader.hpp"

#include "model/json_content.hpp"
#include "model/json_text_reader.hpp"

namespace tarvelin::json {

// The text was checked as a whole before any span of it is read, so the scanning steps below
// cannot meet a fault.
class SpanCursor {
public:
    // The cursor starts at byte offset `at`, which is how SpanItems resumes each step just after
    // the previous value.
    explicit SpanCursor(std::string_view text, std::size_t at = 0) : de_(text) { de_.i_ = at; }
    std::size_t at() const { return de_.i_; }
    int skip_ws() { return de_.skip_ws(); }
    void eat() { de_.eat(); }
    // Eats the opening quote, then decodes the string through its closing quote.
    void string(std::string& out) {
        de_.eat();
        de_.parse_str(out);
    }
    void skip_value() { de_.ignore_value(); }
    Token scalar() {
        Token c;
        de_.parse_scalar(de_.skip_ws(), c);
        return c;
    }

private:
    TextDe de_;
};

namespace {

// Parses the scalar at the start of `text`, after leading white space; callers check the first
// byte before trusting the token.
Token scalar_of(std::string_view text) { return SpanCursor(text).scalar(); }

}  // namespace

SpanItems::SpanItems(const Span& span) : text_(span.text), tag_(span.tag) {
    std::string_view skipped;
    // In the array form of a tagged record's rest, the first element is the tag, so it is stepped
    // over once here.
    if (span.rest && text_.front() == '[') next_element(skipped);
}

bool SpanItems::step(std::string* key, std::string_view& value) {
    SpanCursor cur(text_, at_);
    const int c = cur.skip_ws();
    // at_ starts at 1, just past the opening bracket, and is left just after the last value, so a
    // closing bracket here means no more items; an empty container yields none.
    if (c == ']' || c == '}') return false;
    if (!first_) {
        // Between items, the byte here is the comma.
        cur.eat();
        cur.skip_ws();
    }
    first_ = false;
    // For an entry, the key string, the colon and the white space around it come before the value.
    if (key) {
        cur.string(*key);
        cur.skip_ws();
        cur.eat();
        cur.skip_ws();
    }
    const std::size_t start = cur.at();
    cur.skip_value();
    // The value is the exact text from its first byte to just after its last; for [1, [2,3]] the
    // second step yields "[2,3]".
    value = text_.substr(start, cur.at() - start);
    at_ = cur.at();
    return true;
}

bool SpanItems::next_element(std::string_view& value) { return step(nullptr, value); }

bool SpanItems::next_entry(std::string& key, std::string_view& value) {
    while (step(&key, value))
        if (tag_.empty() || key != tag_) return true;
    return false;
}

std::string SpanDe::describe() const {
    switch (first()) {
    case '[': return std::string(kSequence);
    case '{': return std::string(kMap);
    default: return json::describe(scalar_of(span_.text));
    }
}

bool SpanDe::read_string(std::string& out) {
    if (first() != '"') return fail(invalid_type(describe(), "a string"));
    out = std::move(scalar_of(span_.text).text);
    return true;
}

bool SpanDe::read_bool(bool& out) {
    // In checked text, a value starting with t or f can only be true or false.
    if (first() != 't' && first() != 'f') return fail(invalid_type(describe(), "a boolean"));
    out = first() == 't';
    return true;
}

bool SpanDe::read_number(std::string_view expected, Number& out) {
    const Token c = scalar_of(span_.text);
    if (c.kind != Token::Kind::Number) return fail(invalid_type(describe(), expected));
    out = c.number;
    return true;
}

bool SpanDe::read_u32(std::uint32_t& out) {
    Number n;
    // The number conversion writes its own range fault into fault_.
    return read_number("u32", n) && number_to_u32(n, out, fault_);
}

bool SpanDe::read_u8(std::uint8_t& out) {
    Number n;
    return read_number("u8", n) && number_to_u8(n, out, fault_);
}

bool SpanDe::read_identifier(std::span<const std::string_view> names, int& index) {
    if (first() == '[' || first() == '{') return fail(invalid_type(describe(), "variant identifier"));
    return identifier_of(scalar_of(span_.text), names, index, fault_);
}

bool SpanDe::read_unit_enum(std::span<const std::string_view> names, int& index) {
    if (first() == '"') return read_identifier(names, index);
    if (first() != '{') return fail(invalid_type(describe(), "string or map"));
    SpanItems items(span_);
    std::string key;
    std::string other;
    std::string_view value;
    std::string_view other_value;
    // No entry and a second entry both give the single-key fault.
    if (!items.next_entry(key, value) || items.next_entry(other, other_value))
        return fail(invalid_value(kMap, "map with a single key"));
    Token name;
    name.kind = Token::Kind::String;
    name.text = std::move(key);
    if (!identifier_of(name, names, index, fault_)) return false;
    std::string unused;
    std::string_view inner;
    // Unit means null, the only checked value that starts with n, or an object with no entries:
    // {"Idle":null} and {"Idle":{}} pass, but {"Idle":1} gets a type fault.
    const bool unit = value.front() == 'n' || (value.front() == '{' && !SpanItems(value_span(value)).next_entry(unused, inner));
    return unit || fail(invalid_type(SpanDe(value_span(value), fault_).describe(), "unit"));
}

bool SpanDe::read_tagged(std::string_view tag, std::string_view expecting, std::span<const std::string_view> names,
                         int& variant, Span& rest) {
    // rest is set before any check, so it holds the record text and tag even when the read fails.
    rest = Span{span_.text, tag, true};
    if (first() == '[') {
        std::string_view value;
        if (!SpanItems(span_).next_element(value)) return fail(missing_field(tag));
        return SpanDe(value_span(value), fault_).read_identifier(names, variant);
    }
    if (first() != '{') return fail(invalid_type(describe(), expecting));
    bool tagged = false;
    SpanItems items(span_);
    std::string key;
    // Every entry is scanned, not just up to the first tag, so a second tag entry is found and
    // refused.
    for (std::string_view value; items.next_entry(key, value);) {
        if (key != tag) continue;
        if (tagged) return fail(duplicate_field(tag));
        if (!SpanDe(value_span(value), fault_).read_identifier(names, variant)) return false;
        tagged = true;
    }
    return tagged || fail(missing_field(tag));
}

}  // namespace tarvelin::json

/*
 * Reads stored JSON text in one pass through the scanner it extends, placing each fault where the
 * value was met. token recognises the value ahead, and the scalar readers turn it into a result or
 * a placed fault. read_tagged takes the tag name from the object or array form, checks every other
 * value in full, and hands the record's text on for SpanDe to read again. Each nesting step pairs
 * enter with leave before the closing bracket is checked.
 */
#include "model/json_text_reader.hpp"

namespace tarvelin::json {

bool TextDe::token(Token& out) {
    const int c = skip_ws();
    if (c < 0) return fail_peek(kEofValue);
    // Arrays and objects are only recognised, not consumed, so the caller still sees the opening
    // bracket.
    if (c == '[' || c == '{') {
        out.kind = c == '[' ? Token::Kind::Seq : Token::Kind::Map;
        return true;
    }
    return parse_scalar(c, out);
}

bool TextDe::wrong_type(std::string_view expected) {
    Token found;
    // Always answers false: either the token failed, or its type fault is raised here.
    return token(found) && fault_here(invalid_type(describe(found), expected));
}

bool TextDe::read_none(bool& none) {
    // Any byte but n, end of text included, means a value is present and is left for the next
    // read.
    none = skip_ws() == 'n';
    if (!none) return true;
    eat();
    return parse_ident("ull");
}

bool TextDe::read_identifier(std::span<const std::string_view> names, int& index) {
    Token t;
    if (!token(t)) return false;
    std::string fault;
    // identifier_from is told this is not content, so only a name is accepted, not an index.
    return identifier_from(t, names, false, index, fault) || fault_here(std::move(fault));
}

bool TextDe::read_unit() {
    const int c = skip_ws();
    if (c < 0) return fail_peek(kEofValue);
    if (c != 'n') return wrong_type("unit");
    eat();
    return parse_ident("ull");
}

// Stored text takes a name, or an object whose one key is the name and whose value is null;
// anything else is no value here at all.
bool TextDe::read_unit_enum(std::span<const std::string_view> names, int& index) {
    const int c = skip_ws();
    if (c == '"') return read_identifier(names, index);
    // Any other byte, [ included, gives expected value, and end of text gives the EOF fault.
    if (c != '{') return fail_peek(c < 0 ? kEofValue : kExpectedValue);
    if (!enter()) return false;
    eat();
    // The one key is read as the name, then the colon and a null; leave runs even on failure so
    // the depth is restored.
    const bool ok = read_identifier(names, index) && parse_colon() && read_unit();
    leave();
    if (!ok) return false;
    const int close = skip_ws();
    if (close == '}') {
        eat();
        return true;
    }
    // A second entry, as in {"Idle":null,"x":1}, stops at the comma and is reported at the current
    // position.
    return fail_at(close < 0 ? kEofObject : kExpectedValue);
}

bool TextDe::tagged_entries(std::string_view tag, std::span<const std::string_view> names, int& variant) {
    bool tagged = false;
    bool first = true;
    for (;;) {
        const int step = next_map_key(first, key_);
        if (step < 0) return false;
        if (step == 0) break;
        if (key_ == tag) {
            // Duplicate and missing tag faults are left unplaced, and read_tagged places them once
            // the record has been closed.
            if (tagged) return fail(duplicate_field(tag));
            if (!parse_colon() || !read_identifier(names, variant)) return false;
            tagged = true;
            continue;
        }
        // Other values get every check of a real read, because SpanDe later steps through this
        // text assuming it holds no fault.
        if (!parse_colon() || !check_value()) return false;
    }
    return tagged || fail(missing_field(tag));
}

bool TextDe::tagged_elements(std::string_view tag, std::span<const std::string_view> names, int& variant) {
    bool first = true;
    const int step = has_next_element(first);
    if (step < 0) return false;
    if (step == 0) return fail(missing_field(tag));
    if (!read_identifier(names, variant)) return false;
    for (;;) {
        const int next = has_next_element(first);
        if (next == 0) return true;
        // Remaining elements are checked in full for the same reason as the other entries of the
        // object form.
        if (next < 0 || !check_value()) return false;
    }
}

bool TextDe::read_tagged(std::string_view tag, std::string_view expecting, std::span<const std::string_view> names,
                         int& variant, SpanDe::Node& rest) {
    const int c = skip_ws();
    if (c < 0) return fail_peek(kEofValue);
    // start is the opening bracket's offset, so the rest spans the record from bracket to bracket.
    const std::size_t start = position();
    bool ok;
    if (c == '[' || c == '{') {
        if (!enter()) return false;
        eat();
        if (c == '[') {
            ok = tagged_elements(tag, names, variant);
            leave();
            ok = end_seq(ok);
        } else {
            ok = tagged_entries(tag, names, variant);
            leave();
            ok = end_map(ok);
        }
    } else {
        Token found;
        // The scalar is consumed first so that the type fault names what was found.
        ok = parse_scalar(c, found) && fail(invalid_type(describe(found), expecting));
    }
    if (!ok) {
        place();
        return false;
    }
    // content makes SpanDe apply the set-aside rules, and rest with the tag makes it pass over the
    // tag.
    rest = SpanDe::Node{SpanCursor(text().substr(start, position() - start)), tag, true, true};
    return true;
}

}  // namespace tarvelin::json

#pragma once
// The strict reader of stored JSON text: one pass, no document tree for the known records
// (values under unknown keys are skipped unbuilt), and faults worded and placed as
// "... at line L column C", where C counts the bytes of the line up to the last byte examined.
#include <cstdint>
#include <string>
#include <string_view>

#include "model/json_content.hpp"
#include "model/json_span_reader.hpp"
#include "model/record_shape.hpp"

namespace tarvelin::json {

class TextDe {
public:
    // Tagged records hand their set-aside entries on as the record's own text.
    using RestReader = SpanDe;

    explicit TextDe(std::string_view text) : s_(text) {}

    // The fault, with its place when it has one.
    std::string fault_text() const;
    // A fault of the record rules; it takes its place from where the enclosing value ends.
    bool fail(std::string message);
    // Places a fault that has no place yet at the current position.
    void place();
    // After the document only white space may follow.
    bool end();

    bool read_string(std::string& out);
    bool read_bool(bool& out);
    bool read_u32(std::uint32_t& out);
    bool read_i64(std::int64_t& out);
    bool read_none(bool& none);
    bool read_unit_enum(std::span<const std::string_view> names, int& index);
    // A tagged record: the tag must be a name; the other entries are checked as they come and
    // handed on, with the record's text, as `rest`.
    bool read_tagged(std::string_view tag, std::string_view expecting, std::span<const std::string_view> names,
                     int& variant, Span& rest);

    template <class Elem>
    bool read_seq(Elem elem) {
        const int c = skip_ws();
        if (c < 0) return fail_peek("EOF while parsing a value");
        bool ok;
        if (c == '[') {
            if (!enter()) return false;
            eat();
            bool first = true;
            ok = true;
            for (;;) {
                const int step = has_next_element(first);
                if (step == 0) break;
                if (step < 0 || !elem(*this)) {
                    ok = false;
                    break;
                }
            }
            leave();
            ok = end_seq(ok);
        } else {
            ok = peek_invalid_type("a sequence");
        }
        if (!ok) place();
        return ok;
    }

    template <class Rec>
    bool read_struct(const Shape<TextDe, Rec>& shape, Rec& rec) {
        const int c = skip_ws();
        if (c < 0) return fail_peek("EOF while parsing a value");
        bool ok;
        if (c == '[') {
            if (!enter()) return false;
            eat();
            Elements elements{*this};
            ok = visit_fields_seq(*this, shape, rec, elements);
            leave();
            ok = end_seq(ok);
        } else if (c == '{') {
            if (!enter()) return false;
            eat();
            Entries entries{*this};
            ok = visit_fields_map(*this, shape, rec, entries);
            leave();
            ok = end_map(ok);
        } else {
            ok = peek_invalid_type(shape.expecting);
        }
        if (!ok) place();
        return ok;
    }

private:
    friend class SpanCursor;

    struct Entries {
        TextDe& de;
        bool first = true;
        int next_key(std::string_view& key) {
            const int step = de.next_map_key(first, de.key_);
            key = de.key_;
            return step;
        }
        bool skip_value() { return de.parse_colon() && de.ignore_value(); }
        template <class Rec>
        bool read_value(bool (*read)(TextDe&, Rec&), Rec& rec) {
            return de.parse_colon() && read(de, rec);
        }
    };
    struct Elements {
        TextDe& de;
        bool first = true;
        template <class Rec>
        int next(bool (*read)(TextDe&, Rec&), Rec& rec) {
            const int step = de.has_next_element(first);
            if (step <= 0) return step;
            return read(de, rec) ? 1 : -1;
        }
    };

    int peek() const { return i_ < s_.size() ? static_cast<unsigned char>(s_[i_]) : -1; }
    void eat() { ++i_; }
    int skip_ws();
    bool fail_at(std::string_view message);
    bool fail_peek(std::string_view message);
    // A fault inside an entry or element step, which answers -1.
    int fail_step(std::string_view message) {
        fail_peek(message);
        return -1;
    }
    bool enter();
    void leave() { ++depth_left_; }
    bool end_map(bool ok);
    bool end_seq(bool ok);
    int next_map_key(bool& first, std::string& key);
    int has_next_element(bool& first);
    bool parse_colon();
    bool parse_ident(std::string_view rest);
    bool scan_number(bool ignoring, bool& is_float);
    bool parse_number(bool positive, Number& out);
    bool parse_str(std::string& out);
    bool parse_escape(std::string& out);
    bool decode_hex(std::uint16_t& out);
    bool ignore_str();
    bool ignore_escape();
    bool ignore_value();
    bool parse_scalar(int c, Token& out);
    bool check_value();
    bool peek_invalid_type(std::string_view expected);
    bool read_number(std::string_view expected, Number& out);
    template <class T>
    bool read_int(std::string_view expected, bool (*fit)(const Number&, T&, std::string&), T& out);
    bool read_identifier(std::span<const std::string_view> names, int& index);
    bool read_unit();
    bool tagged_entries(std::string_view tag, std::span<const std::string_view> names, int& variant);
    bool tagged_elements(std::string_view tag, std::span<const std::string_view> names, int& variant);

    std::string_view s_;
    std::size_t i_ = 0;
    int depth_left_ = 128;
    std::string key_;
    std::string fault_;
    bool failed_ = false;
    bool placed_ = false;
    std::size_t fault_at_ = 0;
};

}  // namespace tarvelin::json

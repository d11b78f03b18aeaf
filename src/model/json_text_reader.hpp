#pragma once
// The strict reader of stored JSON text: one pass, no document tree for the known records
// (values under unknown keys are skipped unbuilt), and every fault placed as the scanner does.
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "model/json_scanner.hpp"
#include "model/json_value_reader.hpp"
#include "model/record_shape.hpp"

namespace tarvelin::json {

class TextDe : public Scanner {
public:
    // Tagged records hand their set-aside entries on as the record's own checked text.
    using RestReader = SpanDe;

    explicit TextDe(std::string_view text) : Scanner(text) {}

    bool read_string(std::string& out) { return scalar(string_from, out); }
    bool read_bool(bool& out) { return scalar(bool_from, out); }
    bool read_u32(std::uint32_t& out) { return scalar(u32_from, out); }
    bool read_i64(std::int64_t& out) { return scalar(i64_from, out); }
    bool read_none(bool& none);
    bool read_unit_enum(std::span<const std::string_view> names, int& index);
    // A tagged record: the tag must be a name; the other entries are checked as they come and
    // handed on, with the record's text, as `rest`.
    bool read_tagged(std::string_view tag, std::string_view expecting, std::span<const std::string_view> names,
                     int& variant, SpanDe::Node& rest);

    template <class Elem>
    bool read_seq(Elem elem) {
        const int c = skip_ws();
        if (c < 0) return fail_peek(kEofValue);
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
            ok = wrong_type("a sequence");
        }
        if (!ok) place();
        return ok;
    }

    template <class Rec>
    bool read_struct(const Shape<TextDe, Rec>& shape, Rec& rec) {
        const int c = skip_ws();
        if (c < 0) return fail_peek(kEofValue);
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
            ok = wrong_type(shape.expecting);
        }
        if (!ok) place();
        return ok;
    }

private:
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

    // The value here as a token: a scalar is read, an array or object only recognised.
    bool token(Token& out);
    // A fault of the value just met, placed where it was met.
    bool fault_here(std::string message) {
        fail(std::move(message));
        place();
        return false;
    }
    // The type fault for the value here, whatever it is.
    bool wrong_type(std::string_view expected);
    template <class T, class From>
    bool scalar(From from, T& out) {
        Token t;
        if (!token(t)) return false;
        std::string fault;
        return from(t, out, fault) || fault_here(std::move(fault));
    }
    bool read_identifier(std::span<const std::string_view> names, int& index);
    bool read_unit();
    bool tagged_entries(std::string_view tag, std::span<const std::string_view> names, int& variant);
    bool tagged_elements(std::string_view tag, std::span<const std::string_view> names, int& variant);

    std::string key_;
};

}  // namespace tarvelin::json

#pragma once
// Reads again, with the rules of set-aside content (see `ContentDe`), values of stored text
// that the text reader has already checked: the variant readers of the stored-text path work
// on the text itself, so a tagged record's entries never become a tree in memory.
#include <cstdint>
#include <string>
#include <string_view>

#include "model/json_faults.hpp"
#include "model/record_shape.hpp"

namespace tarvelin::json {

// One checked JSON value of stored text. A tagged record's rest also names its tag: the
// entry with that key (object form) or the first element (array form) is passed over.
struct Span {
    std::string_view text;
    std::string_view tag;
    bool rest = false;
};

inline Span value_span(std::string_view text) { return Span{text, {}, false}; }

// Walks the elements or entries of a checked array or object.
class SpanItems {
public:
    explicit SpanItems(const Span& span);
    bool next_element(std::string_view& value);
    bool next_entry(std::string& key, std::string_view& value);

private:
    bool step(std::string* key, std::string_view& value);

    std::string_view text_;
    std::string_view tag_;
    std::size_t at_ = 1;
    bool first_ = true;
};

class SpanDe {
public:
    using Rest = Span;
    using RestReader = SpanDe;

    SpanDe(const Span& span, std::string& fault) : span_(span), fault_(fault) {}

    bool fail(std::string message) {
        fault_ = std::move(message);
        return false;
    }

    bool read_string(std::string& out);
    bool read_bool(bool& out);
    bool read_u32(std::uint32_t& out);
    bool read_u8(std::uint8_t& out);
    bool read_unit_enum(std::span<const std::string_view> names, int& index);
    bool read_tagged(std::string_view tag, std::string_view expecting, std::span<const std::string_view> names,
                     int& variant, Span& rest);

    template <class Elem>
    bool read_seq(Elem elem) {
        if (first() != '[') return fail(invalid_type(describe(), "a sequence"));
        SpanItems items(span_);
        std::string_view value;
        while (items.next_element(value)) {
            SpanDe sub(value_span(value), fault_);
            if (!elem(sub)) return false;
        }
        return true;
    }

    template <class Rec>
    bool read_struct(const Shape<SpanDe, Rec>& shape, Rec& rec) {
        if (first() == '{') {
            Entries entries{*this, SpanItems(span_), {}, {}};
            return visit_fields_map(*this, shape, rec, entries);
        }
        if (first() != '[') return fail(invalid_type(describe(), shape.expecting));
        Elements elements{*this, SpanItems(span_), 0};
        if (!visit_fields_seq(*this, shape, rec, elements)) return false;
        std::size_t total = elements.count;
        for (std::string_view value; elements.items.next_element(value);) ++total;
        if (total > elements.count) return fail(invalid_length(total, elements_in_sequence(elements.count)));
        return true;
    }

private:
    struct Entries {
        SpanDe& de;
        SpanItems items;
        std::string key;
        std::string_view value;
        int next_key(std::string_view& out) {
            if (!items.next_entry(key, value)) return 0;
            out = key;
            return 1;
        }
        bool skip_value() { return true; }
        template <class Rec>
        bool read_value(bool (*read)(SpanDe&, Rec&), Rec& rec) {
            SpanDe sub(value_span(value), de.fault_);
            return read(sub, rec);
        }
    };
    struct Elements {
        SpanDe& de;
        SpanItems items;
        std::size_t count;
        template <class Rec>
        int next(bool (*read)(SpanDe&, Rec&), Rec& rec) {
            std::string_view value;
            if (!items.next_element(value)) return 0;
            ++count;
            SpanDe sub(value_span(value), de.fault_);
            return read(sub, rec) ? 1 : -1;
        }
    };

    char first() const { return span_.text.empty() ? '\0' : span_.text.front(); }
    std::string describe() const;
    bool read_number(std::string_view expected, Number& out);
    bool read_identifier(std::span<const std::string_view> names, int& index);

    Span span_;
    std::string& fault_;
};

}  // namespace tarvelin::json

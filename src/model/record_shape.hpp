#pragma once
// A record's JSON shape as a table of fields, and the field rules that every reader applies to
// it: exact keys, unknown keys skipped, duplicates refused, required keys checked in table
// order after the object, defaults for absent keys, and the array form by position.
//
// A reader (`Src`) is a source positioned at one value: the stored-text reader, a parsed
// command value, or set-aside content of a tagged record. Each reads its own syntax and hands
// the entries to these rules.
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

#include "model/json_faults.hpp"

namespace tarvelin::json {

template <class Src, class Rec>
struct Field {
    std::string_view name;
    bool required;
    bool (*read)(Src&, Rec&);
};

template <class Src, class Rec>
struct Shape {
    std::string_view expecting;      // "struct Task"
    std::string_view with_elements;  // "struct Task with 17 elements"
    std::span<const Field<Src, Rec>> fields;
    // Whether the array form must give every value, also those the object form may omit.
    bool all_in_array = false;
};

template <class Src, class Rec>
int find_field(const Shape<Src, Rec>& shape, std::string_view key) {
    for (std::size_t k = 0; k < shape.fields.size(); ++k)
        if (shape.fields[k].name == key) return static_cast<int>(k);
    return -1;
}

// Object form. `entries` yields keys (`next_key`: 1 a key, 0 the end, -1 a fault) and reads
// or skips the value that follows each key.
template <class Src, class Rec, class Entries>
bool visit_fields_map(Src& src, const Shape<Src, Rec>& shape, Rec& rec, Entries& entries) {
    std::uint32_t seen = 0;
    for (;;) {
        std::string_view key;
        const int step = entries.next_key(key);
        if (step < 0) return false;
        if (step == 0) break;
        const int k = find_field(shape, key);
        if (k < 0) {
            if (!entries.skip_value()) return false;
            continue;
        }
        const std::uint32_t bit = 1u << k;
        if (seen & bit) return src.fail(duplicate_field(shape.fields[k].name));
        seen |= bit;
        if (!entries.read_value(shape.fields[k].read, rec)) return false;
    }
    for (std::size_t k = 0; k < shape.fields.size(); ++k)
        if (shape.fields[k].required && !(seen & (1u << k))) return src.fail(missing_field(shape.fields[k].name));
    return true;
}

// Array form: the values in table order; trailing values with defaults may be left out.
// `elements.next(read, rec)`: 1 read, 0 no more elements, -1 a fault.
template <class Src, class Rec, class Elements>
bool visit_fields_seq(Src& src, const Shape<Src, Rec>& shape, Rec& rec, Elements& elements) {
    for (std::size_t k = 0; k < shape.fields.size(); ++k) {
        const int step = elements.next(shape.fields[k].read, rec);
        if (step < 0) return false;
        if (step == 0 && (shape.fields[k].required || shape.all_in_array)) return src.fail(invalid_length(k, shape.with_elements));
    }
    return true;
}

// An optional value: null is none, anything else is read by `inner`.
template <class Src, class T, class Inner>
bool read_optional(Src& src, std::optional<T>& out, Inner inner) {
    bool none = false;
    if (!src.read_none(none)) return false;
    if (none) {
        out.reset();
        return true;
    }
    T value{};
    if (!inner(src, value)) return false;
    out = std::move(value);
    return true;
}

// A unit-only enumeration read into its C++ enum through the variant index.
template <class E, class Src>
bool read_enum(Src& src, std::span<const std::string_view> names, E& out) {
    int index = 0;
    if (!src.read_unit_enum(names, index)) return false;
    out = static_cast<E>(index);
    return true;
}

}  // namespace tarvelin::json

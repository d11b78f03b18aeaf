#pragma once
// Reading a tagged record (a `std::variant` member `kind`) from any source: the source reads
// the tag and sets the other entries aside (as content, or as the record's checked text); the
// alternative's field table then reads them.
#include <array>
#include <string>
#include <utility>
#include <variant>

#include "model/json_value_reader.hpp"
#include "model/record_shape.hpp"

namespace tarvelin::json {

// The field table of each alternative for each reader of set-aside entries, defined beside
// its record's reader.
template <class Src, class V>
extern const Shape<Src, V> kVariantShape;

template <class Record, class Src, std::size_t I>
bool read_alternative(const typename Src::Rest& rest, Record& out, std::string& fault) {
    using V = std::variant_alternative_t<I, decltype(Record::kind)>;
    V value{};
    Src src(rest, fault);
    if (!src.read_struct(kVariantShape<Src, V>, value)) return false;
    out.kind = std::move(value);
    return true;
}

template <class Record, class Src, std::size_t... I>
constexpr auto alternative_readers(std::index_sequence<I...>) {
    using Reader = bool (*)(const typename Src::Rest&, Record&, std::string&);
    return std::array<Reader, sizeof...(I)>{read_alternative<Record, Src, I>...};
}

// Faults of the alternative's fields carry no place of their own: on the stored-text path
// they take the place where the enclosing value ends.
template <class Record, class Src>
bool read_tagged_record(Src& src, std::string_view tag, std::string_view expecting,
                        std::span<const std::string_view> names, Record& out) {
    using RestReader = typename Src::RestReader;
    static constexpr auto kReaders = alternative_readers<Record, RestReader>(
        std::make_index_sequence<std::variant_size_v<decltype(Record::kind)>>{});
    int variant = 0;
    typename RestReader::Rest rest;
    if (!src.read_tagged(tag, expecting, names, variant, rest)) return false;
    std::string fault;
    return kReaders[static_cast<std::size_t>(variant)](rest, out, fault) || src.fail(std::move(fault));
}

}  // namespace tarvelin::json

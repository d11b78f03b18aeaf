#pragma once
// Reads records from a JSON value that the command frame has already parsed: object entries
// come in the byte order of their keys, each key once; faults carry no position.
#include <cstdint>
#include <string>

#include <nlohmann/json.hpp>

#include "model/json_content.hpp"
#include "model/record_shape.hpp"

namespace tarvelin::json {

std::string describe(const nlohmann::json& v);

class ValueDe {
public:
    using RestReader = ContentDe;

    ValueDe(const nlohmann::json& v, std::string& fault) : v_(v), fault_(fault) {}

    bool fail(std::string message) {
        fault_ = std::move(message);
        return false;
    }

    bool read_string(std::string& out);
    bool read_bool(bool& out);
    bool read_u32(std::uint32_t& out);
    bool read_i64(std::int64_t& out);
    bool read_none(bool& none) {
        none = v_.is_null();
        return true;
    }
    bool read_unit_enum(std::span<const std::string_view> names, int& index);
    // A tagged record: the tag must be a name; the other entries are read as `rest`.
    bool read_tagged(std::string_view tag, std::string_view expecting, std::span<const std::string_view> names,
                     int& variant, Node& rest);

    template <class Elem>
    bool read_seq(Elem elem) {
        if (!v_.is_array()) return fail(invalid_type(describe(v_), "a sequence"));
        for (const auto& item : v_) {
            ValueDe sub(item, fault_);
            if (!elem(sub)) return false;
        }
        return true;
    }

    template <class Rec>
    bool read_struct(const Shape<ValueDe, Rec>& shape, Rec& rec) {
        if (v_.is_object()) {
            Entries entries{*this, v_.items().begin(), v_.items().end(), {}};
            return visit_fields_map(*this, shape, rec, entries);
        }
        if (v_.is_array()) {
            Elements elements{*this};
            if (!visit_fields_seq(*this, shape, rec, elements)) return false;
            if (elements.at < v_.size()) return fail(invalid_length(v_.size(), "fewer elements in array"));
            return true;
        }
        return fail(invalid_type(describe(v_), shape.expecting));
    }

private:
    using ItemIt = decltype(std::declval<const nlohmann::json&>().items().begin());
    struct Entries {
        ValueDe& de;
        ItemIt it;
        ItemIt end;
        std::string key;
        int next_key(std::string_view& out) {
            if (it == end) return 0;
            key = it.key();
            out = key;
            return 1;
        }
        bool skip_value() {
            ++it;
            return true;
        }
        template <class Rec>
        bool read_value(bool (*read)(ValueDe&, Rec&), Rec& rec) {
            ValueDe sub(it.value(), de.fault_);
            ++it;
            return read(sub, rec);
        }
    };
    struct Elements {
        ValueDe& de;
        std::size_t at = 0;
        template <class Rec>
        int next(bool (*read)(ValueDe&, Rec&), Rec& rec) {
            if (at >= de.v_.size()) return 0;
            ValueDe sub(de.v_[at++], de.fault_);
            return read(sub, rec) ? 1 : -1;
        }
    };

    bool read_number(std::string_view expected, Number& out);
    bool read_identifier(std::span<const std::string_view> names, int& index);

    const nlohmann::json& v_;
    std::string& fault_;
};

}  // namespace tarvelin::json

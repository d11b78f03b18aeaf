#pragma once
// The reader of values that are already at hand: a JSON value that the command frame has
// parsed, or one value of stored text that the text reader has already checked (the entries of
// a tagged record, set aside until its tag was known). Faults carry no position.
//
// A record's set-aside content reads with a few rules of its own: the tag's entry (or the
// array's first element) is passed over, a tag may also be a variant index, a unit variant may
// carry an empty object, and an over-long array names its count of fields.
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "model/json_faults.hpp"
#include "model/json_scalars.hpp"
#include "model/record_shape.hpp"

namespace tarvelin::json {

// A value of a parsed JSON document.
class JsonCursor {
public:
    JsonCursor() = default;
    explicit JsonCursor(const nlohmann::json& v) : v_(&v) {}

    Token::Kind kind() const;
    Token token() const;

    class Elements {
    public:
        explicit Elements(const nlohmann::json& v) : it_(v.begin()), end_(v.end()) {}
        bool next(JsonCursor& value);

    private:
        nlohmann::json::const_iterator it_, end_;
    };
    // In the byte order of the keys, each key once.
    class Entries {
    public:
        explicit Entries(const nlohmann::json& v) : it_(v.begin()), end_(v.end()) {}
        bool next(std::string_view& key, JsonCursor& value);

    private:
        nlohmann::json::const_iterator it_, end_;
    };
    Elements elements() const { return Elements(*v_); }
    Entries entries() const { return Entries(*v_); }

private:
    const nlohmann::json* v_ = nullptr;
};

// A value of stored text that has been checked whole, so stepping through it meets no fault.
class SpanCursor {
public:
    SpanCursor() = default;
    explicit SpanCursor(std::string_view text) : text_(text) {}

    Token::Kind kind() const;
    Token token() const;

    // In the order of the text.
    class Items {
    public:
        explicit Items(std::string_view text) : text_(text) {}
        bool next(SpanCursor& value) { return step(nullptr, value); }
        bool next(std::string_view& key, SpanCursor& value);

    private:
        bool step(std::string* key, SpanCursor& value);

        std::string_view text_;
        std::size_t at_ = 1;
        bool first_ = true;
        std::string key_;
    };
    using Elements = Items;
    using Entries = Items;
    Items elements() const { return Items(text_); }
    Items entries() const { return Items(text_); }

private:
    std::string_view text_;
};

template <class Cursor>
class ValueDe {
public:
    // The value to read; a tagged record's rest also names its tag.
    struct Node {
        Cursor at;
        std::string_view tag;
        bool rest = false;
        bool content = false;
    };
    using Rest = Node;
    using RestReader = ValueDe;

    ValueDe(const Node& node, std::string& fault) : node_(node), fault_(fault) {}
    ValueDe(const Cursor& at, std::string& fault) : node_{at, {}, false, false}, fault_(fault) {}

    bool fail(std::string message) {
        fault_ = std::move(message);
        return false;
    }

    bool read_string(std::string& out) { return scalar(string_from, out); }
    bool read_bool(bool& out) { return scalar(bool_from, out); }
    bool read_u32(std::uint32_t& out) { return scalar(u32_from, out); }
    bool read_u8(std::uint8_t& out) { return scalar(u8_from, out); }
    bool read_i64(std::int64_t& out) { return scalar(i64_from, out); }
    bool read_none(bool& none) {
        none = node_.at.kind() == Token::Kind::Null;
        return true;
    }
    bool read_unit_enum(std::span<const std::string_view> names, int& index);
    // A tagged record: the tag must be a name (or, in content, an index); the other entries are
    // read as `rest`.
    bool read_tagged(std::string_view tag, std::string_view expecting, std::span<const std::string_view> names,
                     int& variant, Node& rest);

    template <class Elem>
    bool read_seq(Elem elem) {
        if (node_.at.kind() != Token::Kind::Seq) return fail(invalid_type(describe(node_.at.token()), "a sequence"));
        auto items = node_.at.elements();
        for (Cursor item; items.next(item);) {
            ValueDe sub(Node{item, {}, false, node_.content}, fault_);
            if (!elem(sub)) return false;
        }
        return true;
    }

    template <class Rec>
    bool read_struct(const Shape<ValueDe, Rec>& shape, Rec& rec) {
        const auto kind = node_.at.kind();
        if (kind == Token::Kind::Map) {
            Entries entries{*this, node_.at.entries(), {}};
            return visit_fields_map(*this, shape, rec, entries);
        }
        if (kind != Token::Kind::Seq) return fail(invalid_type(describe(node_.at.token()), shape.expecting));
        Elements elements{*this, node_.at.elements(), 0};
        if (node_.rest) elements.items.next(elements.value);
        if (!visit_fields_seq(*this, shape, rec, elements)) return false;
        std::size_t total = elements.count;
        while (elements.items.next(elements.value)) ++total;
        if (total == elements.count) return true;
        return fail(invalid_length(total, node_.content ? elements_in_sequence(elements.count)
                                                        : std::string("fewer elements in array")));
    }

private:
    struct Entries {
        ValueDe& de;
        typename Cursor::Entries items;
        Cursor value;
        int next_key(std::string_view& key) {
            while (items.next(key, value))
                if (!de.node_.rest || key != de.node_.tag) return 1;
            return 0;
        }
        bool skip_value() { return true; }
        template <class Rec>
        bool read_value(bool (*read)(ValueDe&, Rec&), Rec& rec) {
            ValueDe sub(Node{value, {}, false, de.node_.content}, de.fault_);
            return read(sub, rec);
        }
    };
    struct Elements {
        ValueDe& de;
        typename Cursor::Elements items;
        std::size_t count;
        Cursor value{};
        template <class Rec>
        int next(bool (*read)(ValueDe&, Rec&), Rec& rec) {
            if (!items.next(value)) return 0;
            ++count;
            ValueDe sub(Node{value, {}, false, de.node_.content}, de.fault_);
            return read(sub, rec) ? 1 : -1;
        }
    };

    template <class T, class From>
    bool scalar(From from, T& out) {
        Token t = node_.at.token();
        return from(t, out, fault_);
    }
    bool read_identifier(const Cursor& at, std::span<const std::string_view> names, int& index) {
        return identifier_from(at.token(), names, node_.content, index, fault_);
    }

    Node node_;
    std::string& fault_;
};

using JsonDe = ValueDe<JsonCursor>;
using SpanDe = ValueDe<SpanCursor>;

extern template class ValueDe<JsonCursor>;
extern template class ValueDe<SpanCursor>;

}  // namespace tarvelin::json

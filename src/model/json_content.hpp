#pragma once
// Set-aside content of a tagged record that came as a command value: the entries beside the
// tag are read, once the tag is known, straight from the parsed value, with the rules of
// set-aside content (a tag may also be a variant index, a unit variant may carry null or an
// empty object). The stored-text path reads its content the same way from the checked text.
#include <cstdint>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "model/json_faults.hpp"
#include "model/record_shape.hpp"

namespace tarvelin::json {

// One value as the readers meet it: its kind and, for a scalar, its payload.
struct Token {
    enum class Kind : std::uint8_t { Null, Bool, Number, String, Seq, Map };
    Kind kind = Kind::Null;
    bool boolean = false;
    Number number;
    std::string text;
};

std::string describe(const Token& t);
Token token_of(const nlohmann::json& value);

// A variant named by set-aside content: a name, or a variant index.
bool identifier_of(const Token& t, std::span<const std::string_view> names, int& index, std::string& fault);

// One value of a command argument. A tagged record's rest also names its tag: the entry with
// that key (object form) or the first element (array form) is passed over.
struct Node {
    const nlohmann::json* value = nullptr;
    std::string_view tag;
    bool rest = false;
};

inline Node value_node(const nlohmann::json& value) { return Node{&value, {}, false}; }

class ContentDe {
public:
    using Rest = Node;
    using RestReader = ContentDe;

    ContentDe(const Node& node, std::string& fault) : node_(node), v_(*node.value), fault_(fault) {}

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
                     int& variant, Node& rest);

    template <class Elem>
    bool read_seq(Elem elem) {
        if (!v_.is_array()) return fail(invalid_type(describe(token_of(v_)), "a sequence"));
        for (const auto& item : v_) {
            ContentDe sub(value_node(item), fault_);
            if (!elem(sub)) return false;
        }
        return true;
    }

    template <class Rec>
    bool read_struct(const Shape<ContentDe, Rec>& shape, Rec& rec) {
        if (v_.is_object()) {
            Entries entries{*this, v_.items().begin(), v_.items().end(), {}};
            return visit_fields_map(*this, shape, rec, entries);
        }
        if (!v_.is_array()) return fail(invalid_type(describe(token_of(v_)), shape.expecting));
        const std::size_t first = node_.rest ? 1 : 0;
        Elements elements{*this, first};
        if (!visit_fields_seq(*this, shape, rec, elements)) return false;
        if (elements.at < v_.size())
            return fail(invalid_length(v_.size() - first, elements_in_sequence(elements.at - first)));
        return true;
    }

private:
    using ItemIt = decltype(std::declval<const nlohmann::json&>().items().begin());
    struct Entries {
        ContentDe& de;
        ItemIt it;
        ItemIt end;
        std::string key;
        int next_key(std::string_view& out) {
            while (it != end && de.node_.rest && it.key() == de.node_.tag) ++it;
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
        bool read_value(bool (*read)(ContentDe&, Rec&), Rec& rec) {
            ContentDe sub(value_node(it.value()), de.fault_);
            ++it;
            return read(sub, rec);
        }
    };
    struct Elements {
        ContentDe& de;
        std::size_t at;
        template <class Rec>
        int next(bool (*read)(ContentDe&, Rec&), Rec& rec) {
            if (at >= de.v_.size()) return 0;
            ContentDe sub(value_node(de.v_[at++]), de.fault_);
            return read(sub, rec) ? 1 : -1;
        }
    };

    bool read_number(std::string_view expected, Number& out);

    Node node_;
    const nlohmann::json& v_;
    std::string& fault_;
};

}  // namespace tarvelin::json

#pragma once
// Set-aside content of a tagged record: the entries beside the tag, kept until the tag is
// known (it may come last), then read by the variant's field table. Both the stored-text path
// and the command-value path build this, so one set of variant readers serves both.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "model/json_faults.hpp"
#include "model/record_shape.hpp"

namespace tarvelin::json {

struct Content {
    enum class Kind : std::uint8_t { Null, Bool, Number, String, Seq, Map };
    Kind kind = Kind::Null;
    bool boolean = false;
    Number number;
    std::string text;
    // Seq: the elements. Map: keys and values alternating, in the order met; keys repeat
    // as given.
    std::vector<Content> items;
};

std::string describe(const Content& c);

// A command value as content; object entries come in the byte order of their keys.
Content content_of(const nlohmann::json& value);

// A variant named by set-aside content: a name, or a variant index.
bool identifier_of(const Content& c, std::span<const std::string_view> names, int& index, std::string& fault);

// Reads content with the rules of set-aside values: a tag may also be a variant index, a
// unit variant may carry null or an empty object.
class ContentDe {
public:
    using Rest = Content;
    using RestReader = ContentDe;

    ContentDe(const Content& c, std::string& fault) : c_(c), fault_(fault) {}

    bool fail(std::string message) {
        fault_ = std::move(message);
        return false;
    }

    bool read_string(std::string& out);
    bool read_bool(bool& out);
    bool read_u32(std::uint32_t& out);
    bool read_u8(std::uint8_t& out);
    bool read_unit_enum(std::span<const std::string_view> names, int& index);

    template <class Elem>
    bool read_seq(Elem elem) {
        if (c_.kind != Content::Kind::Seq) return fail(invalid_type(describe(c_), "a sequence"));
        for (const Content& item : c_.items) {
            ContentDe sub(item, fault_);
            if (!elem(sub)) return false;
        }
        return true;
    }

    template <class Rec>
    bool read_struct(const Shape<ContentDe, Rec>& shape, Rec& rec) {
        if (c_.kind == Content::Kind::Map) {
            Entries entries{*this};
            return visit_fields_map(*this, shape, rec, entries);
        }
        if (c_.kind == Content::Kind::Seq) {
            Elements elements{*this};
            if (!visit_fields_seq(*this, shape, rec, elements)) return false;
            if (elements.at < c_.items.size()) return fail(invalid_length(c_.items.size(), elements_in_sequence(elements.at)));
            return true;
        }
        return fail(invalid_type(describe(c_), shape.expecting));
    }

    // A tagged record: `tag` names the variant (by name, or by index when `by_index`); the
    // other entries (or the elements after the first) become `rest`.
    bool read_tagged(std::string_view tag, std::string_view expecting, std::span<const std::string_view> names,
                     int& variant, Content& rest);

private:
    struct Entries {
        ContentDe& de;
        std::size_t at = 0;
        int next_key(std::string_view& key) {
            if (at >= de.c_.items.size()) return 0;
            key = de.c_.items[at].text;
            return 1;
        }
        bool skip_value() {
            at += 2;
            return true;
        }
        template <class Rec>
        bool read_value(bool (*read)(ContentDe&, Rec&), Rec& rec) {
            ContentDe sub(de.c_.items[at + 1], de.fault_);
            at += 2;
            return read(sub, rec);
        }
    };
    struct Elements {
        ContentDe& de;
        std::size_t at = 0;
        template <class Rec>
        int next(bool (*read)(ContentDe&, Rec&), Rec& rec) {
            if (at >= de.c_.items.size()) return 0;
            ContentDe sub(de.c_.items[at++], de.fault_);
            return read(sub, rec) ? 1 : -1;
        }
    };

    bool read_identifier(std::span<const std::string_view> names, int& index) {
        return identifier_of(c_, names, index, fault_);
    }

    const Content& c_;
    std::string& fault_;
};

}  // namespace tarvelin::json

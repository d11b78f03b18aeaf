/*
 * Builds the fault texts and value descriptions declared in the header, so that a fault reads like
 * "invalid type: string \"x\", expected u32". Numbers are described by kind, and floats are
 * written as plain decimals by plain_float. Strings are quoted, with special characters escaped
 * through describe_string and shown_escaped. The number_to_* functions fit a classified Number
 * into a field type: a float gets invalid_type, and an integer that does not fit gets
 * invalid_value.
 */
#include "model/json_faults.hpp"

#include <charconv>
#include <cstdio>
#include <limits>

#include "util/utf8.hpp"

namespace tarvelin::json {
namespace {

// Plain decimal with the fewest digits that read back to the same double, never an exponent.
std::string plain_float(double v) {
    char buf[64];
    // Scientific form with no precision gives the shortest digits that read back the same, e.g.
    // 0.0015 as "1.5e-03". The exponent is then moved into place by hand below.
    auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
    if (ec != std::errc{}) return "0";
    std::string_view sci(buf, static_cast<std::size_t>(end - buf));
    std::string out;
    // The sign is split off first, so the digit and exponent handling below sees only the
    // magnitude.
    if (sci.front() == '-') {
        out += '-';
        sci.remove_prefix(1);
    }
    const auto e_at = sci.find('e');
    std::string digits;
    // Dropping the point leaves only the significant digits: "1.5e-03" gives "15".
    for (char c : sci.substr(0, e_at))
        if (c != '.') digits += c;
    int exp = 0;
    // from_chars for an int accepts a leading '-' but not '+', so a '+' after the 'e' is stepped
    // over; "e-03" reads as -3 and "e+20" as 20.
    std::from_chars(sci.data() + e_at + (sci[e_at + 1] == '+' ? 2 : 1), sci.data() + sci.size(), exp);
    const int point = exp + 1;  // digits before the decimal point
    // Traces: 0.0015 has exp -3 and point -2, so two zeros follow "0." to give "0.0015". 1e20 has
    // digits "1" and point 21, so twenty zeros are appended. 1234.5 has point 4 and splits "12345"
    // into "1234.5".
    if (point <= 0) {
        out += "0." + std::string(static_cast<std::size_t>(-point), '0') + digits;
    } else if (static_cast<std::size_t>(point) >= digits.size()) {
        // A whole number shows no fractional part: 3.0 comes out as "3".
        out += digits + std::string(static_cast<std::size_t>(point) - digits.size(), '0');
    } else {
        out += digits.substr(0, static_cast<std::size_t>(point)) + "." + digits.substr(static_cast<std::size_t>(point));
    }
    return out;
}

// Characters that a value description shows as \u{..}: control and format characters,
// spaces other than the blank, combining marks, private-use and non-characters (the common
// part of the JSON reader's "not printable" set; unassigned code points are shown as they are).
bool shown_escaped(std::uint32_t cp) {
    static constexpr std::uint32_t kRanges[][2] = {
        {0x00, 0x1F},     {0x7F, 0xA0},     {0xAD, 0xAD},       {0x300, 0x36F},     {0x1680, 0x1680},
        {0x2000, 0x200F}, {0x2028, 0x202F}, {0x205F, 0x206F},   {0x3000, 0x3000},   {0xD800, 0xF8FF},
        {0xFE00, 0xFE0F}, {0xFEFF, 0xFEFF}, {0xFFF0, 0xFFFB},   {0xFFFE, 0xFFFF},   {0x1FFFE, 0x1FFFF},
        {0x2A6E0, 0x2A6FF}, {0x2B81E, 0x2B81F}, {0x2EBE1, 0x2EBEF}, {0x2EE5E, 0x2F7FF}, {0x2FA1E, 0x2FFFF},
        {0x3134B, 0x3134F}, {0x3347A, 0xE0FFF}, {0xF0000, 0x10FFFF},
    };
    // Linear scan; both bounds of each range are included.
    for (const auto& [low, high] : kRanges)
        if (cp >= low && cp <= high) return true;
    return false;
}

// A negative integer never fits an unsigned field and, like an oversized one, falls through to
// invalid_value; a float is the wrong type instead. E.g. 300 into u8 gives "invalid value: integer
// `300`, expected u8".
template <class T>
bool fit_unsigned(const Number& n, T& out, std::string_view expected, std::string& fault) {
    switch (n.kind) {
    case Number::Kind::Unsigned:
        if (n.u <= std::numeric_limits<T>::max()) {
            out = static_cast<T>(n.u);
            return true;
        }
        break;
    case Number::Kind::Signed:
        break;
    case Number::Kind::Float:
        fault = invalid_type(describe_number(n), expected);
        return false;
    }
    fault = invalid_value(describe_number(n), expected);
    return false;
}

}  // namespace

std::string describe(const Token& t) {
    switch (t.kind) {
    case Token::Kind::Null: return std::string(kNull);
    case Token::Kind::Bool: return describe_bool(t.boolean);
    case Token::Kind::Number: return describe_number(t.number);
    case Token::Kind::String: return describe_string(t.text);
    case Token::Kind::Seq: return std::string(kSequence);
    // Map, like any kind outside the listed cases, leaves the switch and is described as "map".
    case Token::Kind::Map: break;
    }
    return std::string(kMap);
}

std::string describe_number(const Number& n) {
    switch (n.kind) {
    case Number::Kind::Unsigned: return "integer `" + std::to_string(n.u) + "`";
    case Number::Kind::Signed: return "integer `" + std::to_string(n.i) + "`";
    case Number::Kind::Float: break;
    }
    // E.g. 0.0015 is described as "floating point `0.0015`".
    return "floating point `" + plain_float(n.f) + "`";
}

std::string describe_string(std::string_view s) {
    std::string out = "string \"";
    std::size_t k = 0;
    while (k < s.size()) {
        const Utf8Step step = next_utf8(s, k);
        const std::size_t len = step.size;
        const std::uint32_t cp = step.code_point;
        switch (cp) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case 0: out += "\\0"; break;
        default:
            if (shown_escaped(cp)) {
                char buf[16];
                std::snprintf(buf, sizeof buf, "\\u{%x}", static_cast<unsigned>(cp));
                out += buf;
            } else {
                // Any other character is copied as its own bytes, `len` of them starting at `k`.
                out.append(s.substr(k, len));
            }
        }
        k += len;
    }
    return out + "\"";
}

std::string invalid_type(std::string_view found, std::string_view expected) {
    return std::string("invalid type: ").append(found).append(", expected ").append(expected);
}

std::string invalid_value(std::string_view found, std::string_view expected) {
    return std::string("invalid value: ").append(found).append(", expected ").append(expected);
}

std::string invalid_length(std::size_t count, std::string_view expected) {
    return "invalid length " + std::to_string(count) + ", expected " + std::string(expected);
}

std::string missing_field(std::string_view name) {
    return std::string("missing field `").append(name).append("`");
}

std::string duplicate_field(std::string_view name) {
    return std::string("duplicate field `").append(name).append("`");
}

// The phrasing follows the count of names: none, one, two joined by "or", or "one of" with commas,
// e.g. "unknown variant `x`, expected one of `a`, `b`, `c`".
std::string unknown_variant(std::string_view name, std::span<const std::string_view> names) {
    std::string out = std::string("unknown variant `").append(name).append("`, ");
    if (names.empty()) return out + "there are no variants";
    out += "expected ";
    if (names.size() == 1) return out.append("`").append(names[0]).append("`");
    if (names.size() == 2) return out.append("`").append(names[0]).append("` or `").append(names[1]).append("`");
    out += "one of ";
    for (std::size_t k = 0; k < names.size(); ++k) {
        if (k) out += ", ";
        out.append("`").append(names[k]).append("`");
    }
    return out;
}

std::string elements_in_sequence(std::size_t count) {
    return count == 1 ? "1 element in sequence" : std::to_string(count) + " elements in sequence";
}

bool number_to_u32(const Number& n, std::uint32_t& out, std::string& fault) {
    return fit_unsigned(n, out, "u32", fault);
}

bool number_to_u8(const Number& n, std::uint8_t& out, std::string& fault) {
    return fit_unsigned(n, out, "u8", fault);
}

// A signed integer fits as is. An unsigned one fits up to the int64 maximum, and one above it,
// such as 2^63, is an invalid value. A float is the wrong type.
bool number_to_i64(const Number& n, std::int64_t& out, std::string& fault) {
    switch (n.kind) {
    case Number::Kind::Signed: out = n.i; return true;
    case Number::Kind::Unsigned:
        if (n.u <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
            out = static_cast<std::int64_t>(n.u);
            return true;
        }
        fault = invalid_value(describe_number(n), "i64");
        return false;
    case Number::Kind::Float: break;
    }
    fault = invalid_type(describe_number(n), "i64");
    return false;
}

// Linear search; if a name appears twice, the first index is returned.
int find_name(std::span<const std::string_view> names, std::string_view name) {
    for (std::size_t k = 0; k < names.size(); ++k)
        if (names[k] == name) return static_cast<int>(k);
    return -1;
}

}  // namespace tarvelin::json

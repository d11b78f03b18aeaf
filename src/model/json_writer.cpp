/*
 * Appends compact JSON pieces to a caller's string with no separators, so callers place commas and
 * braces themselves. append_string tests eight bytes at a time with needs_escape and copies each
 * run of plain bytes in one append, escaping only the bytes that require it.
 */
#include "model/json_writer.hpp"

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <cstring>

namespace tarvelin::json {

namespace {

// One in every byte; multiplied by a byte value, it repeats that byte in all eight lanes.
constexpr std::uint64_t kOnes = 0x0101010101010101;
constexpr std::uint64_t kHighs = 0x8080808080808080;

// Whether any of the eight bytes is below 0x20, a quotation mark or a backslash: the bytes that
// need an escape.
bool needs_escape(std::uint64_t word) {
    // Sets a lane's high bit when that lane is zero; a borrow may mark a further lane, but whether
    // any lane is marked stays exact.
    const auto zero_byte = [](std::uint64_t v) { return (v - kOnes) & ~v & kHighs; };
    // The first term marks bytes below 0x20; XOR with a repeated quote or backslash turns the
    // matching bytes into zero lanes for zero_byte.
    return (((word - kOnes * 0x20) & ~word & kHighs) | zero_byte(word ^ (kOnes * '"')) |
            zero_byte(word ^ (kOnes * '\\'))) != 0;
}

}  // namespace

void append_string(std::string& out, std::string_view text) {
    static constexpr char kHex[] = "0123456789abcdef";
    out += '"';
    std::size_t run = 0;
    std::size_t k = 0;
    while (k < text.size()) {
        // Eight plain bytes at a time; a word that holds one to escape is looked at byte by byte.
        if (std::uint64_t word; k + 8 <= text.size()) {
            std::memcpy(&word, text.data() + k, sizeof word);
            if (!needs_escape(word)) {
                k += 8;
                continue;
            }
        }
        // Reached with a marked word or a tail shorter than eight bytes: one byte is judged here,
        // and the next pass tries a whole word again.
        const auto c = static_cast<unsigned char>(text[k++]);
        if (c >= 0x20 && c != '"' && c != '\\') continue;
        // Copies the plain run before this byte and starts a new run after it. For a"b, a is
        // copied here, \" is added, and b is copied after the loop.
        out.append(text.data() + run, k - 1 - run);
        run = k;
        switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\b': out += "\\b"; break;
        case '\t': out += "\\t"; break;
        case '\n': out += "\\n"; break;
        case '\f': out += "\\f"; break;
        case '\r': out += "\\r"; break;
        default:
            out += "\\u00";
            out += kHex[c >> 4];
            out += kHex[c & 0xF];
        }
    }
    out.append(text.data() + run, text.size() - run);
    out += '"';
}

void append_key(std::string& out, std::string_view key) {
    const std::size_t at = out.size();
    // The key is copied without escaping.
    out.resize(at + key.size() + 3);
    char* end = out.data() + at;
    *end++ = '"';
    end = std::copy(key.begin(), key.end(), end);
    *end++ = '"';
    *end = ':';
}

void append_uint(std::string& out, std::uint64_t value) {
    // 24 bytes hold any 64-bit value with its sign, so to_chars does not run out of room.
    char buf[24];
    const auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value);
    out.append(buf, end);
}

void append_int(std::string& out, std::int64_t value) {
    char buf[24];
    const auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value);
    out.append(buf, end);
}

}  // namespace tarvelin::json

#pragma once
// The scanner of JSON text under the model's reading rules: tokens, the steps through arrays
// and objects, checking or skipping whole values without building them, the nesting limit of
// 128 levels, and faults worded and placed as "... at line L column C", where C counts the
// bytes of the line up to the last byte examined.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "model/json_faults.hpp"

namespace tarvelin::json {

inline constexpr int kMaxDepth = 128;
inline constexpr std::string_view kEofValue = "EOF while parsing a value";
inline constexpr std::string_view kEofObject = "EOF while parsing an object";
inline constexpr std::string_view kExpectedValue = "expected value";

class Scanner {
public:
    explicit Scanner(std::string_view text, std::size_t at = 0, int max_depth = kMaxDepth)
        : s_(text), i_(at), depth_left_(max_depth) {}

    std::string_view text() const { return s_; }
    std::size_t position() const { return i_; }

    // The fault, with its place when it has one.
    std::string fault_text() const;
    bool failed() const { return failed_; }
    // A fault that takes its place later, from where the enclosing value ends.
    bool fail(std::string message);
    // Places a fault that has no place yet at the current position.
    void place();
    // A fault placed at once: at the current position, or at the byte looked at next.
    bool fail_at(std::string_view message);
    bool fail_peek(std::string_view message);
    // After the document only white space may follow.
    bool end();

    int peek() const { return i_ < s_.size() ? static_cast<unsigned char>(s_[i_]) : -1; }
    void eat() { ++i_; }
    int skip_ws();

    // One more level of nesting (refused past the most levels, kMaxDepth unless told), and back.
    bool enter();
    void leave() { ++depth_left_; }
    // Closing brackets; `ok` says whether the contents were read without a fault.
    bool end_map(bool ok);
    bool end_seq(bool ok);
    // The next key of an object or element of an array: 1 there is one (the key read), 0 the
    // container ends, -1 a fault.
    int next_map_key(bool& first, std::string& key);
    int has_next_element(bool& first);
    bool parse_colon();
    bool parse_ident(std::string_view rest);
    bool parse_number(bool positive, Number& out);
    bool parse_str(std::string& out);
    // A scalar whose first byte `c` is next; arrays and objects are not scalars.
    bool parse_scalar(int c, Token& out);
    // A whole value with every check of a real read (strings decoded, numbers in range, the
    // nesting limit), keeping nothing.
    bool check_value();
    // A whole value skipped with the syntax checks alone; nesting is counted without recursion.
    bool ignore_value();

private:
    bool scan_number(bool ignoring, bool& is_float);
    bool parse_escape(std::string& out);
    bool decode_hex(std::uint16_t& out);
    bool ignore_str();
    bool ignore_escape();
    // A fault inside an entry or element step, which answers -1.
    int fail_step(std::string_view message) {
        fail_peek(message);
        return -1;
    }

    std::string_view s_;
    std::size_t i_ = 0;
    int depth_left_ = kMaxDepth;
    std::string key_;
    std::string fault_;
    bool failed_ = false;
    bool placed_ = false;
    std::size_t fault_at_ = 0;
};

}  // namespace tarvelin::json

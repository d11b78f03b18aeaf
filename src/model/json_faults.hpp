#pragma once
// The values the readers meet and the texts of reading faults, shared by the stored-text and
// value readers so that the same fault reads alike on every path.
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace tarvelin::json {

// A JSON number as the reader classifies it: non-negative integers, negative integers, and
// every other number (fraction, exponent, beyond both integer ranges, or -0).
struct Number {
    enum class Kind { Unsigned, Signed, Float } kind = Kind::Unsigned;
    std::uint64_t u = 0;
    std::int64_t i = 0;
    double f = 0.0;
};

// One value as the readers meet it: its kind and, for a scalar, its payload.
struct Token {
    enum class Kind : std::uint8_t { Null, Bool, Number, String, Seq, Map };
    Kind kind = Kind::Null;
    bool boolean = false;
    Number number;
    std::string text;
};

// Descriptions of a value found, as fault texts name them.
std::string describe(const Token& t);
std::string describe_number(const Number& n);
std::string describe_string(std::string_view s);
inline constexpr std::string_view kNull = "null";
inline constexpr std::string_view kSequence = "sequence";
inline constexpr std::string_view kMap = "map";
inline std::string describe_bool(bool b) { return b ? "boolean `true`" : "boolean `false`"; }

std::string invalid_type(std::string_view found, std::string_view expected);
std::string invalid_value(std::string_view found, std::string_view expected);
std::string invalid_length(std::size_t count, std::string_view expected);
std::string missing_field(std::string_view name);
std::string duplicate_field(std::string_view name);
std::string unknown_variant(std::string_view name, std::span<const std::string_view> names);
// "1 element in sequence", "3 elements in sequence".
std::string elements_in_sequence(std::size_t count);

// Fits a number into an integer field; on a fault returns false and puts its text in `fault`.
bool number_to_u32(const Number& n, std::uint32_t& out, std::string& fault);
bool number_to_u8(const Number& n, std::uint8_t& out, std::string& fault);
bool number_to_i64(const Number& n, std::int64_t& out, std::string& fault);

// The variant index of a name, or -1.
int find_name(std::span<const std::string_view> names, std::string_view name);

}  // namespace tarvelin::json

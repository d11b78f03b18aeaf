/*
 * Scans JSON text held in `s_` with a byte cursor `i_`, checking syntax as it goes and reading
 * scalars into Tokens and Numbers. Each failure goes through fail, which stores the message;
 * fail_at and fail_peek also fix its position, and place fixes it at the cursor if nothing else
 * did, so fault_text can append a line and column. Containers are bracketed by enter and leave
 * against the depth budget in `depth_left_`. check_value walks a value recursively with every
 * reader check, while ignore_value skips one iteratively with lighter string and exponent checks.
 */
#include "model/json_scanner.hpp"

#include <algorithm>
#include <bit>
#include <charconv>
#include <cstring>
#include <limits>

#include "util/utf8.hpp"

namespace tarvelin::json {
namespace {

// Fault messages shared by the reading and skipping paths, so both report a fault with the same
// words.
constexpr std::string_view kEofString = "EOF while parsing a string";
constexpr std::string_view kEofList = "EOF while parsing a list";
constexpr std::string_view kInvalidNumber = "invalid number";
constexpr std::string_view kInvalidEscape = "invalid escape";
constexpr std::string_view kTrailingComma = "trailing comma";
constexpr std::string_view kTrailingCharacters = "trailing characters";
constexpr std::string_view kControlCharacter = "control character (\\u0000-\\u001F) found while parsing a string";
constexpr std::string_view kLoneSurrogate = "lone leading surrogate in hex escape";
constexpr std::string_view kEndOfHexEscape = "unexpected end of hex escape";

// Takes an int so that a peek of -1 at the end of the text simply counts as no digit.
bool is_digit(int c) { return c >= '0' && c <= '9'; }

// Bytes that end a plain run inside a string: the quote, the backslash, control characters.
bool ends_run(unsigned char c) { return c == '"' || c == '\\' || c < 0x20; }

// Where the plain run from `i` ends, eight bytes at a time. In each word the lowest flagged
// byte is a byte that ends the run (only bytes above it can be flagged wrongly).
std::size_t run_end(std::string_view s, std::size_t i) {
    // memcpy loads the bytes so that byte k of the word is s[i+k]; countr_zero / 8 then gives the
    // offset of the first flagged byte.
    static_assert(std::endian::native == std::endian::little, "the lowest address is the lowest byte");
    constexpr std::uint64_t kOnes = 0x0101010101010101ULL;
    constexpr std::uint64_t kHighs = 0x8080808080808080ULL;
    // Zero-byte test: subtracting one from each byte borrows into its high bit only where the byte
    // was zero, or where a borrow came up from a lower byte. The & ~v drops bytes whose high bit
    // was already set.
    const auto zero_bytes = [](std::uint64_t v) { return (v - kOnes) & ~v & kHighs; };
    for (; i + 8 <= s.size(); i += 8) {
        std::uint64_t v;
        std::memcpy(&v, s.data() + i, 8);
        // XOR with the repeated byte turns each quote or backslash into zero; the third term flags
        // bytes below 0x20 the same way, by subtracting 0x20 from each byte.
        const std::uint64_t ends = zero_bytes(v ^ (kOnes * '"')) | zero_bytes(v ^ (kOnes * '\\')) |
                                   ((v - kOnes * 0x20) & ~v & kHighs);
        if (ends) return i + static_cast<std::size_t>(std::countr_zero(ends) / 8);
    }
    while (i < s.size() && !ends_run(static_cast<unsigned char>(s[i]))) ++i;
    // The last fewer-than-eight bytes are checked one at a time in the loop above.
    return i;
}

// Returns -1 for a byte that is not a hex digit, which decode_hex reports as an invalid escape.
int hex_value(unsigned char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Lets parse_str skip the UTF-8 check for pure ASCII strings.
bool has_high_byte(std::string_view s) {
    return std::any_of(s.begin(), s.end(), [](char c) { return static_cast<unsigned char>(c) >= 0x80; });
}

// Whether a number that does not fit a double is too large (rather than too small): the
// decimal exponent of its leading significant digit is positive.
bool too_large(std::string_view token) {
    // Examples: "1e400" has whole "1" and 0 + 400 > 0, so it is too large. "123e-500" gives 2 -
    // 500, so it is too small. "0.001e400" has its first non-zero fraction digit at index 2, so -3
    // + 400 > 0.
    if (token.front() == '-') token.remove_prefix(1);
    const auto e_at = token.find_first_of("eE");
    const std::string_view mantissa = token.substr(0, e_at);
    long long exp = 0;
    if (e_at != std::string_view::npos) {
        std::string_view digits = token.substr(e_at + 1);
        const bool negative = !digits.empty() && digits.front() == '-';
        if (!digits.empty() && (digits.front() == '-' || digits.front() == '+')) digits.remove_prefix(1);
        // The exponent is capped at 10^12, so a long run of digits cannot overflow; only its sign
        // after adding the digit offset matters.
        for (char c : digits) exp = std::min(exp * 10 + (c - '0'), 1'000'000'000'000LL);
        if (negative) exp = -exp;
    }
    const auto point = mantissa.find('.');
    const std::string_view whole = mantissa.substr(0, point);
    // The scanner rejects leading zeros, so a whole part other than "0" begins with a non-zero
    // digit, and its length fixes the leading digit's exponent.
    if (whole != "0") return static_cast<long long>(whole.size()) - 1 + exp > 0;
    const std::string_view fraction = point == std::string_view::npos ? std::string_view{} : mantissa.substr(point + 1);
    const auto lead = fraction.find_first_not_of('0');
    return -static_cast<long long>(lead) - 1 + exp > 0;
}

}  // namespace

std::string Scanner::fault_text() const {
    // A fault that was never placed is returned without a position.
    if (!placed_) return fault_;
    const std::string_view before = s_.substr(0, fault_at_);
    const auto last_nl = before.rfind('\n');
    const std::size_t line_start = last_nl == std::string_view::npos ? 0 : last_nl + 1;
    const auto line = 1 + std::count(before.begin(), before.begin() + static_cast<std::ptrdiff_t>(line_start), '\n');
    return fault_ + " at line " + std::to_string(line) + " column " + std::to_string(fault_at_ - line_start);
}

bool Scanner::fail(std::string message) {
    fault_ = std::move(message);
    failed_ = true;
    // A new fault drops any earlier position, so place or fail_peek must set one for this fault.
    placed_ = false;
    return false;
}

void Scanner::place() {
    // Only the first place after a fault counts, so callers unwinding through check_value keep the
    // innermost position.
    if (failed_ && !placed_) {
        placed_ = true;
        fault_at_ = i_;
    }
}

bool Scanner::fail_at(std::string_view message) {
    fail(std::string(message));
    place();
    return false;
}

bool Scanner::fail_peek(std::string_view message) {
    fail(std::string(message));
    placed_ = true;
    // Points one past the cursor, capped at the text's end, so the column names the byte being
    // looked at.
    fault_at_ = std::min(s_.size(), i_ + 1);
    return false;
}

bool Scanner::end() {
    // True only when nothing but whitespace remains after the value.
    return skip_ws() < 0 || fail_peek(kTrailingCharacters);
}

int Scanner::skip_ws() {
    while (i_ < s_.size()) {
        const char c = s_[i_];
        if (c != ' ' && c != '\n' && c != '\t' && c != '\r') break;
        ++i_;
    }
    return peek();
}

bool Scanner::enter() {
    // Each container level costs one unit of the budget; leave gives it back.
    if (depth_left_ == 0) return fail_peek("recursion limit exceeded");
    --depth_left_;
    return true;
}

// Consumes a closing brace even when `ok` is false, but then keeps the earlier fault. Only with
// `ok` does a comma or any other byte here become a new fault.
bool Scanner::end_map(bool ok) {
    const int c = skip_ws();
    if (c == '}') {
        eat();
        return ok;
    }
    if (!ok) return false;
    if (c == ',') return fail_peek(kTrailingComma);
    return fail_peek(c < 0 ? kEofObject : kTrailingCharacters);
}

bool Scanner::end_seq(bool ok) {
    const int c = skip_ws();
    if (c == ']') {
        eat();
        return ok;
    }
    // After a failed element the comma is still eaten, but no new fault is made: `ok &&`
    // short-circuits and keeps the first fault.
    if (c == ',') {
        eat();
        const int next = skip_ws();
        return ok && fail_peek(next == ']' ? kTrailingComma : kTrailingCharacters);
    }
    if (!ok) return false;
    return fail_peek(c < 0 ? kEofList : kTrailingCharacters);
}

// Returns 1 with the key read into `key`, 0 at a closing brace, and a fault otherwise. `first`
// lets the first key come without a comma, so in "{,"a":1}" the leading comma falls through to
// "key must be a string".
int Scanner::next_map_key(bool& first, std::string& key) {
    int c = skip_ws();
    if (c == '}') return 0;
    // The end of the text is checked before the comma, so "{"a":1" ends with the object EOF fault.
    if (c < 0) return fail_step(kEofObject);
    if (c == ',' && !first) {
        eat();
        c = skip_ws();
    } else if (first) {
        first = false;
    } else {
        return fail_step("expected `,` or `}`");
    }
    if (c == '"') {
        eat();
        return parse_str(key) ? 1 : -1;
    }
    // A comma followed by the brace, as in "{"a":1,}", is a trailing comma.
    if (c == '}') return fail_step(kTrailingComma);
    if (c < 0) return fail_step(kEofValue);
    return fail_step("key must be a string");
}

// Same protocol as next_map_key, for arrays: on 1 the caller reads the element itself; "[1,]" ends
// as a trailing comma.
int Scanner::has_next_element(bool& first) {
    const int c = skip_ws();
    if (c < 0) return fail_step(kEofList);
    if (c == ']') return 0;
    if (first) {
        first = false;
        return 1;
    }
    if (c != ',') return fail_step("expected `,` or `]`");
    eat();
    const int next = skip_ws();
    if (next == ']') return fail_step(kTrailingComma);
    if (next < 0) return fail_step(kEofValue);
    return 1;
}

bool Scanner::parse_colon() {
    const int c = skip_ws();
    if (c == ':') {
        eat();
        return true;
    }
    return fail_peek(c < 0 ? kEofObject : "expected `:`");
}

bool Scanner::parse_ident(std::string_view rest) {
    // Each byte is eaten before it is compared, so a mismatch is placed just after the wrong byte;
    // "nul" at the end of the text gives the value EOF fault.
    for (char expected : rest) {
        const int c = peek();
        if (c < 0) return fail_at(kEofValue);
        eat();
        if (c != static_cast<unsigned char>(expected)) return fail_at("expected ident");
    }
    return true;
}

// Checks the syntax of a number from its first digit (after a leading '-'). The reader's and
// the skipper's words differ only where the text ends early.
bool Scanner::scan_number(bool ignoring, bool& is_float) {
    const std::size_t start = i_;
    // Text that ends early is an invalid number to the skipper but the value EOF fault to the
    // reader.
    const std::string_view early_end = ignoring ? kInvalidNumber : kEofValue;
    const int first = peek();
    if (first < 0) return fail_at(early_end);
    eat();
    // A leading zero must stand alone: "01" fails at the second digit.
    if (first == '0') {
        if (is_digit(peek())) return fail_peek(kInvalidNumber);
    } else if (is_digit(first)) {
        while (is_digit(peek())) eat();
    } else {
        return fail_at(kInvalidNumber);
    }
    is_float = false;
    // A point needs at least one digit after it, so "1." fails.
    if (peek() == '.') {
        eat();
        is_float = true;
        if (!is_digit(peek())) return fail_peek(peek() < 0 && !ignoring ? kEofValue : kInvalidNumber);
        while (is_digit(peek())) eat();
    }
    if (peek() == 'e' || peek() == 'E') {
        // The mantissa is kept so the range check below can see whether it has any non-zero digit.
        const std::string_view mantissa = s_.substr(start, i_ - start);
        eat();
        is_float = true;
        const bool positive_exp = peek() != '-';
        if (peek() == '+' || peek() == '-') eat();
        const int digit = peek();
        if (digit < 0) return fail_at(early_end);
        eat();
        // The first exponent byte is eaten before it is checked, so the fault for "1e+x" is placed
        // after the x.
        if (!is_digit(digit)) return fail_at(kInvalidNumber);
        // The reader counts the exponent in 32 bits: a positive exponent beyond that on a
        // non-zero number is out of range where it overflows; the skipper does not count.
        const bool grows = !ignoring && positive_exp && mantissa.find_first_of("123456789") != std::string_view::npos;
        std::int64_t exp = digit - '0';
        while (is_digit(peek())) {
            // The count is capped at 2^40 so it cannot overflow. Example: the reader fails
            // "1e3000000000" as out of range, while "0e3000000000" passes because its mantissa has
            // no non-zero digit.
            exp = std::min<std::int64_t>(exp * 10 + (peek() - '0'), std::int64_t{1} << 40);
            eat();
            if (grows && exp > std::numeric_limits<std::int32_t>::max()) return fail_at("number out of range");
        }
    }
    return true;
}

bool Scanner::parse_number(bool positive, Number& out) {
    // parse_scalar has already eaten a negative number's '-', so the token starts one byte back.
    const std::size_t start = positive ? i_ : i_ - 1;
    bool is_float = false;
    if (!scan_number(false, is_float)) return false;
    const std::string_view token = s_.substr(start, i_ - start);
    const std::string_view digits = positive ? token : token.substr(1);
    // Integers are tried in 64 bits first; one that overflows falls through to the double path.
    if (!is_float) {
        std::uint64_t value = 0;
        const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
        if (ec == std::errc{}) {
            if (positive) {
                out = Number{Number::Kind::Unsigned, value, 0, 0.0};
                return true;
            }
            // Negative integers go down to -2^63: 0 - value wraps in unsigned arithmetic, so 2^63
            // converts to the int64 minimum. "-0" has value 0 and is left to the double path,
            // where it becomes a Float -0.0.
            if (value != 0 && value <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) + 1) {
                out = Number{Number::Kind::Signed, 0, static_cast<std::int64_t>(0 - value), 0.0};
                return true;
            }
        }
    }
    double value = 0.0;
    const auto [end, ec] = std::from_chars(token.data(), token.data() + token.size(), value);
    // Out of range covers both overflow and underflow. too_large tells them apart: overflow is a
    // fault, while underflow becomes a zero with the number's sign.
    if (ec == std::errc::result_out_of_range && too_large(token)) return fail_at("number out of range");
    if (ec == std::errc::result_out_of_range) value = positive ? 0.0 : -0.0;
    out = Number{Number::Kind::Float, 0, 0, value};
    return true;
}

bool Scanner::decode_hex(std::uint16_t& out) {
    // With fewer than four bytes left, the cursor moves to the end, so the fault is placed there.
    if (s_.size() - i_ < 4) {
        i_ = s_.size();
        return fail_at(kEofString);
    }
    out = 0;
    for (int k = 0; k < 4; ++k) {
        // The cursor passes each digit before it is checked, which places a bad digit's fault just
        // after it.
        const int v = hex_value(static_cast<unsigned char>(s_[i_++]));
        if (v < 0) return fail_at(kInvalidEscape);
        out = static_cast<std::uint16_t>((out << 4) | v);
    }
    return true;
}

bool Scanner::parse_escape(std::string& out) {
    if (i_ >= s_.size()) return fail_at(kEofString);
    const char ch = s_[i_++];
    switch (ch) {
    case '"': out += '"'; return true;
    case '\\': out += '\\'; return true;
    case '/': out += '/'; return true;
    case 'b': out += '\b'; return true;
    case 'f': out += '\f'; return true;
    case 'n': out += '\n'; return true;
    case 'r': out += '\r'; return true;
    case 't': out += '\t'; return true;
    case 'u': break;
    default: return fail_at(kInvalidEscape);
    }
    std::uint16_t high = 0;
    if (!decode_hex(high)) return false;
    // A low surrogate cannot begin a pair; any unit outside the surrogate ranges is appended
    // directly as UTF-8.
    if (high >= 0xDC00 && high <= 0xDFFF) return fail_at(kLoneSurrogate);
    if (high < 0xD800 || high > 0xDBFF) {
        append_utf8(out, high);
        return true;
    }
    for (char expected : {'\\', 'u'}) {
        if (i_ >= s_.size()) return fail_at(kEofString);
        if (s_[i_++] != expected) return fail_at(kEndOfHexEscape);
    }
    std::uint16_t low = 0;
    if (!decode_hex(low)) return false;
    if (low < 0xDC00 || low > 0xDFFF) return fail_at(kLoneSurrogate);
    append_utf8(out, 0x10000 + ((static_cast<std::uint32_t>(high) - 0xD800) << 10) + (low - 0xDC00));
    return true;
}

bool Scanner::parse_str(std::string& out) {
    out.clear();
    std::size_t start = i_;
    for (;;) {
        // Plain bytes are copied with one append per run; escapes are decoded into `out` between
        // runs.
        i_ = run_end(s_, i_);
        if (i_ == s_.size()) return fail_at(kEofString);
        const char c = s_[i_];
        if (c == '"') {
            out.append(s_.data() + start, i_ - start);
            ++i_;
            // Stored text is bytes; a string that is not UTF-8 never enters a record.
            if (has_high_byte(out) && find_utf8_fault(out)) return fail_at("invalid unicode code point");
            return true;
        }
        if (c != '\\') {
            // The cursor passes the control byte first, so its fault is placed after it.
            ++i_;
            return fail_at(kControlCharacter);
        }
        out.append(s_.data() + start, i_ - start);
        ++i_;
        if (!parse_escape(out)) return false;
        start = i_;
    }
}

bool Scanner::ignore_escape() {
    if (i_ >= s_.size()) return fail_at(kEofString);
    switch (s_[i_++]) {
    case '"': case '\\': case '/': case 'b': case 'f': case 'n': case 'r': case 't': return true;
    case 'u': {
        std::uint16_t unused = 0;
        return decode_hex(unused);
    }
    default: return fail_at(kInvalidEscape);
    }
}

// Skips a string without copying it or checking its UTF-8; a control byte's fault is placed at the
// byte itself.
bool Scanner::ignore_str() {
    for (;;) {
        i_ = run_end(s_, i_);
        if (i_ == s_.size()) return fail_at(kEofString);
        const char c = s_[i_];
        if (c == '"') {
            ++i_;
            return true;
        }
        if (c != '\\') return fail_at(kControlCharacter);
        ++i_;
        if (!ignore_escape()) return false;
    }
}

// Skips one value without building it. Nesting is tracked on a byte stack, not by recursion,
// so a skipped value cannot exhaust the call stack; its levels count towards the limit.
bool Scanner::ignore_value() {
    // `frames` stacks the outer open containers by their bracket bytes; `enclosing` is the
    // innermost one while its next value is read, and 0 at the top level.
    std::string frames;
    int enclosing = 0;
    for (;;) {
        const int c = skip_ws();
        if (c < 0) return fail_peek(kEofValue);
        // `frame` stays 0 after a scalar and becomes the bracket after an opening one.
        int frame = 0;
        switch (c) {
        case 'n': eat(); if (!parse_ident("ull")) return false; break;
        case 't': eat(); if (!parse_ident("rue")) return false; break;
        case 'f': eat(); if (!parse_ident("alse")) return false; break;
        case '"': eat(); if (!ignore_str()) return false; break;
        case '[':
        case '{':
            if (!enter()) return false;
            if (enclosing) frames += static_cast<char>(enclosing);
            enclosing = 0;
            eat();
            frame = c;
            break;
        default: {
            if (c == '-') eat();
            else if (!is_digit(c)) return fail_peek(kExpectedValue);
            bool is_float = false;
            if (!scan_number(true, is_float)) return false;
        }
        }
        // After a scalar, the container it sat in takes over and a comma or close is expected.
        // After an opening bracket, only an immediate close (an empty container) is taken;
        // otherwise its first value follows. A top-level scalar ends the skip.
        bool accept_comma = false;
        if (!frame) {
            if (enclosing) {
                frame = enclosing;
                enclosing = 0;
            } else if (!frames.empty()) {
                frame = static_cast<unsigned char>(frames.back());
                frames.pop_back();
            } else {
                return true;
            }
            accept_comma = true;
        }
        // Trace for "[1,[]]": after 1 the comma continues. The inner "[" pushes the outer frame.
        // The inner "]" closes at once and pops back to the outer frame, whose "]" ends the skip
        // with frames empty.
        for (;;) {
            const int n = skip_ws();
            if (n < 0) return fail_peek(frame == '[' ? kEofList : kEofObject);
            if (n == ',' && accept_comma) {
                eat();
                break;
            }
            if (!((n == ']' && frame == '[') || (n == '}' && frame == '{'))) {
                if (accept_comma) return fail_peek(frame == '[' ? "expected `,` or `]`" : "expected `,` or `}`");
                break;
            }
            eat();
            // Each closed container gives its depth unit back.
            leave();
            if (frames.empty()) return true;
            frame = static_cast<unsigned char>(frames.back());
            frames.pop_back();
            accept_comma = true;
        }
        // Inside an object, the next value must be preceded by its key and colon.
        if (frame == '{') {
            const int q = skip_ws();
            if (q < 0) return fail_peek(kEofObject);
            if (q != '"') return fail_peek("key must be a string");
            eat();
            if (!ignore_str()) return false;
            const int colon = skip_ws();
            if (colon < 0) return fail_peek(kEofObject);
            if (colon != ':') return fail_peek("expected `:`");
            eat();
        }
        enclosing = frame;
    }
}

bool Scanner::parse_scalar(int c, Token& out) {
    switch (c) {
    case 'n': eat(); out.kind = Token::Kind::Null; return parse_ident("ull");
    case 't': eat(); out.kind = Token::Kind::Bool; out.boolean = true; return parse_ident("rue");
    case 'f': eat(); out.kind = Token::Kind::Bool; out.boolean = false; return parse_ident("alse");
    case '"': eat(); out.kind = Token::Kind::String; return parse_str(out.text);
    // The '-' is eaten here, which is why parse_number starts its token one byte back for a
    // negative number.
    case '-': eat(); out.kind = Token::Kind::Number; return parse_number(false, out.number);
    default:
        if (!is_digit(c)) return fail_peek(kExpectedValue);
        out.kind = Token::Kind::Number;
        return parse_number(true, out.number);
    }
}

// Reads a value with every check of a real read (strings decoded, numbers in range, the
// depth limit) but keeps nothing: set-aside values are read again from their text once the
// record's tag is known, so no tree of them is ever built.
bool Scanner::check_value() {
    const int c = skip_ws();
    if (c < 0) return fail_peek(kEofValue);
    bool ok = true;
    if (c == '[') {
        // leave runs before end_seq even after a failed element, so the depth budget is restored
        // on both paths; a failed enter has taken nothing.
        if (!enter()) return false;
        eat();
        bool first = true;
        for (;;) {
            const int step = has_next_element(first);
            if (step == 0) break;
            if (step < 0 || !check_value()) {
                ok = false;
                break;
            }
        }
        leave();
        ok = end_seq(ok);
    } else if (c == '{') {
        if (!enter()) return false;
        eat();
        bool first = true;
        for (;;) {
            // Keys are read into the member `key_` and discarded; only their syntax and UTF-8 are
            // checked.
            const int step = next_map_key(first, key_);
            if (step == 0) break;
            if (step < 0 || !parse_colon() || !check_value()) {
                ok = false;
                break;
            }
        }
        leave();
        ok = end_map(ok);
    } else {
        Token scalar;
        // Scalars take the same reads as a real value, so the number range and string checks
        // apply.
        ok = parse_scalar(c, scalar);
    }
    // Places any fault that no inner step placed, at the cursor where unwinding reached it.
    if (!ok) place();
    return ok;
}

}  // namespace tarvelin::json

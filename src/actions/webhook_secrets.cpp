/*
 * Builds every text form that a webhook address's secret parts may take in a server's answer, then
 * replaces each with "***". secret_forms splits the address (fragment dropped) into user info,
 * path segments and query items, keeps the parts that look like tokens or sit under a
 * secret-sounding name, and add_forms expands each into its raw, percent-decoded and JSON-escaped
 * spellings. hide_address_secrets adds the whole address, sorts the forms longest first, drops
 * duplicates and replaces them one after another in the text.
 */
#include "actions/webhook_secrets.hpp"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <vector>

#include "util/utf8.hpp"

namespace tarvelin {
namespace {

constexpr std::string_view kHidden = "***";
// Matched as substrings of the ASCII-lowercased name, so "apiKey", "access_token" and "Signature"
// all count.
constexpr std::string_view kSecretNames[] = {"key", "token", "secret", "sign", "pass", "pwd", "auth"};

bool has_digit(std::string_view s) {
    return std::any_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

std::size_t char_count(std::string_view s) {
    // Counts the bytes that are not UTF-8 continuation bytes, so one character counts once: "密钥ab"
    // is 8 bytes and 4 characters.
    return static_cast<std::size_t>(std::count_if(s.begin(), s.end(), [](char c) { return (c & 0xC0) != 0x80; }));
}

bool looks_like_token(std::string_view decoded) {
    const std::size_t n = char_count(decoded);
    // "abcdefgh" is not a token (8 characters, no digit); "abcdefg1" is, and so is any run of 16
    // characters.
    return n >= 16 || (n >= 8 && has_digit(decoded));
}

bool names_a_secret(std::string_view name) {
    std::string lower(name);
    // Only ASCII letters are lowered; other bytes stay as they are.
    for (char& c : lower) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c);
    return std::any_of(std::begin(kSecretNames), std::end(kSecretNames),
                       [&](std::string_view word) { return lower.find(word) != std::string::npos; });
}

int hex_digit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

std::string percent_decoded(std::string_view s, bool plus_is_blank) {
    std::string out;
    for (std::size_t k = 0; k < s.size(); ++k) {
        // Both hex digits must be present: a trailing "%4" or a "%zz" is kept as written. A
        // decoded byte may be any value.
        if (s[k] == '%' && k + 2 < s.size() && hex_digit(s[k + 1]) >= 0 && hex_digit(s[k + 2]) >= 0) {
            out += static_cast<char>(hex_digit(s[k + 1]) * 16 + hex_digit(s[k + 2]));
            k += 2;
        } else {
            // Form encoding writes a space as '+', so only query parts are also decoded that way.
            out += plus_is_blank && s[k] == '+' ? ' ' : s[k];
        }
    }
    return out;
}

// JSON string content as servers write it: the plain form (quote, backslash and control
// characters escaped), and the cautious form that also escapes the solidus and every
// non-ASCII character as \uXXXX (in lower- and upper-case hexadecimal).
std::vector<std::string> json_escaped(std::string_view s) {
    std::string plain, lower, upper;
    const auto unit = [&](char32_t u) {
        char buf[12];  // room for any unsigned the compiler cannot rule out
        std::snprintf(buf, sizeof buf, "\\u%04x", static_cast<unsigned>(u));
        lower += buf;
        std::snprintf(buf, sizeof buf, "\\u%04X", static_cast<unsigned>(u));
        upper += buf;
    };
    for (std::size_t k = 0; k < s.size();) {
        const Utf8Step step = next_utf8(s, k);
        const char32_t c = step.code_point;
        std::string both;
        if (c == '"' || c == '\\') {
            both = std::string("\\") + static_cast<char>(c);
        } else if (c < 0x20) {
            char buf[8];
            std::snprintf(buf, sizeof buf, "\\u%04x", static_cast<unsigned>(c));
            both = buf;
        }
        if (!both.empty()) {
            plain += both;
            lower += both;
            upper += both;
        } else if (c < 0x80) {
            plain += static_cast<char>(c);
            const std::string ascii = c == '/' ? "\\/" : std::string(1, static_cast<char>(c));
            lower += ascii;
            upper += ascii;
        } else {
            plain.append(s.substr(k, step.size));
            if (c >= 0x10000) {
                unit(0xD800 + ((c - 0x10000) >> 10));
                unit(0xDC00 + ((c - 0x10000) & 0x3FF));
            } else {
                unit(c);
            }
        }
        k += step.size;
    }
    return {plain, lower, upper};
}

// Every form of one secret part, as it stands in the address.
void add_forms(std::vector<std::string>& forms, std::string_view raw, bool in_query) {
    // Outside the query the second and third bases are equal; each base gives itself and its three
    // JSON forms, and the duplicates go later.
    for (const std::string& base : {std::string(raw), percent_decoded(raw, false), percent_decoded(raw, in_query)}) {
        for (auto& form : json_escaped(base)) forms.push_back(std::move(form));
        forms.push_back(base);
    }
}

std::string base64(std::string_view bytes) {
    static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    for (std::size_t k = 0; k < bytes.size(); k += 3) {
        const std::size_t n = std::min<std::size_t>(3, bytes.size() - k);
        std::uint32_t group = 0;
        for (std::size_t j = 0; j < 3; ++j)
            group = group << 8 | (j < n ? static_cast<unsigned char>(bytes[k + j]) : 0u);
        // j <= n writes n + 1 characters and pads with '=': "ab" (n = 2) gives "YWI=".
        for (std::size_t j = 0; j < 4; ++j) out += j <= n ? kAlphabet[(group >> (18 - 6 * j)) & 0x3f] : '=';
    }
    return out;
}

// The credentials as an HTTP client sends them for "user:password@" in the address: the
// base64 form of the decoded "user:password" after "Basic ".
void add_basic_auth_forms(std::vector<std::string>& forms, std::string_view userinfo) {
    // Without a colon the whole user info is the user and the password is empty, so "bob" is
    // encoded as "bob:".
    const auto colon = userinfo.find(':');
    const std::string user = percent_decoded(userinfo.substr(0, colon), false);
    const std::string password =
        colon == std::string_view::npos ? std::string() : percent_decoded(userinfo.substr(colon + 1), false);
    const std::string encoded = base64(user + ":" + password);
    // The plain JSON form of base64 text is that text itself, so the encoded value as sent is
    // covered too.
    for (auto& form : json_escaped(encoded)) forms.push_back(std::move(form));
}

// Always at least one part: "" gives one empty part, "a//b" gives "a", "" and "b".
std::vector<std::string_view> split(std::string_view s, char at) {
    std::vector<std::string_view> parts;
    for (;;) {
        const auto cut = s.find(at);
        parts.push_back(s.substr(0, cut));
        if (cut == std::string_view::npos) return parts;
        s.remove_prefix(cut + 1);
    }
}

// The forms of the address's secret parts.
std::vector<std::string> secret_forms(std::string_view url) {
    std::vector<std::string> forms;
    // The fragment goes first, so a '?' after '#' does not start a query.
    url = url.substr(0, url.find('#'));
    const auto query_at = url.find('?');
    const std::string_view query = query_at == std::string_view::npos ? std::string_view{} : url.substr(query_at + 1);
    std::string_view rest = url.substr(0, query_at);
    // Without "://" there is no authority: everything before '?' is split as a path.
    if (const auto scheme_end = rest.find("://"); scheme_end != std::string_view::npos) {
        rest.remove_prefix(scheme_end + 3);
        const auto path_at = rest.find('/');
        const std::string_view authority = rest.substr(0, path_at);
        if (const auto at = authority.rfind('@'); at != std::string_view::npos) {
            add_basic_auth_forms(forms, authority.substr(0, at));
            // User name and password are each hidden when at least 4 characters long once decoded;
            // the base64 credentials were added whatever their length.
            for (const auto part : split(authority.substr(0, at), ':'))
                if (char_count(percent_decoded(part, false)) >= 4) add_forms(forms, part, false);
        }
        // The path keeps its leading '/', so its first segment is empty and never counts as a
        // token.
        rest = path_at == std::string_view::npos ? std::string_view{} : rest.substr(path_at);
    }
    for (const auto segment : split(rest, '/'))
        if (looks_like_token(percent_decoded(segment, false))) add_forms(forms, segment, false);
    if (!query.empty()) {
        for (const auto item : split(query, '&')) {
            const auto equals = item.find('=');
            // An item without '=' has no name: its value qualifies only by looking like a token.
            const std::string_view name = equals == std::string_view::npos ? std::string_view{} : item.substr(0, equals);
            const std::string_view value = equals == std::string_view::npos ? item : item.substr(equals + 1);
            const std::string decoded = percent_decoded(value, true);
            // "v=2" stays; "sign=abcd" is hidden (4 characters under a secret name);
            // "access_token=abc" stays (3 characters).
            if (looks_like_token(decoded) || (names_a_secret(percent_decoded(name, true)) && char_count(decoded) >= 4))
                add_forms(forms, value, true);
        }
    }
    return forms;
}

void replace_all(std::string& text, std::string_view from) {
    // The search resumes after the inserted mask, so the mask itself is never matched again.
    for (auto at = text.find(from); at != std::string::npos; at = text.find(from, at + kHidden.size()))
        text.replace(at, from.size(), kHidden);
}

}  // namespace

std::string hide_address_secrets(std::string text, std::string_view url) {
    std::vector<std::string> forms = secret_forms(url);
    forms.emplace_back(url);
    // Longer forms first, so that no form is left half hidden by a shorter one inside it.
    std::sort(forms.begin(), forms.end(),
              [](const auto& a, const auto& b) { return a.size() != b.size() ? a.size() > b.size() : a < b; });
    // The sort puts equal forms side by side, so unique removes every duplicate.
    forms.erase(std::unique(forms.begin(), forms.end()), forms.end());
    for (const auto& form : forms)
        if (!form.empty()) replace_all(text, form);
    return text;
}

}  // namespace tarvelin

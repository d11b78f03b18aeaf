/*
 * Turns words into a desktop-entry Exec value in two layers: each word is quoted as an Exec
 * argument, then the joined line is escaped as a string value. desktop_entry_can_carry checks that
 * text fits both layers.
 */
#include "util/desktop_entry.hpp"

#include "util/utf8.hpp"

namespace tarvelin {
namespace {

std::string quote_exec_argument(std::string_view text) {
    std::string out = "\"";
    for (char c : text) {
        if (c == '"' || c == '`' || c == '$' || c == '\\') out += '\\';
        // Exec reads '%' as the start of a field code, so a literal one is doubled: "50%" becomes
        // "50%%".
        if (c == '%') out += '%';
        out += c;
    }
    return out + "\"";
}

}  // namespace

bool desktop_entry_can_carry(std::string_view text) {
    if (find_utf8_fault(text)) return false;
    // Bytes at 0x80 and above pass this loop, because the UTF-8 check above has already judged
    // them.
    for (unsigned char c : text)
        if ((c < 0x20 && c != '\n' && c != '\r' && c != '\t') || c == 0x7f) return false;
    return true;
}

std::string desktop_exec_value(const std::vector<std::string>& words) {
    std::string quoted;
    for (const auto& word : words) {
        if (!quoted.empty()) quoted += ' ';
        quoted += quote_exec_argument(word);
    }
    std::string escaped;
    // This pass runs over the already quoted text, so backslashes added there are doubled again.
    // The word a\b becomes "a\\b" after quoting and "a\\\\b" in the value.
    for (char c : quoted) {
        switch (c) {
            case '\\': escaped += "\\\\"; break;
            case '\n': escaped += "\\n"; break;
            case '\r': escaped += "\\r"; break;
            case '\t': escaped += "\\t"; break;
            default: escaped += c;
        }
    }
    return escaped;
}

}  // namespace tarvelin

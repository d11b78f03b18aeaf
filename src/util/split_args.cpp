/*
 * Splits in one pass, tracking whether a quote is open and whether a quote has made the current
 * word present.
 */
#include "util/split_args.hpp"

namespace tarvelin {

std::vector<std::string> split_args(std::string_view line) {
    std::vector<std::string> args;
    std::string current;
    bool present = false;
    bool quoted = false;
    for (char c : line) {
        if ((c == ' ' || c == '\t') && !quoted) {
            // Writing a "" b gives three arguments, the middle one empty. Two blanks in a row add
            // nothing, because present is false and current is empty. The input a"b c"d gives the
            // single argument "ab cd".
            if (present || !current.empty()) args.push_back(std::move(current));
            current.clear();
            present = false;
        } else if (c == '"') {
            quoted = !quoted;
            present = true;
        } else {
            current.push_back(c);
        }
    }
    if (present || !current.empty()) args.push_back(std::move(current));
    return args;
}

}  // namespace tarvelin

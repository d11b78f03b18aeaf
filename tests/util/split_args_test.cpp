/*
 * Checks split_args: blanks and tabs separate arguments, double quotes group text and can yield an
 * empty argument, an unclosed quote runs to the end, and backslashes and newlines stay as they
 * are.
 */
#include "util/split_args.hpp"

#include <gtest/gtest.h>

namespace tarvelin {
namespace {

TEST(SplitArgs, BlanksTabsAndQuotes) {
    using Args = std::vector<std::string>;
    struct Case {
        std::string line;
        Args args;
    } cases[] = {
        {" \t  \t", {}},
        {"a \"b c\" \"\" d", {"a", "b c", "", "d"}},
        {"  -v\t\tnow  ", {"-v", "now"}},
        {"C:\\dir\\x \"open", {"C:\\dir\\x", "open"}},
        {"\"half open and more", {"half open and more"}},
        {"x\"y\"z \"\"\"\"", {"xyz", ""}},
        {"line\nbreak", {"line\nbreak"}},
        {"\"\"", {""}},
    };
    for (const auto& c : cases) EXPECT_EQ(split_args(c.line), c.args) << c.line;
}

}  // namespace
}  // namespace tarvelin

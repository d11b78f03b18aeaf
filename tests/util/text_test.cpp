#include <gtest/gtest.h>

#include "util/text.hpp"

namespace tarvelin {
namespace {

TEST(TrimUnicodeWs, RemovesWhiteSpaceAtBothEndsOnly) {
    const struct {
        std::string_view in, out;
    } cases[] = {
        {"", ""},
        {"  \t\r\n", ""},
        {" a b ", "a b"},
        {"\u3000路径\u3000", "路径"},             // ideographic space
        {"\u00a0x\u2028", "x"},                   // no-break space, line separator
        {"\u200bx", "\u200bx"},                   // zero-width space is not White_Space
        {"x\xe3\x80", "x\xe3\x80"},               // a cut sequence stays
        {"\x85x", "\x85x"},                       // a lone continuation byte is no U+0085
        {"\xc2\x85x\xc2\x85", "x"},               // U+0085 itself is
    };
    for (const auto& c : cases) EXPECT_EQ(trim_unicode_ws(c.in), c.out) << c.in;
}

}  // namespace
}  // namespace tarvelin

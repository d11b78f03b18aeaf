#include "actions/text_tail.hpp"

#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "util/text.hpp"
#include "util/utf8.hpp"

namespace tarvelin {
namespace {

const std::string kBad = "\xEF\xBF\xBD";  // U+FFFD

TEST(OutputText, ReplacesEachMaximalInvalidSubpartOnce) {
    struct Case {
        std::string in, out;
    } cases[] = {
        {"plain 文字", "plain 文字"},
        {"a\xFF" "b", "a" + kBad + "b"},
        {"\xE6\x96", kBad},                              // truncated at the end
        {"\xE6\x96" "x", kBad + "x"},                    // truncated before an ASCII byte
        {"\xF0\x80\x80", kBad + kBad + kBad},            // overlong lead: every byte on its own
        {"\xED\xA0\x80", kBad + kBad + kBad},            // a surrogate
        {"\xC0\xAF", kBad + kBad},
        {"\xF4\x90\x80\x80", kBad + kBad + kBad + kBad},  // above U+10FFFF
        {"\x80\x80", kBad + kBad},
    };
    for (const auto& c : cases) EXPECT_EQ(replace_invalid_utf8(c.in), c.out) << c.in;
}

TEST(CharCuts, CountUnicodeScalarValues) {
    EXPECT_EQ(tail_chars("砚铃abc", 4), "铃abc");
    EXPECT_EQ(tail_chars("ab", 5), "ab");
    EXPECT_EQ(tail_chars("", 3), "");
    EXPECT_EQ(first_chars("砚铃abc", 3), "砚铃a");
    EXPECT_EQ(first_chars("ab", 0), "");
    EXPECT_EQ(first_chars("ab", 9), "ab");
}

// The whole stream, decoded and trimmed, as the bounded tail must reproduce it.
std::string reference(const std::string& stream) { return std::string(trim_unicode_ws(replace_invalid_utf8(stream))); }

TEST(OutputTail, KeepsTheTextsEndExactlyForAnyStream) {
    const std::vector<std::string> pieces = {"a", "文", " ", "\t", "\n", "\xE3\x80\x80" /* U+3000 */, "\xFF", "\xE3\x80",
                                             std::string(300, ' '), std::string(300, 'x'), std::string(90, '\n')};
    constexpr std::size_t keep = 64;
    std::mt19937 random(7);
    for (int round = 0; round < 3000; ++round) {
        std::string stream;
        const int length = 1 + static_cast<int>(random() % 40);
        for (int i = 0; i < length; ++i) stream += pieces[random() % pieces.size()];
        OutputTail tail(keep);
        for (std::size_t at = 0; at < stream.size();) {
            const std::size_t chunk = 1 + random() % 50;
            tail.append(std::string_view(stream).substr(at, chunk));
            at += chunk;
        }
        ASSERT_EQ(tail_chars(tail.text(), keep / 4), tail_chars(reference(stream), keep / 4)) << "round " << round;
    }
}

TEST(OutputTail, ShortStreamsAreKeptWhole) {
    OutputTail tail(1024);
    tail.append("  \n hello ");
    tail.append("world\n\n");
    EXPECT_EQ(tail.text(), "hello world");
}

}  // namespace
}  // namespace tarvelin

#include "util/lowercase.hpp"

#include <gtest/gtest.h>

namespace tarvelin {
namespace {

TEST(ToLowerUnicode, FullLowerCasing) {
    const struct {
        std::string text, lower;
    } cases[] = {
        {"NOTEPAD.EXE", "notepad.exe"},
        {"ÄÖÜ-Straße", "äöü-straße"},
        {"ДИСК", "диск"},
        {"ＡＢＣ", "ａｂｃ"},           // full-width letters
        {"\U00010400", "\U00010428"},   // Deseret, outside the basic plane
        {"\u2126\u212A", "\u03C9k"},    // ohm and kelvin signs
        {"\u01C5", "\u01C6"},           // title-case digraph
        {"İSTANBUL", "i\u0307stanbul"}, // dotted capital I expands
        {"ΟΔΟΣ", "οδος"},               // final sigma
        {"ΟΔΟΣ.EXE", "οδοσ.exe"},       // '.' is looked through, a letter follows
        {"ΟΔΟΣ EXE", "οδος exe"},
        {"Σ", "σ"},                     // nothing cased before it
        {"ΑΣ\u0301", "ας\u0301"},       // combining mark after it
        {"微信.exe", "微信.exe"},
        {"a\xFF" "b\xE4\xB8", "a\uFFFDb\uFFFD"},  // broken UTF-8 replaced
        {"", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(to_lower_unicode(c.text), c.lower) << c.text;
}

}  // namespace
}  // namespace tarvelin

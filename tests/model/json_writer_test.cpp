#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <string>

#include "model/json_writer.hpp"

namespace tarvelin {
namespace {

std::string written(std::string_view text) {
    std::string out;
    json::append_string(out, text);
    return out;
}

// Strings are looked at eight bytes at a time: every character that needs an escape, and some
// that do not, is written as a dump writes it wherever it stands in a word, at the ends included.
TEST(JsonWriter, EveryCharacterAtEveryPlaceInAWordIsWrittenAsADumpWritesIt) {
    std::vector<std::string> characters;
    for (int c = 0; c < 0x80; ++c) characters.emplace_back(1, static_cast<char>(c));
    for (const char* other : {"é", "中", "😀", "\u3000", "\x7f"}) characters.emplace_back(other);
    for (const auto& character : characters) {
        for (std::size_t at = 0; at <= 17; ++at) {
            for (std::size_t length : {at, at + 1, std::size_t{24}}) {
                std::string text(length, 'a');
                text.insert(at, character);
                EXPECT_EQ(written(text), nlohmann::json(text).dump())
                    << "character " << static_cast<int>(static_cast<unsigned char>(character[0])) << " at " << at
                    << " of " << text.size();
            }
        }
    }
    EXPECT_EQ(written(""), "\"\"");
    EXPECT_EQ(written(std::string(16, '"')), nlohmann::json(std::string(16, '"')).dump());
}

TEST(JsonWriter, KeysAreQuotedAndFollowedByAColon) {
    std::string out = "{";
    json::append_key(out, "retryCount");
    json::append_key(out, "");
    EXPECT_EQ(out, R"({"retryCount":"":)");
}

}  // namespace
}  // namespace tarvelin

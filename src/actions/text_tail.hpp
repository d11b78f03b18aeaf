#pragma once
// Output and answer texts as people read them: decoded leniently and cut by characters.
#include <cstddef>
#include <string>
#include <string_view>

namespace tarvelin {

// The last `count` characters (Unicode scalar values) of valid UTF-8 text, or the text itself.
std::string tail_chars(std::string_view text, std::size_t count);
// The first `count` characters of valid UTF-8 text, or the text itself.
std::string first_chars(std::string_view text, std::size_t count);

// A bounded tail of a byte stream that still gives the stream's decoded and trimmed text exactly
// in its last keep_bytes / 4 characters, however long the stream and its blank runs are.
class OutputTail {
public:
    explicit OutputTail(std::size_t keep_bytes) : keep_(keep_bytes) {}

    void append(std::string_view bytes);
    std::string text() const;

private:
    void compact();

    std::size_t keep_;
    std::string bytes_;             // the kept end of the stream
    std::string held_;              // content before a long blank run that bytes_ then holds alone
    bool dropped_content_ = false;  // something other than blanks was cut from the front
};

}  // namespace tarvelin

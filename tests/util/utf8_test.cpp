/*
 * Checks the UTF-8 helpers and write_all. replace_invalid_utf8 puts one U+FFFD for each maximal
 * ill-formed subpart, and find_utf8_fault reports where the first bad sequence starts and how long
 * it is. write_all must write a large buffer whole or return the errno of the failing write.
 */
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <iterator>

#include <gtest/gtest.h>

#include "support/temp_dir.hpp"
#include "util/unique_fd.hpp"
#include "util/utf8.hpp"
#include "util/write_all.hpp"

namespace tarvelin {
namespace {

// E0 allows only A0..BF next, so in the over-long case each of the three bytes is its own subpart:
// three replacements and a fault length of 1.
TEST(Utf8, FaultsAreFoundAndReplacedByTheirMaximalSubpart) {
    const struct {
        std::string_view in;
        std::string_view replaced;
        // fault_length is empty when the input ends inside a sequence, as in the last case.
        std::optional<std::size_t> fault_at, fault_length;
    } cases[] = {
        {"", "", std::nullopt, std::nullopt},
        {"a路径😀", "a路径😀", std::nullopt, std::nullopt},
        {"a\xFF" "b", "a\uFFFDb", 1, 1},
        {"\xE4\xB8" "b", "\uFFFDb", 0, 2},          // a sequence broken off by another character
        {"\xE0\x80\x80", "\uFFFD\uFFFD\uFFFD", 0, 1},  // over-long
        {"\xED\xA0\x80", "\uFFFD\uFFFD\uFFFD", 0, 1},  // a surrogate
        {"ok\xF0\x9F\x98", "ok\uFFFD", 2, std::nullopt},  // cut off at the end
    };
    for (const auto& c : cases) {
        EXPECT_EQ(replace_invalid_utf8(c.in), c.replaced) << c.in;
        const auto fault = find_utf8_fault(c.in);
        EXPECT_EQ(fault.has_value(), c.fault_at.has_value()) << c.in;
        if (!fault || !c.fault_at) continue;
        EXPECT_EQ(fault->index, *c.fault_at) << c.in;
        EXPECT_EQ(fault->length, c.fault_length) << c.in;
    }
}

TEST(WriteAll, WritesEveryByteOrAnswersTheError) {
    testing::TempDir dir;
    const auto path = dir / "out";
    const std::string bytes(3 << 20, 'x');
    {
        UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600));
        ASSERT_TRUE(fd.valid());
        EXPECT_EQ(write_all(fd.get(), bytes), 0);
        EXPECT_EQ(fd.close(), 0);
        EXPECT_FALSE(fd.valid());
    }
    std::ifstream in(path, std::ios::binary);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), bytes);

    UniqueFd read_only(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    // A descriptor opened read-only fails the write with EBADF, which comes back as the return
    // value.
    EXPECT_EQ(write_all(read_only.get(), "y"), EBADF);
}

}  // namespace
}  // namespace tarvelin

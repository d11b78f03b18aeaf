/*
 * Checks that format_ts turns a signed count of seconds since the epoch into local wall-clock text
 * for a zone found by find_zone. Once the instant lies outside the years the text form can hold,
 * the expected text is the plain decimal number instead. Each row pairs a zone name, an instant
 * and the exact expected text.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>

#include "clock/format_ts.hpp"
#include "clock/local_zone.hpp"

namespace tarvelin {
namespace {

// Rows cover a whole-hour offset (instant 0 in a zone eight hours ahead reads 08:00), a negative
// instant, and both sides of a summer-time change. They also cover two different instants that
// give the same text in the repeated autumn hour, signed and five-digit years, and the seconds
// just inside and just outside the text range.
TEST(FormatTs, LocalTextInTheGivenZone) {
    const struct {
        const char* zone;
        std::int64_t t;
        const char* text;
    } cases[] = {
        {"Asia/Shanghai", 0, "1970-01-01 08:00:00"},
        {"Etc/UTC", -1, "1969-12-31 23:59:59"},
        {"Etc/UTC", 1740830400, "2025-03-01 12:00:00"},
        {"Europe/Berlin", 1743296400, "2025-03-30 03:00:00"},  // first instant of summer time
        {"Europe/Berlin", 1743296399, "2025-03-30 01:59:59"},
        {"Europe/Berlin", 1761438600, "2025-10-26 02:30:00"},  // the repeated hour, first pass
        {"Europe/Berlin", 1761442200, "2025-10-26 02:30:00"},  // and second pass
        // Past the zone files' last listed change, their footer's rule goes on.
        {"Europe/Berlin", 2161591200, "2038-07-01 12:00:00"},
        {"Europe/Berlin", 4118119200, "2100-07-01 12:00:00"},
        {"Australia/Lord_Howe", 2161555200, "2038-07-01 10:30:00"},
        {"Australia/Sydney", 2161555200, "2038-07-01 10:00:00"},
        {"Etc/UTC", -62167219200, "0000-01-01 00:00:00"},
        {"Etc/UTC", -62167219201, "-0001-12-31 23:59:59"},
        {"Etc/UTC", 253402300800, "10000-01-01 00:00:00"},
        {"Etc/UTC", 8210266876799, "262142-12-31 23:59:59"},  // last representable second
        {"Etc/UTC", 8210266876800, "8210266876800"},
        {"Etc/UTC", -8334601228800, "-262143-01-01 00:00:00"},
        {"Etc/UTC", -8334601228801, "-8334601228801"},
    };
    for (const auto& c : cases) {
        const auto* zone = find_zone(c.zone);
        // ASSERT stops the test at an unknown zone, before the null pointer is dereferenced on the
        // next line.
        ASSERT_NE(zone, nullptr) << c.zone;
        EXPECT_EQ(format_ts(c.t, *zone), c.text) << c.zone << " " << c.t;
    }
}

// The int64 limits lie far outside the text range, so both must come back as their digits, the
// minimum keeping its sign.
TEST(FormatTs, ExtremesGiveTheNumberItself) {
    const auto& utc = *find_zone("Etc/UTC");
    EXPECT_EQ(format_ts(std::numeric_limits<std::int64_t>::max(), utc), "9223372036854775807");
    EXPECT_EQ(format_ts(std::numeric_limits<std::int64_t>::min(), utc), "-9223372036854775808");
}

}  // namespace
}  // namespace tarvelin

#include <gtest/gtest.h>

#include "clock/local_zone.hpp"

namespace tarvelin {
namespace {

TEST(LocalZone, FindsKnownZonesAndRefusesUnknownNames) {
    ASSERT_NE(find_zone("Europe/Berlin"), nullptr);
    EXPECT_EQ(find_zone("Europe/Berlin")->name(), "Europe/Berlin");
    EXPECT_EQ(find_zone("Nowhere/Atlantis"), nullptr);
    EXPECT_EQ(find_zone(""), nullptr);
}

TEST(LocalZone, IsChosenOnceAndStaysTheSame) {
    const auto& first = local_zone();
    EXPECT_EQ(&first, &local_zone());
}

}  // namespace
}  // namespace tarvelin

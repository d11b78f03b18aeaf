#include "platform/machine_id.hpp"

#include <fstream>
#include <iterator>
#include <string>

#include <gtest/gtest.h>

namespace tarvelin {
namespace {

// The id is a keyed hash of the machine's own, the same in every version (the records of shared
// backup folders hold it), and never the machine's own id.
TEST(MachineId, DerivedFromTheMachinesOwnIdWithoutShowingIt) {
    const std::string own = "3d1219c7c4c5404aaa1f6d2a48adfda4";
    EXPECT_EQ(app_machine_id(own + "\n"), "da43b70d74fc287dbd795fe6211ee07a");
    EXPECT_EQ(app_machine_id(own), app_machine_id(own + "\n"));
    EXPECT_NE(app_machine_id("3d1219c7c4c5404aaa1f6d2a48adfda5"), app_machine_id(own));
    // A file not yet set up, or holding no id.
    for (const std::string text : {"", "\n", "uninitialized\n", "3D1219C7C4C5404AAA1F6D2A48ADFDA4\n",
                                   "3d1219c7c4c5404aaa1f6d2a48adfda\n", "3d1219c7c4c5404aaa1f6d2a48adfda4a\n",
                                   "3d1219c7c4c5404aaa1f6d2a48adfda4\n\n"}) {
        EXPECT_FALSE(app_machine_id(text)) << text;
    }

    std::ifstream in("/etc/machine-id", std::ios::binary);
    const std::string file{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    EXPECT_EQ(machine_id(), app_machine_id(file).value_or(""));
    EXPECT_TRUE(machine_id().empty() || is_machine_id(machine_id())) << machine_id();
}

}  // namespace
}  // namespace tarvelin

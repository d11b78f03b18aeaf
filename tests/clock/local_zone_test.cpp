#include <gtest/gtest.h>

#include <fstream>

#include "clock/local_zone.hpp"
#include "support/temp_dir.hpp"

namespace tarvelin {
namespace {

namespace fs = std::filesystem;

TEST(LocalZone, FindsKnownZonesAndRefusesUnknownNames) {
    ASSERT_NE(find_zone("Europe/Berlin"), nullptr);
    EXPECT_EQ(find_zone("Europe/Berlin")->name(), "Europe/Berlin");
    EXPECT_EQ(find_zone("Nowhere/Atlantis"), nullptr);
    EXPECT_EQ(find_zone(""), nullptr);
}

void point(const fs::path& link, const fs::path& target) {
    fs::remove(link);
    fs::create_symlink(target, link);
}

// The zone follows the file as the system changes it, without a restart.
TEST(LocalZone, AChangeOfTheSystemsZoneIsSeenByTheNextCall) {
    testing::TempDir dir;
    const fs::path localtime = dir / "localtime";
    point(localtime, "/usr/share/zoneinfo/Europe/Berlin");
    EXPECT_EQ(system_zone(localtime).name(), "Europe/Berlin");
    EXPECT_EQ(system_zone(localtime).name(), "Europe/Berlin");

    point(localtime, "/usr/share/zoneinfo/Asia/Tokyo");
    EXPECT_EQ(system_zone(localtime).name(), "Asia/Tokyo");
    point(localtime, "../../usr/share/zoneinfo/America/New_York");  // relative, as timedatectl may write it
    fs::create_directories(dir / "a" / "b");
    fs::rename(localtime, dir / "a" / "b" / "localtime");
    EXPECT_EQ(system_zone(dir / "a" / "b" / "localtime").name(), "America/New_York");
    fs::rename(dir / "a" / "b" / "localtime", localtime);

    // A copied zone file names its zone in "timezone" beside it; a change of that name is seen.
    fs::remove(localtime);
    fs::copy_file("/usr/share/zoneinfo/Europe/Paris", localtime);
    std::ofstream(dir / "timezone") << "Europe/Paris\n";
    EXPECT_EQ(system_zone(localtime).name(), "Europe/Paris");
    std::ofstream(dir / "timezone") << "Australia/Sydney\n";
    EXPECT_EQ(system_zone(localtime).name(), "Australia/Sydney");

    // Nothing to read: UTC.
    fs::remove(localtime);
    fs::remove(dir / "timezone");
    EXPECT_EQ(system_zone(localtime).name(), "Etc/UTC");
    point(localtime, "/nowhere/Mars/Olympus");
    EXPECT_EQ(system_zone(localtime).name(), "Etc/UTC");
}

TEST(LocalZone, TzNamesTheZoneWhileItIsSet) {
    const char* saved = std::getenv("TZ");
    const std::string kept = saved ? saved : "";
    ::setenv("TZ", ":Asia/Kolkata", 1);
    EXPECT_EQ(local_zone().name(), "Asia/Kolkata");
    ::setenv("TZ", "Europe/Oslo", 1);
    EXPECT_EQ(local_zone().name(), "Europe/Oslo");
    ::unsetenv("TZ");
    EXPECT_EQ(&local_zone(), &system_zone("/etc/localtime"));
    if (saved) ::setenv("TZ", kept.c_str(), 1);
}

}  // namespace
}  // namespace tarvelin

/*
 * Checks that a property seeded from the environment wins over the caller's default, and that a
 * later property_set replaces the seeded value.
 */
#include <gtest/gtest.h>

#include <utils/Properties.h>

using namespace android;

// The test runs with RAVLO_PROP_vekmm_ravlo_enableoffload=1.
TEST(PropertySeedTest, EnvironmentSeedsTheStore) {
    char value[PROPERTY_VALUE_MAX];
    property_get("vekmm.ravlo.enableoffload", value, "0");
    EXPECT_STREQ("1", value);
    property_set("vekmm.ravlo.enableoffload", "0");
    property_get("vekmm.ravlo.enableoffload", value, "1");
    EXPECT_STREQ("0", value);
}

// Shared main of the test suites.
#include <gtest/gtest.h>

int main(int argc, char** argv) {
    // Death tests fork; re-running the test body in the child is the safe style with threads around.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}

// Runs the fatal check macros inside EXPECT_DEATH and matches the file, line and condition they
// print, then reads ordinary log lines back through ScopedLogCapture. LOG_TAG is defined ahead of
// the includes because the log macros take their tag from it. The capture test changes the
// process-wide minimum priority, so it saves the old value and puts it back at the end.
#define LOG_TAG "LogTest"

#include <gtest/gtest.h>

#include <foundation/ADebug.h>
#include <log/log.h>
#include <log/log_capture.h>

using namespace android;

TEST(LogTest, FatalChecksPrintFileLineAndCondition) {
    const int a = 1, b = 2;
    EXPECT_DEATH(CHECK(a == b), "tests/platform/LogTest\\.cpp:[0-9]+ CHECK\\(a == b\\) failed\\.");
    EXPECT_DEATH(CHECK_EQ(a, b), "tests/platform/LogTest\\.cpp:[0-9]+ CHECK_EQ\\( a,b\\) failed: 1 vs\\. 2");
    EXPECT_DEATH(CHECK_GT(a, b), "CHECK_GT\\( a,b\\) failed: 1 vs\\. 2");
    EXPECT_DEATH(TRESPASS(), "tests/platform/LogTest\\.cpp:[0-9]+ Should not be here\\.");
    EXPECT_DEATH(LOG_ALWAYS_FATAL("Should not be here. "), "Should not be here\\. ");
    EXPECT_DEATH(LOG_ALWAYS_FATAL_IF(a < b, "fatal %d", 7), "fatal 7");
    // Passing checks do nothing.
    CHECK(a < b);
    CHECK_LE(a, b);
    CHECK_NE(a, b);
    LOG_ALWAYS_FATAL_IF(a > b, "never");
}

TEST(LogTest, CaptureSeesLinesBelowThePrintedThreshold) {
    const int saved = getMinLogPriority();
    setMinLogPriority(ANDROID_LOG_ERROR);
    {
        ScopedLogCapture capture;
        ALOGV("verbose %d", 1);
        ALOGI("[%d] Attempt to perform %s in wrong state: mState=(%d)", 3, "setLooping", 1);
        ALOGE("an error");
        EXPECT_TRUE(capture.contains("verbose 1", "LogTest"));
        EXPECT_TRUE(capture.contains("[3] Attempt to perform setLooping in wrong state: mState=(1)"));
        EXPECT_FALSE(capture.contains("an error", "OtherTag"));
        // All three lines are captured although the threshold is ERROR, since the capture does not
        // follow that threshold.
        EXPECT_EQ(3u, capture.lines().size());
        EXPECT_EQ(ANDROID_LOG_INFO, capture.lines()[1].prio);
        ScopedLogCapture warnOnly(ANDROID_LOG_WARN);
        ALOGI("info");
        ALOGW("warn");
        // The inner capture has its own minimum, so the info line is left out and only the warning
        // counts.
        EXPECT_EQ(1u, warnOnly.lines().size());
        capture.clear();
        EXPECT_TRUE(capture.lines().empty());
    }
    EXPECT_FALSE(__android_log_is_loggable_prio(ANDROID_LOG_INFO));
    setMinLogPriority(saved);
}

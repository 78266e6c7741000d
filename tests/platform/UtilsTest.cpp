/*
 * Checks the small utility classes: containers, strings, mutex with condition, properties and
 * thread priority. Each test builds its own objects, but properties live in a store outside the
 * test, so the keys used there belong to that test alone.
 */
#include <thread>

#include <gtest/gtest.h>

#include <foundation/ALooper.h>
#include <foundation/AString.h>
#include <utils/Condition.h>
#include <utils/KeyedVector.h>
#include <utils/List.h>
#include <utils/Mutex.h>
#include <utils/Properties.h>
#include <utils/SortedVector.h>
#include <utils/String16.h>
#include <utils/String8.h>
#include <utils/Threads.h>
#include <utils/Vector.h>

using namespace android;

TEST(UtilsTest, Containers) {
    Vector<int> v;
    EXPECT_EQ(0, v.add(5));
    v.push_back(7);
    // The value comes first and the index second: 6 goes in at position 1, between 5 and 7.
    v.insertAt(6, 1);
    EXPECT_EQ((std::vector<int>{5, 6, 7}), v.std());
    v.removeAt(0);
    EXPECT_EQ(6, v[0]);
    v.editItemAt(1) = 9;
    EXPECT_EQ(9, v.itemAt(1));
    EXPECT_EQ(-1, v.removeAt(5));

    List<int> list;
    list.push_back(1);
    list.push_back(2);
    list.push_front(0);
    auto it = list.erase(list.begin());
    // Erasing returns the element after the erased one, here 1 once 0 is gone.
    EXPECT_EQ(1, *it);
    EXPECT_EQ(2u, list.size());

    KeyedVector<int, const char*> kv;
    kv.add(30, "c");
    kv.add(10, "a");
    kv.add(20, "b");
    EXPECT_EQ(10, kv.keyAt(0));
    EXPECT_STREQ("b", kv.valueFor(20));
    EXPECT_EQ(NAME_NOT_FOUND, kv.indexOfKey(15));
    kv.removeItem(10);
    EXPECT_EQ(2u, kv.size());

    SortedVector<int> sv;
    sv.add(3);
    sv.add(1);
    sv.add(3);
    // The second 3 is a duplicate and is not stored, which leaves {1, 3}.
    EXPECT_EQ(2u, sv.size());
    EXPECT_EQ(1, sv[0]);
    EXPECT_EQ(1, sv.indexOf(3));
}

TEST(UtilsTest, Strings) {
    String8 s("abc");
    s.appendFormat("-%d", 5);
    EXPECT_STREQ("abc-5", s.string());
    EXPECT_EQ(5u, s.length());
    String16 wide("\xE2\x82\xAC x \xF0\x9F\x8E\xB5");  // euro sign, a non-BMP note
    // The euro sign, two spaces and the x take one unit each, the note takes a surrogate pair: 4 +
    // 2 = 6.
    EXPECT_EQ(6u, wide.size());
    EXPECT_STREQ("\xE2\x82\xAC x \xF0\x9F\x8E\xB5", String8(wide).string());

    AString a("Video/AVC");
    EXPECT_TRUE(a.startsWithIgnoreCase("video/"));
    EXPECT_TRUE(a.equalsIgnoreCase("video/avc"));
    EXPECT_FALSE(a.startsWith("video/"));
    a.append(42);
    EXPECT_STREQ("Video/AVC42", a.c_str());
    EXPECT_STREQ("7 us (0.50 secs)", AStringPrintf("%lld us (%.2f secs)", 7LL, 0.5).c_str());
}

TEST(UtilsTest, ConditionTimesOutOnTheMonotonicClock) {
    Mutex lock;
    Condition cond;
    Mutex::Autolock l(lock);
    const int64_t start = ALooper::GetNowUs();
    EXPECT_EQ(TIMED_OUT, cond.waitRelative(lock, 30000000LL));
    // The wait is given in nanoseconds and the clock in microseconds: 30 ms is 30000, less 1 ms of
    // tolerance.
    EXPECT_GE(ALooper::GetNowUs() - start, 29000);

    bool flag = false;
    // The thread cannot set the flag until the wait below releases the mutex, so the signal cannot
    // be missed.
    std::thread t([&]() {
        Mutex::Autolock l2(lock);
        flag = true;
        cond.signal();
    });
    while (!flag) ASSERT_NE(TIMED_OUT, cond.waitRelative(lock, 5000000000LL));
    lock.unlock();
    t.join();
    // Taken again because the Autolock from the top of the test unlocks the mutex when it goes out
    // of scope.
    lock.lock();
}

TEST(UtilsTest, PropertiesAndPriority) {
    char value[PROPERTY_VALUE_MAX];
    EXPECT_EQ(1, property_get("test.unset.key", value, "0"));
    EXPECT_STREQ("0", value);
    EXPECT_EQ(0, property_set("test.key", "17"));
    property_get("test.key", value, "0");
    EXPECT_STREQ("17", value);
    property_set("test.key", nullptr);
    property_get("test.key", value, "");
    EXPECT_STREQ("", value);
    EXPECT_EQ(-1, property_set("test.key", std::string(200, 'x').c_str()));

    // A raise the process may not make is tolerated.
    EXPECT_EQ(0, androidSetThreadPriority(0, ANDROID_PRIORITY_AUDIO));
    EXPECT_EQ(0, androidSetThreadPriority(0, ANDROID_PRIORITY_NORMAL));
}

/*
 * Exercises strong and weak references on one thread and on several. Tracked objects count
 * themselves in gAlive, so a test notes the count first and expects the same number once its last
 * strong reference is gone. Weak references are then promoted to show that they never bring back a
 * deleted object. The threaded tests join their threads before the final checks.
 */
#include <atomic>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include <utils/RefBase.h>

using namespace android;

namespace {

std::atomic<int> gAlive(0);

// Reference-counted probe. The destructor overwrites value with -1, so a reader that still sees
// 42, 7 or 9 holds a live object. With self set, the destructor also tries to promote that weak
// reference and records the outcome.
struct Tracked : public RefBase {
    explicit Tracked(int v = 42) : value(v) { gAlive++; }
    ~Tracked() override {
        // A weak reference to a dying object never promotes.
        if (self != nullptr) promotedInDestructor = self->promote() != nullptr;
        value = -1;
        gAlive--;
    }
    void onFirstRef() override { firstRefs++; }
    void onLastStrongRef(const void*) override { lastRefs++; }

    int value;
    int firstRefs = 0;
    int lastRefs = 0;
    wp<Tracked>* self = nullptr;
    static bool promotedInDestructor;
};
bool Tracked::promotedInDestructor = false;

struct Light : public LightRefBase<Light> {
    explicit Light(std::atomic<int>* d) : deleted(d) {}
    ~Light() { (*deleted)++; }
    std::atomic<int>* deleted;
};

}  // namespace

TEST(RefBaseTest, LastStrongReferenceDeletesAndWeakStopsPromoting) {
    const int before = gAlive;
    wp<Tracked> weak;
    {
        sp<Tracked> a = new Tracked;
        EXPECT_EQ(1, a->firstRefs);
        EXPECT_EQ(1, a->getStrongCount());
        sp<Tracked> b = a;
        EXPECT_EQ(2, a->getStrongCount());
        weak = a;
        sp<Tracked> p = weak.promote();
        ASSERT_NE(nullptr, p);
        EXPECT_EQ(42, p->value);
        EXPECT_EQ(1, a->firstRefs);  // promotion is not a first reference
    }
    EXPECT_EQ(before, gAlive);
    EXPECT_EQ(nullptr, weak.promote());
}

TEST(RefBaseTest, PromoteFailsWhileDestructorRuns) {
    wp<Tracked> weak;
    // Starts as true so that the check at the end passes only if the destructor ran and stored
    // false.
    Tracked::promotedInDestructor = true;
    {
        sp<Tracked> a = new Tracked;
        weak = a;
        // The weak reference is declared outside the block, so it is still valid when the
        // destructor follows this pointer.
        a->self = &weak;
    }
    EXPECT_FALSE(Tracked::promotedInDestructor);
}

TEST(RefBaseTest, PointerConversionsAndComparisons) {
    sp<Tracked> a = new Tracked;
    sp<RefBase> base = a;
    EXPECT_TRUE(base == a);
    EXPECT_EQ(2, a->getStrongCount());
    // A move hands over the reference without counting: the total stays 2, held by moved and base.
    sp<Tracked> moved = std::move(a);
    EXPECT_TRUE(a == nullptr);
    EXPECT_TRUE(moved != nullptr);
    EXPECT_EQ(2, moved->getStrongCount());
    base.clear();
    EXPECT_EQ(1, moved->getStrongCount());
    wp<RefBase> w = moved;
    EXPECT_TRUE(w.promote() == moved);

    std::atomic<int> deleted(0);
    {
        sp<Light> l = new Light(&deleted);
        sp<Light> l2 = l;
        EXPECT_EQ(2, l->getStrongCount());
    }
    EXPECT_EQ(1, deleted);
}

// promote() racing the last strong release: either the promoter wins (and the object lives while it
// holds it) or it gets null; the object is deleted exactly once.
TEST(RefBaseTest, PromoteRacesLastRelease) {
    const int before = gAlive;
    const int kRounds = 3000;
    int promoted = 0;
    for (int i = 0; i < kRounds; i++) {
        sp<Tracked> obj = new Tracked(7);
        wp<Tracked> weak = obj;
        std::atomic<bool> go(false);
        std::atomic<int> seen(0);
        std::thread promoter([&]() {
            while (!go) {
            }
            sp<Tracked> p = weak.promote();
            if (p != nullptr) seen = p->value;
        });
        go = true;
        obj.clear();
        promoter.join();
        // Zero means the promoter got null. A successful promotion must have read 7, since -1
        // would mean the destructor had already run.
        if (seen != 0) {
            EXPECT_EQ(7, seen);
            promoted++;
        }
        // After the join the promoter's own reference is gone too, so null is the only right
        // answer whichever side won.
        EXPECT_EQ(nullptr, weak.promote());
    }
    EXPECT_EQ(before, gAlive);
    (void)promoted;
}

TEST(RefBaseTest, ManyThreadsShareAndPromote) {
    const int before = gAlive;
    sp<Tracked> shared = new Tracked(9);
    wp<Tracked> weak = shared;
    std::vector<std::thread> threads;
    std::atomic<int> bad(0);
    for (int t = 0; t < 8; t++) {
        threads.emplace_back([&]() {
            for (int i = 0; i < 5000; i++) {
                // The threads only copy shared and never assign it; it keeps the object alive, so
                // every promotion here has to succeed.
                sp<Tracked> copy = shared;
                sp<Tracked> p = weak.promote();
                if (p == nullptr || p->value != 9) bad++;
                wp<Tracked> w2 = copy;
            }
        });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(0, bad);
    EXPECT_EQ(1, shared->getStrongCount());
    shared.clear();
    EXPECT_EQ(before, gAlive);
}

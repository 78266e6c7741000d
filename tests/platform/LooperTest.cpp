/*
 * Tests the message loop for due-time order, delays, awaited replies, unregistering and stopping,
 * with posts from the test thread, other threads and other loopers. The fixture runs a looper on
 * its own thread with a Recorder, which notes ids under a mutex and signals the waiting test.
 * Where the queue must be known in advance, block() parks the looper inside a handler, messages
 * are posted, and unblock() lets them run. A post without a live looper answers -ENOENT, and so
 * does an awaited call whose message or looper goes away.
 */
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include <foundation/AHandler.h>
#include <foundation/ALooper.h>
#include <foundation/AMessage.h>
#include <log/log_capture.h>

using namespace android;

namespace {

// Records the order of delivered messages; kWhatBlock parks the looper until released.
struct Recorder : public AHandler {
    enum { kWhatRecord = 'rec ', kWhatBlock = 'blk ', kWhatEcho = 'echo', kWhatHold = 'hold', kWhatStop = 'stop' };

    void onMessageReceived(const sp<AMessage>& msg) override {
        switch (msg->what()) {
            case kWhatRecord: {
                int32_t id;
                EXPECT_TRUE(msg->findInt32("id", &id));
                std::lock_guard<std::mutex> l(lock);
                order.push_back(id);
                cond.notify_all();
                break;
            }
            case kWhatBlock: {
                // Waiting gives up the mutex, so unblock() and recorded() can take it while the
                // looper is parked here. Setting blocked first tells block() that the looper has
                // arrived.
                std::unique_lock<std::mutex> l(lock);
                blocked = true;
                cond.notify_all();
                cond.wait(l, [this] { return !blocking; });
                blocked = false;
                break;
            }
            case kWhatEcho: {
                sp<AReplyToken> replyID;
                EXPECT_TRUE(msg->senderAwaitsResponse(&replyID));
                int32_t v = 0;
                msg->findInt32("v", &v);
                // The response needs no target handler, because the token leads it back to the
                // waiting sender.
                sp<AMessage> response = new AMessage;
                response->setInt32("v", v + 1);
                EXPECT_EQ(OK, response->postReply(replyID));
                EXPECT_NE(OK, response->postReply(replyID));  // one answer per token
                break;
            }
            case kWhatHold: {
                sp<AReplyToken> replyID;
                EXPECT_TRUE(msg->senderAwaitsResponse(&replyID));
                std::lock_guard<std::mutex> l(lock);
                held = replyID;  // answered later, or never
                cond.notify_all();
                break;
            }
            case kWhatStop: {
                sp<ALooper> looper = getLooper();
                EXPECT_EQ(OK, looper->stop());  // returns at once on the looper's own thread
                stoppedFromOwnThread = true;
                break;
            }
            default:
                break;
        }
    }

    // Counts all ids recorded so far, not just new ones, and answers false if fewer than n have
    // come when the time runs out.
    bool waitFor(size_t n, int timeoutMs = 2000) {
        std::unique_lock<std::mutex> l(lock);
        return cond.wait_for(l, std::chrono::milliseconds(timeoutMs), [&] { return order.size() >= n; });
    }
    // Returns only once the looper is parked, so what is posted afterwards stays queued until
    // unblock(). The flag must be set before the message is posted: a handler that found it false
    // would pass through without letting go of the lock, and the wait at the end would never see
    // blocked set.
    void block(const sp<Recorder>& self) {
        {
            std::lock_guard<std::mutex> l(lock);
            blocking = true;
        }
        (new AMessage(kWhatBlock, self))->post();
        std::unique_lock<std::mutex> l(lock);
        cond.wait(l, [this] { return blocked; });
    }
    // Also harmless when nothing is parked, which lets TearDown call it every time.
    void unblock() {
        std::lock_guard<std::mutex> l(lock);
        blocking = false;
        cond.notify_all();
    }
    std::vector<int> recorded() {
        std::lock_guard<std::mutex> l(lock);
        return order;
    }

    std::mutex lock;
    std::condition_variable cond;
    std::vector<int> order;
    bool blocking = false;
    bool blocked = false;
    // Written under lock on the looper thread; a test waits on cond until it is no longer null.
    sp<AReplyToken> held;
    std::atomic<bool> stoppedFromOwnThread{false};
};

sp<AMessage> record(const sp<Recorder>& h, int id) {
    sp<AMessage> msg = new AMessage(Recorder::kWhatRecord, h);
    msg->setInt32("id", id);
    return msg;
}

struct LooperTest : public ::testing::Test {
    void SetUp() override {
        looper = new ALooper;
        looper->setName("test looper");
        ASSERT_EQ(OK, looper->start());
        handler = new Recorder;
        looper->registerHandler(handler);
    }
    // Unblocking comes first because stop() waits for the handler in progress, and a parked one
    // would never finish. Tests that already stopped the looper simply get an error here, which is
    // ignored.
    void TearDown() override {
        handler->unblock();
        looper->stop();
    }
    sp<ALooper> looper;
    sp<Recorder> handler;
};

}  // namespace

TEST_F(LooperTest, OrdersByDueTimeThenPostingOrder) {
    handler->block(handler);  // everything below is queued before anything runs
    record(handler, 3)->post(60000);
    record(handler, 1)->post(20000);
    record(handler, 10)->post(0);
    record(handler, 11)->post(-5000);  // a negative delay is due at once
    record(handler, 12)->post();
    record(handler, 2)->post(40000);
    handler->unblock();
    ASSERT_TRUE(handler->waitFor(6));
    // The delays are in microseconds. The three messages due at once keep their posting order, so
    // -5000 does not move 11 ahead of 10; then come 20000, 40000 and 60000.
    EXPECT_EQ((std::vector<int>{10, 11, 12, 1, 2, 3}), handler->recorded());
}

TEST_F(LooperTest, DelayedMessageWaitsItsDelay) {
    // The clock is read before the post so that the full delay lies inside the measured span. Only
    // the lower bound is checked, as scheduling may add to it.
    const int64_t start = ALooper::GetNowUs();
    record(handler, 1)->post(50000);
    ASSERT_TRUE(handler->waitFor(1));
    EXPECT_GE(ALooper::GetNowUs() - start, 50000);
}

TEST_F(LooperTest, ReplyRoundTripFromThreadAndFromOtherLooper) {
    sp<AMessage> msg = new AMessage(Recorder::kWhatEcho, handler);
    msg->setInt32("v", 41);
    sp<AMessage> response;
    ASSERT_EQ(OK, msg->postAndAwaitResponse(&response));
    int32_t v;
    ASSERT_TRUE(response->findInt32("v", &v));
    EXPECT_EQ(42, v);

    // A handler on a second looper asks the first and relays the answer.
    struct Relay : public AHandler {
        // Must be set before the relay gets its first message, since the handler addresses its
        // question to it.
        sp<Recorder> target;
        std::atomic<int32_t> got{0};
        void onMessageReceived(const sp<AMessage>& m) override {
            sp<AMessage> ask = new AMessage(Recorder::kWhatEcho, target);
            int32_t in;
            m->findInt32("v", &in);
            ask->setInt32("v", in);
            sp<AMessage> resp;
            // This blocks the second looper's thread while the first answers, which works only
            // because the two loopers run on different threads.
            ASSERT_EQ(OK, ask->postAndAwaitResponse(&resp));
            int32_t out;
            ASSERT_TRUE(resp->findInt32("v", &out));
            sp<AReplyToken> replyID;
            ASSERT_TRUE(m->senderAwaitsResponse(&replyID));
            sp<AMessage> back = new AMessage;
            back->setInt32("v", out);
            back->postReply(replyID);
        }
    };
    sp<ALooper> second = new ALooper;
    second->start();
    sp<Relay> relay = new Relay;
    relay->target = handler;
    second->registerHandler(relay);
    sp<AMessage> ask = new AMessage(1, relay);
    ask->setInt32("v", 99);
    // The test waits for the relay, which waits for the recorder: 99 goes through both, comes back
    // as 100 and is passed on unchanged.
    ASSERT_EQ(OK, ask->postAndAwaitResponse(&response));
    ASSERT_TRUE(response->findInt32("v", &v));
    EXPECT_EQ(100, v);
    second->stop();
}

TEST_F(LooperTest, PlainPostDoesNotAwaitResponse) {
    // Never sent, so there is no waiting sender and no token to find.
    sp<AMessage> msg = new AMessage(Recorder::kWhatRecord, handler);
    sp<AReplyToken> token;
    EXPECT_FALSE(msg->senderAwaitsResponse(&token));
}

TEST_F(LooperTest, AwaitOnOwnLooperFailsInsteadOfHanging) {
    struct SelfAsker : public AHandler {
        std::atomic<status_t> result{OK};
        std::atomic<bool> done{false};
        void onMessageReceived(const sp<AMessage>& m) override {
            if (m->what() == 1) {
                sp<AMessage> again = new AMessage(2, this);
                sp<AMessage> response;
                // Only this thread could deliver the message and answer it, so waiting here would
                // never end. The call has to fail at once and leave the response null.
                result = again->postAndAwaitResponse(&response);
                EXPECT_EQ(nullptr, response);
                done = true;
            }
        }
    };
    ScopedLogCapture capture;
    sp<SelfAsker> asker = new SelfAsker;
    looper->registerHandler(asker);
    (new AMessage(1, asker))->post();
    // Polls for up to 200 times 5 ms, about one second, so a hang shows up as a failed check
    // instead of a stuck test.
    for (int i = 0; i < 200 && !asker->done; i++) usleep(5000);
    ASSERT_TRUE(asker->done);
    EXPECT_EQ(INVALID_OPERATION, asker->result.load());
    EXPECT_TRUE(capture.contains("own looper"));
}

TEST_F(LooperTest, NothingDeliveredAfterUnregister) {
    handler->block(handler);
    record(handler, 1)->post();  // queued, then its handler is unregistered
    looper->unregisterHandler(handler->id());
    // Unregistering sets the id back to 0, which marks the handler as free to be registered again.
    EXPECT_EQ(0, handler->id());
    EXPECT_EQ(-ENOENT, record(handler, 2)->post());  // no looper to reach
    handler->unblock();
    record(handler, 3)->post();
    // Gives the looper 50 ms in which a wrongly kept message would show up.
    usleep(50000);
    EXPECT_TRUE(handler->recorded().empty());

    // The handler may be registered again.
    looper->registerHandler(handler);
    record(handler, 4)->post();
    ASSERT_TRUE(handler->waitFor(1));
    // Only 4 arrives: messages 1 and 3 were dropped for good and do not come back with the new
    // registration.
    EXPECT_EQ(std::vector<int>{4}, handler->recorded());
}

TEST_F(LooperTest, StopDropsQueuedMessagesAndReleasesWaiters) {
    // A sender whose message the handler keeps without answering is released by stop().
    std::atomic<status_t> waitResult{OK};
    std::thread sender([&]() {
        sp<AMessage> response;
        waitResult = (new AMessage(Recorder::kWhatHold, handler))->postAndAwaitResponse(&response);
    });
    {
        // Once the token is held, the sender is known to be waiting for its reply, so stop() has a
        // waiter to release.
        std::unique_lock<std::mutex> l(handler->lock);
        handler->cond.wait(l, [&] { return handler->held != nullptr; });
    }
    handler->block(handler);
    record(handler, 1)->post();
    // Stopping needs its own thread, because it waits for the parked handler that only this thread
    // can unblock. The short sleep lets stop() begin first, so message 1 is dropped instead of
    // delivered.
    std::thread stopper([&]() { EXPECT_EQ(OK, looper->stop()); });
    usleep(20000);
    handler->unblock();
    stopper.join();
    sender.join();
    EXPECT_EQ(-ENOENT, waitResult.load());
    EXPECT_TRUE(handler->recorded().empty());
    EXPECT_EQ(-ENOENT, record(handler, 2)->post());
    // The looper is no longer running, so a second stop is refused.
    EXPECT_EQ(INVALID_OPERATION, looper->stop());
}

TEST_F(LooperTest, DroppedAwaitedMessageWakesSender) {
    sp<Recorder> doomed = new Recorder;
    looper->registerHandler(doomed);
    handler->block(handler);
    std::atomic<status_t> waitResult{OK};
    std::atomic<bool> posted{false};
    sp<AMessage> msg = new AMessage(Recorder::kWhatEcho, doomed);
    std::thread sender([&]() {
        sp<AMessage> response;
        posted = true;
        waitResult = msg->postAndAwaitResponse(&response);
    });
    while (!posted) usleep(1000);
    // The flag is raised just before the post, so this sleep covers the gap until the message is
    // really queued.
    usleep(20000);
    // The message and the looper do not keep the handler alive, so dropping this reference
    // destroys it while its message still waits. The looper then finds no receiver and must wake
    // the sender itself.
    doomed.clear();  // the handler goes away before its message runs
    handler->unblock();
    sender.join();
    EXPECT_EQ(-ENOENT, waitResult.load());
}

TEST_F(LooperTest, StopFromOwnThreadAndLastReferenceOnOwnThread) {
    (new AMessage(Recorder::kWhatStop, handler))->post();
    for (int i = 0; i < 200 && !handler->stoppedFromOwnThread; i++) usleep(5000);
    ASSERT_TRUE(handler->stoppedFromOwnThread);
    // On its own thread stop() cannot wait for the loop to end, so the test allows it a moment.
    usleep(20000);
    EXPECT_EQ(-ENOENT, record(handler, 1)->post());

    // A handler that drops the last reference to its own looper from a message on it.
    struct Owner : public AHandler {
        // After the inner scope below ends, this is the only reference the test side holds, so
        // clearing it makes the looper go away from within its own message.
        sp<ALooper> mine;
        std::atomic<bool> dropped{false};
        void onMessageReceived(const sp<AMessage>&) override {
            mine.clear();
            dropped = true;
        }
    };
    sp<Owner> owner = new Owner;
    {
        sp<ALooper> l = new ALooper;
        l->start();
        l->registerHandler(owner);
        owner->mine = l;
    }
    (new AMessage(1, owner))->post();
    for (int i = 0; i < 200 && !owner->dropped; i++) usleep(5000);
    EXPECT_TRUE(owner->dropped);
    usleep(20000);
    EXPECT_EQ(-ENOENT, (new AMessage(1, owner))->post());
}

TEST_F(LooperTest, ManyThreadsPostWhileHandlersComeAndGo) {
    const int kThreads = 8, kPerThread = 500;
    std::atomic<int> delivered{0};
    struct Counter : public AHandler {
        std::atomic<int>* n;
        void onMessageReceived(const sp<AMessage>&) override { (*n)++; }
    };
    sp<Counter> counter = new Counter;
    counter->n = &delivered;
    looper->registerHandler(counter);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; t++) {
        threads.emplace_back([&, t]() {
            for (int i = 0; i < kPerThread; i++) {
                sp<AMessage> m = new AMessage(1, counter);
                m->setInt32("i", i);
                // Every third message is delayed by 1 ms, so posts into the middle and at the end
                // of the queue are mixed.
                m->post(i % 3 == 0 ? 1000 : 0);
                if (t % 2 == 0 && i % 50 == 0) {
                    // Short-lived handlers registered, posted to and dropped concurrently.
                    sp<Counter> temp = new Counter;
                    temp->n = &delivered;
                    const ALooper::handler_id id = looper->registerHandler(temp);
                    sp<AMessage> lost = new AMessage(2, temp);
                    // The temporary handler is unregistered before its message is posted, so that
                    // message must not count. Four even threads do this ten times each, and 40
                    // extra deliveries would spoil the total.
                    looper->unregisterHandler(id);
                    lost->post();
                }
            }
        });
    }
    for (auto& t : threads) t.join();
    for (int i = 0; i < 400 && delivered < kThreads * kPerThread; i++) usleep(5000);
    // All 4000 may be in by now; the extra wait lets surplus deliveries show before the exact
    // comparison.
    usleep(20000);
    EXPECT_EQ(kThreads * kPerThread, delivered.load());
}

TEST(LooperClockTest, TestTimeOverridesGetNowUs) {
    const int64_t real = ALooper::GetNowUs();
    ALooper::SetNowUsForTest(123456789);
    EXPECT_EQ(123456789, ALooper::GetNowUs());
    // The test time holds for the whole process, so it must be cleared or later tests would see a
    // clock that stands still.
    ALooper::ClearNowUsForTest();
    EXPECT_GE(ALooper::GetNowUs(), real);
}

// Runs a message loop over a queue ordered by due time: post inserts a message, and the loop waits
// for the earliest entry, removes it and delivers it with the queue lock released. The loop's data
// sits in a State that the looper and its thread share. Handlers are held weakly under
// process-wide IDs. A successful stop is final: it ends the loop, aborts pending replies and makes
// later posts and starts fail.
#define LOG_TAG "ALooper"
#include <foundation/ALooper.h>

#include <pthread.h>
#include <time.h>

#include <atomic>
#include <map>
#include <vector>

#include <foundation/AHandler.h>
#include <foundation/AMessage.h>
#include <log/log.h>
#include <utils/Condition.h>
#include <utils/Mutex.h>
#include <utils/Threads.h>

namespace android {

namespace {

constexpr int64_t kNoTestTime = INT64_MIN;
std::atomic<int64_t> gTestNowUs(kNoTestTime);
// Starts at 1 because an ID of 0 means a handler is not registered.
std::atomic<ALooper::handler_id> gNextHandlerID(1);

// The monotonic clock keeps changes of the wall clock from moving due times.
int64_t realNowUs() {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000000LL + ts.tv_nsec / 1000;
}

}  // namespace

// Everything the looper thread touches. Shared with the thread so that the thread can finish its last
// message after the ALooper itself is gone (a handler may drop the last reference to its own looper).
struct ALooper::State {
    Mutex lock;
    Condition cond;
    std::string name = "ALooper";
    // Due time, then posting order.
    std::map<std::pair<int64_t, uint64_t>, sp<AMessage>> queue;
    // Makes every queue key distinct. Without it, two messages due in the same microsecond would
    // share a key and emplace would discard the second.
    uint64_t nextSeq = 0;
    bool running = false;
    bool stopping = false;
    std::atomic<pthread_t> threadId{pthread_t()};
    std::atomic<bool> hasThreadId{false};
    std::map<handler_id, wp<AHandler>> handlers;
    std::vector<wp<AReplyToken>> pendingReplies;

    // Protects the std::thread object (join/detach) apart from the queue lock.
    Mutex threadLock;
    std::thread thread;

    void loop(int32_t priority);
};

void ALooper::State::loop(int32_t priority) {
    threadId.store(pthread_self());
    // Set after threadId, so whoever sees the flag also sees a valid thread. The flag is needed
    // because pthread_t has no portable value for "none".
    hasThreadId.store(true);
    {
        char shortName[16];
        // Cuts the name to 15 characters and a terminator, the Linux limit. pthread_setname_np
        // rejects longer names.
        snprintf(shortName, sizeof(shortName), "%s", name.c_str());
        pthread_setname_np(pthread_self(), shortName);
    }
    if (priority != PRIORITY_DEFAULT) androidSetThreadPriority(0, priority);

    for (;;) {
        sp<AMessage> msg;
        {
            Mutex::Autolock l(lock);
            for (;;) {
                // Tested first on every round, so a stop leaves even messages that are already due
                // undelivered. Each wait returns here because it may end early, or an earlier
                // message may have arrived.
                if (stopping) break;
                if (queue.empty()) {
                    cond.wait(lock);
                    continue;
                }
                auto first = queue.begin();
                // Scheduling uses the real clock here and in post. A test time changes only what
                // GetNowUs returns.
                const int64_t nowUs = realNowUs();
                if (first->first.first > nowUs) {
                    cond.waitRelative(lock, (first->first.first - nowUs) * 1000LL);
                    continue;
                }
                msg = std::move(first->second);
                queue.erase(first);
                break;
            }
        }
        if (msg == nullptr) break;  // stopping
        // Delivered without the lock, so a handler can post to this looper or unregister from it
        // without deadlock.
        msg->deliver(msg);
    }

    // Undelivered messages are released outside the lock.
    std::map<std::pair<int64_t, uint64_t>, sp<AMessage>> dropped;
    {
        Mutex::Autolock l(lock);
        dropped.swap(queue);
        running = false;
    }
    for (auto& entry : dropped) entry.second->abortReply();
}

ALooper::ALooper() : mState(std::make_shared<State>()) {}

ALooper::~ALooper() {
    stop();
    // Needed although stop can join: stop returns early if the looper was stopped before, and does
    // not join when called on the looper's thread. In that last case joinThread detaches instead.
    joinThread();
    // Handlers left registered may be registered again elsewhere.
    std::map<handler_id, wp<AHandler>> handlers;
    {
        Mutex::Autolock l(mState->lock);
        handlers.swap(mState->handlers);
    }
    for (auto& entry : handlers) {
        sp<AHandler> h = entry.second.promote();
        // The ID is compared because the handler may have moved to another looper since, and that
        // registration must survive.
        if (h != nullptr && h->id() == entry.first) h->setID(0, wp<ALooper>());
    }
}

void ALooper::setName(const char* name) {
    Mutex::Autolock l(mState->lock);
    mState->name = name ? name : "";
}

// The pointer leads into the stored string, so it must not be used after a later setName or once
// the looper is gone.
const char* ALooper::getName() const {
    Mutex::Autolock l(mState->lock);
    return mState->name.c_str();
}

ALooper::handler_id ALooper::registerHandler(const sp<AHandler>& handler) {
    LOG_ALWAYS_FATAL_IF(handler == nullptr, "registering a null handler");
    LOG_ALWAYS_FATAL_IF(handler->id() != 0, "A handler must only be registered once.");
    const handler_id id = gNextHandlerID.fetch_add(1);
    {
        Mutex::Autolock l(mState->lock);
        mState->handlers[id] = handler;
    }
    handler->setID(id, this);
    return id;
}

void ALooper::unregisterHandler(handler_id handlerID) {
    wp<AHandler> ref;
    {
        Mutex::Autolock l(mState->lock);
        auto it = mState->handlers.find(handlerID);
        if (it == mState->handlers.end()) return;
        ref = it->second;
        mState->handlers.erase(it);
    }
    // Promoted outside the lock, because this may become the last reference and releasing it would
    // run the handler's destructor.
    sp<AHandler> handler = ref.promote();
    if (handler != nullptr && handler->id() == handlerID) handler->setID(0, wp<ALooper>());
}

status_t ALooper::start(bool runOnCallingThread, bool /*canCallJava*/, int32_t priority) {
    // This copy keeps the State alive while the loop runs on the calling thread, even if a handler
    // releases the looper. In that mode start returns only when the loop ends.
    std::shared_ptr<State> state = mState;
    {
        Mutex::Autolock l(state->lock);
        if (state->running || state->stopping) return INVALID_OPERATION;
        state->running = true;
    }
    if (runOnCallingThread) {
        state->loop(priority);
        return OK;
    }
    // Held until the thread object is assigned, so a joinThread on another thread cannot look at
    // it halfway.
    Mutex::Autolock tl(state->threadLock);
    state->thread = std::thread([state, priority]() { state->loop(priority); });
    return OK;
}

status_t ALooper::stop() {
    std::vector<wp<AReplyToken>> pending;
    {
        Mutex::Autolock l(mState->lock);
        if (!mState->running || mState->stopping) return INVALID_OPERATION;
        mState->stopping = true;
        mState->cond.broadcast();
        // Taken under the lock but aborted after it is released. The swap also empties the list,
        // so these tokens are not handled twice.
        pending.swap(mState->pendingReplies);
    }
    // Every sender waiting for an answer from this looper is released.
    for (auto& ref : pending) {
        sp<AReplyToken> token = ref.promote();
        if (token != nullptr) token->abort();
    }
    // A thread cannot join itself. Called from a handler, stop returns at once and the loop ends
    // after that handler does.
    if (!isCurrentThread()) joinThread();
    return OK;
}

void ALooper::joinThread() {
    Mutex::Autolock tl(mState->threadLock);
    // Covers a loop that ran on the caller's thread, one never started, and one already joined or
    // detached.
    if (!mState->thread.joinable()) return;
    if (mState->thread.get_id() == std::this_thread::get_id()) {
        // The last reference went away on the looper's own thread: it ends when its message returns.
        mState->thread.detach();
    } else {
        mState->thread.join();
    }
}

bool ALooper::isCurrentThread() const {
    return mState->hasThreadId.load() && pthread_equal(mState->threadId.load(), pthread_self());
}

// A delay of zero or less means due now. Messages posted before start are accepted and wait in the
// queue.
status_t ALooper::post(const sp<AMessage>& msg, int64_t delayUs) {
    int64_t whenUs = realNowUs();
    if (delayUs > 0) {
        whenUs = delayUs > INT64_MAX - whenUs ? INT64_MAX : whenUs + delayUs;
    }
    Mutex::Autolock l(mState->lock);
    if (mState->stopping) {
        ALOGV("looper \"%s\" has stopped; message dropped", mState->name.c_str());
        return -ENOENT;
    }
    // The thread needs waking only for a new earliest entry. If the head is due at 500, a message
    // for 800 can wait its turn, but one for 300 must shorten the current wait.
    const bool wake = mState->queue.empty() || whenUs < mState->queue.begin()->first.first;
    mState->queue.emplace(std::make_pair(whenUs, mState->nextSeq++), msg);
    if (wake) mState->cond.signal();
    return OK;
}

void ALooper::addPendingReply(const sp<AReplyToken>& token) {
    Mutex::Autolock l(mState->lock);
    // Forget tokens that are gone before adding.
    auto& list = mState->pendingReplies;
    for (size_t i = 0; i < list.size();) {
        if (list[i].promote() == nullptr) {
            // The last entry fills the gap, and i stays put so that the moved entry is tested too.
            // The list's order carries no meaning.
            list[i] = list.back();
            list.pop_back();
        } else {
            i++;
        }
    }
    list.push_back(token);
}

// Does nothing if the token is not listed, as after stop has taken the list.
void ALooper::removePendingReply(const sp<AReplyToken>& token) {
    Mutex::Autolock l(mState->lock);
    auto& list = mState->pendingReplies;
    for (size_t i = 0; i < list.size(); i++) {
        if (list[i] == token.get()) {
            list[i] = list.back();
            list.pop_back();
            return;
        }
    }
}

int64_t ALooper::GetNowUs() {
    const int64_t t = gTestNowUs.load(std::memory_order_relaxed);
    return t != kNoTestTime ? t : realNowUs();
}

void ALooper::SetNowUsForTest(int64_t nowUs) { gTestNowUs.store(nowUs); }
void ALooper::ClearNowUsForTest() { gTestNowUs.store(kNoTestTime); }

}  // namespace android

// Keeps named, typed entries in a vector searched front to back, and carries a message to its
// handler and an answer back to a waiting sender. post() passes the message to the looper that
// setTarget() captured; deliver() then checks that the handler is still registered under the
// captured id before calling it. postAndAwaitResponse() also stores a token as the "replyID" entry
// and blocks on it until postReply() answers or an abort wakes it. mLock guards the fields, and
// references displaced from entries are dropped only after it is released.
#define LOG_TAG "AMessage"
#include <foundation/AMessage.h>

#include <cctype>
#include <cstring>

#include <foundation/ABuffer.h>
#include <foundation/ADebug.h>
#include <foundation/AHandler.h>
#include <log/log.h>

namespace android {

// The first outcome wins: once the token is answered or aborted, a later reply is refused with
// INVALID_OPERATION and the stored one stays.
status_t AReplyToken::setReply(const sp<AMessage>& reply) {
    Mutex::Autolock l(mLock);
    if (mReplied || mAborted) return INVALID_OPERATION;
    mReply = reply;
    // A flag of its own marks the answer, because waitForReply() clears mReply on handing it over
    // and the token must still count as answered afterwards.
    mReplied = true;
    mCondition.broadcast();
    return OK;
}

// Wakes the sender without a reply. After an answer it does nothing, so a late abort cannot take
// back a reply that the sender has yet to pick up.
void AReplyToken::abort() {
    Mutex::Autolock l(mLock);
    if (mReplied || mAborted) return;
    mAborted = true;
    mCondition.broadcast();
}

// Blocks without a time limit. The flags are tested before the first wait, so an answer that came
// earlier is found at once, and again after each wakeup, since a condition may wake spuriously.
status_t AReplyToken::waitForReply(sp<AMessage>* reply) {
    Mutex::Autolock l(mLock);
    while (!mReplied && !mAborted) mCondition.wait(mLock);
    if (mReplied) {
        *reply = mReply;
        // The request still holds this token in its "replyID" entry; without the clear, the reply
        // would live as long as the request.
        mReply.clear();
        return OK;
    }
    // Aborted: *reply is not written, so the caller sees the null that postAndAwaitResponse() put
    // there.
    return -ENOENT;
}

// Target 0 means no handler. With mLooper empty as well, post() answers -ENOENT until setTarget()
// is called.
AMessage::AMessage() : mWhat(0), mTarget(0) {}

AMessage::AMessage(uint32_t what, const sp<const AHandler>& handler) : mWhat(what), mTarget(0) {
    setTarget(handler);
}

AMessage::~AMessage() = default;

void AMessage::setWhat(uint32_t what) {
    std::lock_guard<std::mutex> l(mLock);
    mWhat = what;
}

uint32_t AMessage::what() const {
    std::lock_guard<std::mutex> l(mLock);
    return mWhat;
}

// Stores a snapshot of the handler's id and looper, so a registration made later is not noticed. A
// null handler resets the target to 0 and empties both weak references.
void AMessage::setTarget(const sp<const AHandler>& handler) {
    AHandler* h = const_cast<AHandler*>(handler.get());
    ALooper::handler_id id = 0;
    wp<ALooper> looper;
    if (h != nullptr) {
        id = h->id();
        looper = h->looper();
    }
    // The three fields change under one lock, so deliver() and dup() cannot pair a new id with an
    // old handler.
    std::lock_guard<std::mutex> l(mLock);
    mTarget = id;
    mHandler = h;
    mLooper = looper;
}

// Removes the entries only; what and the target stay, so the message can be filled and posted
// again.
void AMessage::clear() {
    std::vector<Item> old;
    {
        std::lock_guard<std::mutex> l(mLock);
        old.swap(mItems);
    }
    // Entries are released outside the lock: their destructors may touch other messages.
}

// The caller holds mLock. Names are unique, so the first match decides: if its type differs, the
// answer is null with no further search. The pointer holds only until mItems changes.
AMessage::Item* AMessage::findItem_l(const char* name, Type type) {
    for (Item& item : mItems) {
        if (item.mName == name) return item.mType == type ? &item : nullptr;
    }
    return nullptr;
}

const AMessage::Item* AMessage::findItem_l(const char* name, Type type) const {
    for (const Item& item : mItems) {
        if (item.mName == name) return item.mType == type ? &item : nullptr;
    }
    return nullptr;
}

// The caller holds mLock and must set the type and value before releasing it, because a reused
// entry still carries its previous ones.
AMessage::Item* AMessage::allocateItem_l(const char* name, sp<RefBase>* oldRef) {
    for (Item& item : mItems) {
        if (item.mName == name) {
            // Empties the old payload, so an entry that turns from a string or object into a
            // number keeps no stale text or reference.
            item.mString.clear();
            *oldRef = std::move(item.mRef);
            return &item;
        }
    }
    mItems.emplace_back();
    Item* item = &mItems.back();
    item->mName = name;
    return item;
}

// In each setter, old is declared before the lock guard; locals are destroyed in reverse order, so
// the mutex is released first and the displaced reference second. A setter may change an entry's
// type: after setInt32("n", 1) and setInt64("n", 2) there is one entry, and findInt32("n") answers
// false.
#define BASIC_TYPE(NAME, FIELD, TYPENAME)                                 \
    void AMessage::set##NAME(const char* name, TYPENAME value) {          \
        sp<RefBase> old;                                                  \
        std::lock_guard<std::mutex> l(mLock);                             \
        Item* item = allocateItem_l(name, &old);                          \
        item->mType = kType##NAME;                                        \
        item->u.FIELD = value;                                            \
    }                                                                     \
    bool AMessage::find##NAME(const char* name, TYPENAME* value) const {  \
        std::lock_guard<std::mutex> l(mLock);                             \
        const Item* item = findItem_l(name, kType##NAME);                 \
        if (!item) return false;                                          \
        *value = item->u.FIELD;                                           \
        return true;                                                      \
    }

// The first argument is pasted into both method names and the kType constant, so it must match the
// enum in the header. A Pointer entry stores the bare address and keeps nothing alive.
BASIC_TYPE(Int32, int32Value, int32_t)
BASIC_TYPE(Int64, int64Value, int64_t)
BASIC_TYPE(Size, sizeValue, size_t)
BASIC_TYPE(Float, floatValue, float)
BASIC_TYPE(Double, doubleValue, double)
BASIC_TYPE(Pointer, ptrValue, void*)

#undef BASIC_TYPE

void AMessage::setString(const char* name, const char* s, ssize_t len) {
    sp<RefBase> old;
    std::lock_guard<std::mutex> l(mLock);
    Item* item = allocateItem_l(name, &old);
    item->mType = kTypeString;
    // Null text is stored as an empty string; the entry exists and findString() answers true.
    if (s == nullptr) {
        item->mString.clear();
    } else {
        // A negative len measures s up to its NUL. Otherwise exactly len bytes are taken: "abc"
        // with len 2 stores "ab".
        item->mString.setTo(s, len < 0 ? strlen(s) : static_cast<size_t>(len));
    }
}

// Passing the size keeps NUL bytes inside s, which measuring with strlen would cut off.
void AMessage::setString(const char* name, const AString& s) { setString(name, s.c_str(), s.size()); }

void AMessage::setObject(const char* name, const sp<RefBase>& obj) {
    // Takes a reference of its own before allocateItem_l() empties a reused entry, so the value
    // stored does not depend on obj staying unchanged meanwhile.
    sp<RefBase> keep = obj;
    sp<RefBase> old;
    std::lock_guard<std::mutex> l(mLock);
    Item* item = allocateItem_l(name, &old);
    item->mType = kTypeObject;
    item->mRef = keep;
}

// The buffer is held as a plain RefBase; the kTypeBuffer tag is what makes the downcast in
// findBuffer() valid, so the two must be set together.
void AMessage::setBuffer(const char* name, const sp<ABuffer>& buffer) {
    sp<RefBase> old;
    std::lock_guard<std::mutex> l(mLock);
    Item* item = allocateItem_l(name, &old);
    item->mType = kTypeBuffer;
    item->mRef = buffer;
}

// Shares obj rather than copying it: changes made to it later show through this entry. Use dup()
// for an independent copy.
void AMessage::setMessage(const char* name, const sp<AMessage>& obj) {
    sp<RefBase> old;
    std::lock_guard<std::mutex> l(mLock);
    Item* item = allocateItem_l(name, &old);
    item->mType = kTypeMessage;
    item->mRef = obj;
}

void AMessage::setRect(const char* name, int32_t left, int32_t top, int32_t right, int32_t bottom) {
    sp<RefBase> old;
    std::lock_guard<std::mutex> l(mLock);
    Item* item = allocateItem_l(name, &old);
    item->mType = kTypeRect;
    item->u.rectValue = Rect{left, top, right, bottom};
}

// Looks at the name only, so it can answer true where a find with another type answers false.
bool AMessage::contains(const char* name) const {
    std::lock_guard<std::mutex> l(mLock);
    for (const Item& item : mItems) {
        if (item.mName == name) return true;
    }
    return false;
}

bool AMessage::findString(const char* name, AString* value) const {
    std::lock_guard<std::mutex> l(mLock);
    const Item* item = findItem_l(name, kTypeString);
    if (!item) return false;
    *value = item->mString;
    return true;
}

bool AMessage::findObject(const char* name, sp<RefBase>* obj) const {
    std::lock_guard<std::mutex> l(mLock);
    const Item* item = findItem_l(name, kTypeObject);
    if (!item) return false;
    *obj = item->mRef;
    return true;
}

bool AMessage::findBuffer(const char* name, sp<ABuffer>* buffer) const {
    std::lock_guard<std::mutex> l(mLock);
    const Item* item = findItem_l(name, kTypeBuffer);
    if (!item) return false;
    *buffer = static_cast<ABuffer*>(item->mRef.get());
    return true;
}

bool AMessage::findMessage(const char* name, sp<AMessage>* obj) const {
    std::lock_guard<std::mutex> l(mLock);
    const Item* item = findItem_l(name, kTypeMessage);
    if (!item) return false;
    *obj = static_cast<AMessage*>(item->mRef.get());
    return true;
}

bool AMessage::findRect(const char* name, int32_t* left, int32_t* top, int32_t* right, int32_t* bottom) const {
    std::lock_guard<std::mutex> l(mLock);
    const Item* item = findItem_l(name, kTypeRect);
    if (!item) return false;
    *left = item->u.rectValue.mLeft;
    *top = item->u.rectValue.mTop;
    *right = item->u.rectValue.mRight;
    *bottom = item->u.rectValue.mBottom;
    return true;
}

// Tries the int64 entry first, then widens an int32 one with its sign, so -1 stays -1. Entries of
// other types, size_t included, count as a miss.
bool AMessage::findAsInt64(const char* name, int64_t* value) const {
    int32_t v32;
    if (findInt64(name, value)) return true;
    if (findInt32(name, &v32)) {
        *value = v32;
        return true;
    }
    return false;
}

status_t AMessage::post(int64_t delayUs) {
    // Callers often post a message they never held ((new AMessage(...))->post()): holding it here frees
    // it when it cannot be posted.
    sp<AMessage> self(this);
    wp<ALooper> looperRef;
    {
        std::lock_guard<std::mutex> l(mLock);
        // Only the copy is made under mLock. The mutex is not recursive, and debugString() below
        // locks it again, so holding it any longer would deadlock.
        looperRef = mLooper;
    }
    sp<ALooper> looper = looperRef.promote();
    if (looper == nullptr) {
        ALOGV("failed to post message %s: target is not registered or its looper is gone",
              debugString().c_str());
        return -ENOENT;
    }
    return looper->post(self, delayUs);
}

// Order matters here: attach the token, register it with the looper, post, wait, then unregister.
// Both early returns come before the token exists, so they leave nothing to undo.
status_t AMessage::postAndAwaitResponse(sp<AMessage>* response) {
    sp<AMessage> self(this);
    wp<ALooper> looperRef;
    {
        std::lock_guard<std::mutex> l(mLock);
        looperRef = mLooper;
    }
    sp<ALooper> looper = looperRef.promote();
    *response = nullptr;
    if (looper == nullptr) {
        ALOGW("failed to post message: target is not registered or its looper is gone");
        return -ENOENT;
    }
    // The thread that would run the handler is the one about to block, so the request is refused
    // before anything is queued.
    if (looper->isCurrentThread()) {
        ALOGE("postAndAwaitResponse of message what=0x%x on the target's own looper \"%s\" would never be "
              "answered",
              what(), looper->getName());
        return INVALID_OPERATION;
    }
    sp<AReplyToken> token = new AReplyToken(looper);
    // Must precede the post, since the handler may run at once and looks the token up here. A
    // token left from an earlier send is replaced.
    setObject("replyID", token);
    // Registered before the post, so the message is never queued while its looper is unaware of
    // the waiting token.
    looper->addPendingReply(token);
    status_t err = looper->post(self, 0);
    // Waits only if the looper accepted the message; after a failed post no handler would answer.
    if (err == OK) {
        err = token->waitForReply(response);
    }
    // Reached after success and failure alike, so each registration above is paired with a
    // removal.
    looper->removePendingReply(token);
    return err;
}

// The cast is unchecked, so the name "replyID" is reserved: an object entry under it must be an
// AReplyToken. A null object counts as no waiting sender.
bool AMessage::senderAwaitsResponse(sp<AReplyToken>* replyID) {
    sp<RefBase> tmp;
    if (!findObject("replyID", &tmp)) return false;
    AReplyToken* token = static_cast<AReplyToken*>(tmp.get());
    if (token == nullptr) return false;
    *replyID = token;
    return true;
}

// Hands this message straight to the token without passing through a looper queue. The token holds
// a reference until waitForReply() collects it.
status_t AMessage::postReply(const sp<AReplyToken>& replyID) {
    if (replyID == nullptr) {
        ALOGW("failed to post reply to a null token");
        return BAD_VALUE;
    }
    const status_t err = replyID->setReply(this);
    if (err != OK) ALOGW("failed to post reply: the token was answered already or abandoned");
    return err;
}

// Does nothing for a message posted without a waiting sender, as it has no token.
void AMessage::abortReply() {
    sp<AReplyToken> token;
    if (senderAwaitsResponse(&token)) token->abort();
}

void AMessage::deliver(const sp<AMessage>& self) {
    wp<AHandler> handlerRef;
    ALooper::handler_id target;
    {
        std::lock_guard<std::mutex> l(mLock);
        handlerRef = mHandler;
        target = mTarget;
    }
    sp<AHandler> handler = handlerRef.promote();
    // The id must still match the one captured: a message aimed at id 5 is dropped if its handler
    // now has id 9. Target 0 is tested separately, since a handler whose id is also 0 would
    // otherwise pass.
    if (handler == nullptr || handler->id() != target || target == 0) {
        ALOGV("dropping message what=0x%x: its handler is gone or unregistered", what());
        // No handler will see this message, so a sender blocked in postAndAwaitResponse() has to
        // be woken here.
        abortReply();
        return;
    }
    handler->deliverMessage(self);
}

// Copies the fields under the lock, then duplicates nested messages outside it, as each of those
// takes its own mLock. A "replyID" entry is an object and so is shared: the copy and the original
// answer the same token, and only the first reply counts.
sp<AMessage> AMessage::dup() const {
    sp<AMessage> msg = new AMessage;
    std::vector<Item> items;
    {
        std::lock_guard<std::mutex> l(mLock);
        msg->mWhat = mWhat;
        msg->mTarget = mTarget;
        msg->mHandler = mHandler;
        msg->mLooper = mLooper;
        items = mItems;
    }
    for (Item& item : items) {
        if (item.mType == kTypeMessage && item.mRef != nullptr) {
            item.mRef = static_cast<AMessage*>(item.mRef.get())->dup();
        }
    }
    msg->mItems.swap(items);
    return msg;
}

// Entries with the same name are overwritten, type included; others stay, as do what and the
// target.
void AMessage::extend(const sp<AMessage>& other) {
    if (other == nullptr || other.get() == this) return;
    std::vector<Item> items;
    {
        std::lock_guard<std::mutex> l(other->mLock);
        // Copying first means the two message locks are never held together, so a->extend(b) and
        // b->extend(a) on two threads cannot deadlock.
        items = other->mItems;
    }
    // One slot per incoming entry, set up before locking, keeps every displaced reference alive
    // until the lock is released.
    std::vector<sp<RefBase>> old(items.size());
    std::lock_guard<std::mutex> l(mLock);
    for (size_t i = 0; i < items.size(); i++) {
        Item* dst = allocateItem_l(items[i].mName.c_str(), &old[i]);
        *dst = items[i];
    }
}

// True when all four bytes are printable: 0x61626364 qualifies, while 1 fails on its first byte
// and is printed as 0x00000001.
static bool isFourcc(uint32_t what) {
    for (int i = 0; i < 4; i++) {
        const int c = (what >> (8 * i)) & 0xff;
        if (!isprint(c)) return false;
    }
    return true;
}

static void appendIndent(AString* s, int32_t indent) {
    for (int32_t i = 0; i < indent; i++) s->append(' ');
}

// Formats a snapshot, so the nested debugString() calls run without this message's lock.
AString AMessage::debugString(int32_t indent) const {
    std::vector<Item> items;
    uint32_t what;
    ALooper::handler_id target;
    {
        std::lock_guard<std::mutex> l(mLock);
        items = mItems;
        what = mWhat;
        target = mTarget;
    }
    AString s = "AMessage(what = ";
    if (isFourcc(what)) {
        // Highest byte first, so 0x61626364 prints as 'abcd'.
        s.append(AStringPrintf("'%c%c%c%c'", static_cast<char>(what >> 24), static_cast<char>(what >> 16),
                               static_cast<char>(what >> 8), static_cast<char>(what)));
    } else {
        s.append(AStringPrintf("0x%08x", what));
    }
    if (target != 0) s.append(AStringPrintf(", target = %d", target));
    s.append(") = {\n");
    for (const Item& item : items) {
        appendIndent(&s, indent + 2);
        const char* n = item.mName.c_str();
        switch (item.mType) {
            case kTypeInt32: s.append(AStringPrintf("int32_t %s = %d", n, item.u.int32Value)); break;
            case kTypeInt64: s.append(AStringPrintf("int64_t %s = %lld", n, (long long)item.u.int64Value)); break;
            case kTypeSize: s.append(AStringPrintf("size_t %s = %zu", n, item.u.sizeValue)); break;
            case kTypeFloat: s.append(AStringPrintf("float %s = %f", n, item.u.floatValue)); break;
            case kTypeDouble: s.append(AStringPrintf("double %s = %f", n, item.u.doubleValue)); break;
            case kTypePointer: s.append(AStringPrintf("void *%s = %p", n, item.u.ptrValue)); break;
            case kTypeString: s.append(AStringPrintf("string %s = \"%s\"", n, item.mString.c_str())); break;
            case kTypeObject: s.append(AStringPrintf("RefBase *%s = %p", n, item.mRef.get())); break;
            case kTypeBuffer: {
                ABuffer* b = static_cast<ABuffer*>(item.mRef.get());
                s.append(AStringPrintf("ABuffer *%s = %p (%zu bytes)", n, b, b ? b->size() : 0));
                break;
            }
            case kTypeMessage: {
                AMessage* m = static_cast<AMessage*>(item.mRef.get());
                s.append(AStringPrintf("AMessage %s = ", n));
                // With indent 0, entries start at column 2; a nested message gets indent 4, which
                // puts its entries at 6 and its closing brace at 4.
                s.append(m ? m->debugString(indent + 4) : AString("NULL"));
                break;
            }
            case kTypeRect:
                s.append(AStringPrintf("Rect %s(%d, %d, %d, %d)", n, item.u.rectValue.mLeft, item.u.rectValue.mTop,
                                       item.u.rectValue.mRight, item.u.rectValue.mBottom));
                break;
        }
        s.append("\n");
    }
    appendIndent(&s, indent);
    s.append("}");
    return s;
}

size_t AMessage::countEntries() const {
    std::lock_guard<std::mutex> l(mLock);
    return mItems.size();
}

const char* AMessage::getEntryNameAt(size_t index, Type* type) const {
    std::lock_guard<std::mutex> l(mLock);
    if (index >= mItems.size()) return nullptr;
    *type = mItems[index].mType;
    return mItems[index].mName.c_str();
}

ssize_t AMessage::findEntryByName(const char* name) const {
    std::lock_guard<std::mutex> l(mLock);
    for (size_t i = 0; i < mItems.size(); i++) {
        if (mItems[i].mName == name) return static_cast<ssize_t>(i);
    }
    return -ENOENT;
}

// The entry is moved into removed, declared before the lock, so its reference is dropped after
// unlocking.
status_t AMessage::removeEntryAt(size_t index) {
    Item removed;
    std::lock_guard<std::mutex> l(mLock);
    if (index >= mItems.size()) return BAD_INDEX;
    removed = std::move(mItems[index]);
    // Later entries move down by one: after removing index 0, the former index 1 is index 0. A
    // loop that removes as it walks must not advance then.
    mItems.erase(mItems.begin() + index);
    return OK;
}

status_t AMessage::removeEntryByName(const char* name) {
    const ssize_t i = findEntryByName(name);
    // A negative index is the lookup's -ENOENT, passed on as the status.
    if (i < 0) return static_cast<status_t>(i);
    return removeEntryAt(static_cast<size_t>(i));
}

}  // namespace android

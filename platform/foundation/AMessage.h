// AMessage: a typed key/value message addressed to a handler.
//
// A find succeeds only for an entry set with the same type; a miss answers false and leaves the out
// value untouched. A stored null object or message is found (true, null). Every operation is safe
// against concurrent use of the same message from several threads.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include <foundation/AHandler.h>
#include <foundation/ALooper.h>
#include <foundation/AString.h>
#include <utils/Condition.h>
#include <utils/Mutex.h>
#include <utils/RefBase.h>

namespace android {

struct ABuffer;
struct AHandler;
struct AMessage;

// The answer slot of one postAndAwaitResponse.
struct AReplyToken : public RefBase {
    explicit AReplyToken(const sp<ALooper>& looper) : mLooper(looper) {}

private:
    friend struct AMessage;
    friend struct ALooper;

    // Fails when the token was already answered or abandoned.
    status_t setReply(const sp<AMessage>& reply);
    void abort();
    // OK with the reply, or -ENOENT when the target went away without answering.
    status_t waitForReply(sp<AMessage>* reply);

    const wp<ALooper> mLooper;
    Mutex mLock;
    Condition mCondition;
    sp<AMessage> mReply;
    bool mReplied = false;
    bool mAborted = false;
};

struct AMessage : public RefBase {
    enum Type {
        kTypeInt32,
        kTypeInt64,
        kTypeSize,
        kTypeFloat,
        kTypeDouble,
        kTypePointer,
        kTypeString,
        kTypeObject,
        kTypeMessage,
        kTypeRect,
        kTypeBuffer,
    };

    AMessage();
    AMessage(uint32_t what, const sp<const AHandler>& handler);

    void setWhat(uint32_t what);
    uint32_t what() const;

    // Captures the handler's current looper: register the handler first.
    void setTarget(const sp<const AHandler>& handler);

    void clear();

    void setInt32(const char* name, int32_t value);
    void setInt64(const char* name, int64_t value);
    void setSize(const char* name, size_t value);
    void setFloat(const char* name, float value);
    void setDouble(const char* name, double value);
    void setPointer(const char* name, void* value);
    void setString(const char* name, const char* s, ssize_t len = -1);
    void setString(const char* name, const AString& s);
    void setObject(const char* name, const sp<RefBase>& obj);
    void setBuffer(const char* name, const sp<ABuffer>& buffer);
    void setMessage(const char* name, const sp<AMessage>& obj);
    void setRect(const char* name, int32_t left, int32_t top, int32_t right, int32_t bottom);

    bool contains(const char* name) const;

    bool findInt32(const char* name, int32_t* value) const;
    bool findInt64(const char* name, int64_t* value) const;
    bool findSize(const char* name, size_t* value) const;
    bool findFloat(const char* name, float* value) const;
    bool findDouble(const char* name, double* value) const;
    bool findPointer(const char* name, void** value) const;
    bool findString(const char* name, AString* value) const;
    bool findObject(const char* name, sp<RefBase>* obj) const;
    bool findBuffer(const char* name, sp<ABuffer>* buffer) const;
    bool findMessage(const char* name, sp<AMessage>* obj) const;
    bool findRect(const char* name, int32_t* left, int32_t* top, int32_t* right, int32_t* bottom) const;
    // int32 or int64 entry, widened.
    bool findAsInt64(const char* name, int64_t* value) const;

    // OK, or -ENOENT (nothing delivered) without a registered target or a running looper.
    status_t post(int64_t delayUs = 0);

    // Posts and waits for the handler's reply. OK with *response set; -ENOENT with *response null when
    // the target is unreachable, is dropped or its looper stops first; INVALID_OPERATION (logged) when
    // called on the target's own looper thread, which could never answer.
    status_t postAndAwaitResponse(sp<AMessage>* response);

    // True only for a message posted with postAndAwaitResponse.
    bool senderAwaitsResponse(sp<AReplyToken>* replyID);

    // Answers the waiting sender with this message; a second reply on one token fails.
    status_t postReply(const sp<AReplyToken>& replyID);

    // Same what and target, every entry copied, nested messages duplicated, objects and buffers shared.
    sp<AMessage> dup() const;

    // Copies every entry of other into this one.
    void extend(const sp<AMessage>& other);

    AString debugString(int32_t indent = 0) const;

    size_t countEntries() const;
    // Name of entry index, or null; sets *type.
    const char* getEntryNameAt(size_t index, Type* type) const;
    ssize_t findEntryByName(const char* name) const;
    status_t removeEntryAt(size_t index);
    status_t removeEntryByName(const char* name);

protected:
    ~AMessage() override;

private:
    friend struct ALooper;

    struct Rect {
        int32_t mLeft, mTop, mRight, mBottom;
    };

    struct Item {
        std::string mName;
        Type mType;
        union {
            int32_t int32Value;
            int64_t int64Value;
            size_t sizeValue;
            float floatValue;
            double doubleValue;
            void* ptrValue;
            Rect rectValue;
        } u;
        AString mString;
        sp<RefBase> mRef;  // object, buffer (as ABuffer) or message
    };

    Item* findItem_l(const char* name, Type type);
    const Item* findItem_l(const char* name, Type type) const;
    // Reuses the entry of that name (its old reference moves to *oldRef, released outside the lock).
    Item* allocateItem_l(const char* name, sp<RefBase>* oldRef);

    // Called on the looper thread.
    void deliver(const sp<AMessage>& self);
    void abortReply();

    mutable std::mutex mLock;
    uint32_t mWhat;
    ALooper::handler_id mTarget;
    wp<AHandler> mHandler;
    wp<ALooper> mLooper;
    std::vector<Item> mItems;

    AMessage(const AMessage&) = delete;
    AMessage& operator=(const AMessage&) = delete;
};

}  // namespace android

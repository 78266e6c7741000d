// Intrusive reference counting: RefBase with strong and weak counts, sp<> and wp<>.
//
// An object is deleted on the thread that drops its last strong reference. wp<>::promote() answers
// null once the strong count has reached zero, also while the destructor runs.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <type_traits>

#include <utils/StrongPointer.h>

namespace android {

// Keeps an object's lifetime in two counts held in a separately allocated block that mRefs points
// to. sp<> calls incStrong and decStrong on the object itself; wp<> holds the object's address
// together with the count block, so it can still ask about the object after its deletion. A weak
// holder gets back to the object only through attemptIncStrong, which wp<>::promote() wraps.
// LightRefBase is the smaller alternative with one count inside the object and no weak side, so
// sp<> works on it but wp<> does not.
class RefBase {
public:
    void incStrong(const void* id) const;
    void decStrong(const void* id) const;
    // The strong count; 0 before the first strong reference and after the last.
    int32_t getStrongCount() const;

    class weakref_type {
    public:
        RefBase* refBase() const;
        void incWeak(const void* id);
        void decWeak(const void* id);
        // Takes a strong reference unless the object is already dying.
        bool attemptIncStrong(const void* id);
        int32_t getWeakCount() const;
    };

    // Raises the weak count and hands out the count block, so the caller owes one decWeak.
    // getWeakRefs answers the same block without counting.
    weakref_type* createWeak(const void* id) const;
    weakref_type* getWeakRefs() const;

protected:
    RefBase();
    virtual ~RefBase();

    // Called by whichever call takes the first strong reference, once the count already reads as
    // held. onLastStrongRef is its counterpart, called just before the object is deleted.
    virtual void onFirstRef();
    virtual void onLastStrongRef(const void* id);

private:
    friend class weakref_type;
    class weakref_impl;

    RefBase(const RefBase&) = delete;
    RefBase& operator=(const RefBase&) = delete;

    weakref_impl* const mRefs;
};

// Reference counting without weak references, for small value-like objects.
template <typename T>
class LightRefBase {
public:
    LightRefBase() : mCount(0) {}
    void incStrong(const void*) const { mCount.fetch_add(1, std::memory_order_relaxed); }
    // fetch_sub answers the count before the subtraction, so 1 means this was the last reference.
    // The cast to T makes the delete run the derived destructor, since this base has no virtual
    // one.
    void decStrong(const void*) const {
        if (mCount.fetch_sub(1, std::memory_order_acq_rel) == 1) {
            delete static_cast<const T*>(this);
        }
    }
    int32_t getStrongCount() const { return mCount.load(std::memory_order_relaxed); }

protected:
    ~LightRefBase() = default;

private:
    mutable std::atomic<int32_t> mCount;
};

// m_ptr and m_refs are either both null or both set, and a set pair owns one weak count. That is
// why testing m_ptr is enough before touching m_refs.
template <typename T>
class wp {
public:
    typedef typename RefBase::weakref_type weakref_type;

    wp() : m_ptr(nullptr), m_refs(nullptr) {}
    wp(T* other) : m_ptr(other), m_refs(other ? other->createWeak(this) : nullptr) {}
    wp(const wp<T>& other) : m_ptr(other.m_ptr), m_refs(other.m_refs) {
        if (m_ptr) m_refs->incWeak(this);
    }
    wp(const sp<T>& other) : m_ptr(other.get()), m_refs(m_ptr ? m_ptr->createWeak(this) : nullptr) {}
    template <typename U>
    wp(U* other) : m_ptr(other), m_refs(other ? other->createWeak(this) : nullptr) {}
    template <typename U>
    wp(const sp<U>& other) : m_ptr(other.get()), m_refs(m_ptr ? m_ptr->createWeak(this) : nullptr) {}
    template <typename U>
    wp(const wp<U>& other) : m_ptr(other.m_ptr), m_refs(other.m_refs) {
        if (m_ptr) m_refs->incWeak(this);
    }
    ~wp() {
        if (m_ptr) m_refs->decWeak(this);
    }

    wp& operator=(T* other) {
        // The new count is taken before the old one is dropped, so assigning the object already
        // held cannot bring its weak count to zero in between.
        weakref_type* newRefs = other ? other->createWeak(this) : nullptr;
        if (m_ptr) m_refs->decWeak(this);
        m_ptr = other;
        m_refs = newRefs;
        return *this;
    }
    wp& operator=(const wp<T>& other) {
        weakref_type* otherRefs = other.m_refs;
        T* otherPtr = other.m_ptr;
        if (otherPtr) otherRefs->incWeak(this);
        if (m_ptr) m_refs->decWeak(this);
        m_ptr = otherPtr;
        m_refs = otherRefs;
        return *this;
    }
    wp& operator=(const sp<T>& other) {
        weakref_type* newRefs = other != nullptr ? other->createWeak(this) : nullptr;
        T* otherPtr = other.get();
        if (m_ptr) m_refs->decWeak(this);
        m_ptr = otherPtr;
        m_refs = newRefs;
        return *this;
    }
    template <typename U>
    wp& operator=(const sp<U>& other) {
        T* otherPtr = other.get();
        weakref_type* newRefs = otherPtr ? otherPtr->createWeak(this) : nullptr;
        if (m_ptr) m_refs->decWeak(this);
        m_ptr = otherPtr;
        m_refs = newRefs;
        return *this;
    }

    sp<T> promote() const {
        sp<T> result;
        // attemptIncStrong has already raised the strong count on behalf of result, so force_set
        // stores the pointer without counting again. On failure result stays null.
        if (m_ptr && m_refs->attemptIncStrong(&result)) {
            result.force_set(m_ptr);
        }
        return result;
    }

    void clear() {
        if (m_ptr) {
            m_refs->decWeak(this);
            m_refs = nullptr;
            m_ptr = nullptr;
        }
    }

    // Answers the address without a check that the object still exists; use it for comparison, and
    // promote() to reach the object.
    T* unsafe_get() const { return m_ptr; }
    weakref_type* get_refs() const { return m_refs; }

    bool operator==(const wp<T>& o) const { return m_ptr == o.m_ptr; }
    bool operator!=(const wp<T>& o) const { return m_ptr != o.m_ptr; }
    bool operator==(const T* o) const { return m_ptr == o; }
    bool operator!=(const T* o) const { return m_ptr != o; }
    bool operator<(const wp<T>& o) const { return m_ptr < o.m_ptr; }

private:
    template <typename Y>
    friend class wp;

    // Declared before m_refs because the constructors taking an sp<> initialise m_refs from m_ptr.
    T* m_ptr;
    weakref_type* m_refs;
};

}  // namespace android

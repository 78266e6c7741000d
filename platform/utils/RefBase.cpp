#include <utils/RefBase.h>

#include <cstdlib>

namespace android {

// The strong count starts at this value so that the first incStrong can be told apart.
static constexpr int32_t INITIAL_STRONG_VALUE = 1 << 28;

// Shared between an object and its weak references; outlives the object while weak references remain.
// Every strong reference also holds one weak reference.
class RefBase::weakref_impl : public RefBase::weakref_type {
public:
    explicit weakref_impl(RefBase* base) : mStrong(INITIAL_STRONG_VALUE), mWeak(0), mBase(base) {}

    std::atomic<int32_t> mStrong;
    std::atomic<int32_t> mWeak;
    RefBase* const mBase;
};

RefBase::RefBase() : mRefs(new weakref_impl(this)) {}

RefBase::~RefBase() {
    int32_t strong = mRefs->mStrong.load(std::memory_order_relaxed);
    if (strong == INITIAL_STRONG_VALUE) {
        // Never held by sp<> (deleted directly): free the counts unless a weak reference still uses them.
        if (mRefs->mWeak.load(std::memory_order_relaxed) == 0) {
            delete mRefs;
        } else {
            // Make a later promote() fail; the last decWeak frees the counts.
            mRefs->mStrong.store(0, std::memory_order_relaxed);
        }
    }
    // Otherwise the destructor runs from decStrong, whose decWeak frees the counts when due.
}

void RefBase::onFirstRef() {}
void RefBase::onLastStrongRef(const void*) {}

void RefBase::incStrong(const void* id) const {
    weakref_impl* const refs = mRefs;
    refs->incWeak(id);
    const int32_t c = refs->mStrong.fetch_add(1, std::memory_order_relaxed);
    if (c != INITIAL_STRONG_VALUE) return;
    refs->mStrong.fetch_sub(INITIAL_STRONG_VALUE, std::memory_order_relaxed);
    const_cast<RefBase*>(this)->onFirstRef();
}

void RefBase::decStrong(const void* id) const {
    weakref_impl* const refs = mRefs;
    const int32_t c = refs->mStrong.fetch_sub(1, std::memory_order_acq_rel);
    if (c == 1) {
        const_cast<RefBase*>(this)->onLastStrongRef(id);
        delete this;
    }
    refs->decWeak(id);
}

int32_t RefBase::getStrongCount() const {
    // Acquire: a holder that finds itself the only one may then write what the others had only read.
    const int32_t c = mRefs->mStrong.load(std::memory_order_acquire);
    return c >= INITIAL_STRONG_VALUE ? c - INITIAL_STRONG_VALUE : c;
}

RefBase* RefBase::weakref_type::refBase() const {
    return static_cast<const weakref_impl*>(this)->mBase;
}

void RefBase::weakref_type::incWeak(const void*) {
    static_cast<weakref_impl*>(this)->mWeak.fetch_add(1, std::memory_order_relaxed);
}

void RefBase::weakref_type::decWeak(const void*) {
    weakref_impl* const impl = static_cast<weakref_impl*>(this);
    const int32_t c = impl->mWeak.fetch_sub(1, std::memory_order_acq_rel);
    if (c != 1) return;
    if (impl->mStrong.load(std::memory_order_relaxed) == INITIAL_STRONG_VALUE) {
        // Only ever weakly referenced: the last weak reference owns the object.
        delete impl->mBase;  // ~RefBase sees no weak reference and frees impl
    } else {
        delete impl;
    }
}

bool RefBase::weakref_type::attemptIncStrong(const void* id) {
    incWeak(id);
    weakref_impl* const impl = static_cast<weakref_impl*>(this);
    int32_t cur = impl->mStrong.load(std::memory_order_relaxed);
    while (cur > 0 && cur != INITIAL_STRONG_VALUE) {
        if (impl->mStrong.compare_exchange_weak(cur, cur + 1, std::memory_order_relaxed)) {
            return true;
        }
    }
    if (cur == INITIAL_STRONG_VALUE) {
        // First strong reference taken through a weak one.
        if (impl->mStrong.compare_exchange_strong(cur, cur + 1, std::memory_order_relaxed)) {
            impl->mStrong.fetch_sub(INITIAL_STRONG_VALUE, std::memory_order_relaxed);
            impl->mBase->onFirstRef();
            return true;
        }
        // Lost a race with another first reference; retry on the new value.
        while (cur > 0 && cur != INITIAL_STRONG_VALUE) {
            if (impl->mStrong.compare_exchange_weak(cur, cur + 1, std::memory_order_relaxed)) {
                return true;
            }
        }
    }
    decWeak(id);
    return false;
}

int32_t RefBase::weakref_type::getWeakCount() const {
    return static_cast<const weakref_impl*>(this)->mWeak.load(std::memory_order_relaxed);
}

RefBase::weakref_type* RefBase::createWeak(const void* id) const {
    mRefs->incWeak(id);
    return mRefs;
}

RefBase::weakref_type* RefBase::getWeakRefs() const { return mRefs; }

}  // namespace android

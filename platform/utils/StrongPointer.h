// sp<>: the strong pointer of reference-counted objects.
#pragma once

#include <cstddef>
#include <functional>
#include <utility>

namespace android {

// Owns one strong reference for as long as it holds a non-null pointer, calling incStrong and
// decStrong on the object, which must supply both. Copies add a reference, moves hand the existing
// one over and leave the source null, and the destructor gives it back. The count lives in the
// object, so separate sp<>s made from the same raw pointer share it. Comparisons and the hash use
// the address alone.
template <typename T>
class wp;

template <typename T>
class sp {
public:
    sp() : m_ptr(nullptr) {}
    sp(T* other) : m_ptr(other) {
        if (other) other->incStrong(this);
    }
    sp(const sp<T>& other) : m_ptr(other.m_ptr) {
        if (m_ptr) m_ptr->incStrong(this);
    }
    // The reference changes hands, so neither count operation runs.
    sp(sp<T>&& other) noexcept : m_ptr(other.m_ptr) { other.m_ptr = nullptr; }
    template <typename U>
    sp(U* other) : m_ptr(other) {
        if (other) static_cast<T*>(other)->incStrong(this);
    }
    template <typename U>
    sp(const sp<U>& other) : m_ptr(other.m_ptr) {
        if (m_ptr) m_ptr->incStrong(this);
    }
    template <typename U>
    sp(sp<U>&& other) noexcept : m_ptr(other.m_ptr) {
        other.m_ptr = nullptr;
    }
    ~sp() {
        if (m_ptr) m_ptr->decStrong(this);
    }

    sp& operator=(const sp<T>& other) {
        T* otherPtr = other.m_ptr;
        // The new object is counted before the old one is released, so self-assignment never drops
        // the count to zero.
        if (otherPtr) otherPtr->incStrong(this);
        T* old = m_ptr;
        m_ptr = otherPtr;
        // Released last because this may run the old object's destructor, which must find this
        // pointer already holding its new value.
        if (old) old->decStrong(this);
        return *this;
    }
    sp& operator=(sp<T>&& other) noexcept {
        // Without this test a self-move would set m_ptr to null and then release the object.
        if (this == &other) return *this;
        T* old = m_ptr;
        m_ptr = other.m_ptr;
        other.m_ptr = nullptr;
        if (old) old->decStrong(this);
        return *this;
    }
    sp& operator=(T* other) {
        if (other) other->incStrong(this);
        T* old = m_ptr;
        m_ptr = other;
        if (old) old->decStrong(this);
        return *this;
    }
    template <typename U>
    sp& operator=(const sp<U>& other) {
        T* otherPtr = other.m_ptr;
        if (otherPtr) otherPtr->incStrong(this);
        T* old = m_ptr;
        m_ptr = otherPtr;
        if (old) old->decStrong(this);
        return *this;
    }
    template <typename U>
    sp& operator=(sp<U>&& other) {
        T* old = m_ptr;
        m_ptr = other.m_ptr;
        other.m_ptr = nullptr;
        if (old) old->decStrong(this);
        return *this;
    }
    template <typename U>
    sp& operator=(U* other) {
        // Converts to T* first so that the assignment picks the T* overload, which does the
        // counting.
        T* otherPtr = other;
        return *this = otherPtr;
    }

    void clear() {
        T* old = m_ptr;
        // Set to null before the release, so code run by the object's destructor sees this pointer
        // as empty.
        m_ptr = nullptr;
        if (old) old->decStrong(this);
    }

    T& operator*() const { return *m_ptr; }
    // There is no null test here or in operator*; the caller checks first.
    T* operator->() const { return m_ptr; }
    T* get() const { return m_ptr; }
    explicit operator bool() const { return m_ptr != nullptr; }

    template <typename... Args>
    static sp<T> make(Args&&... args) {
        return sp<T>(new T(std::forward<Args>(args)...));
    }

    // Adopts a pointer whose strong count was already raised for us (promote()).
    void force_set(T* other) { m_ptr = other; }

private:
    template <typename Y>
    friend class sp;
    template <typename Y>
    friend class wp;

    T* m_ptr;
};

template <typename T, typename U>
inline bool operator==(const sp<T>& a, const sp<U>& b) { return a.get() == b.get(); }
template <typename T, typename U>
inline bool operator!=(const sp<T>& a, const sp<U>& b) { return a.get() != b.get(); }
template <typename T, typename U>
inline bool operator<(const sp<T>& a, const sp<U>& b) { return a.get() < b.get(); }
template <typename T, typename U>
inline bool operator==(const sp<T>& a, const U* b) { return a.get() == b; }
template <typename T, typename U>
inline bool operator!=(const sp<T>& a, const U* b) { return a.get() != b; }
template <typename T, typename U>
inline bool operator==(const U* a, const sp<T>& b) { return a == b.get(); }
template <typename T, typename U>
inline bool operator!=(const U* a, const sp<T>& b) { return a != b.get(); }
template <typename T>
inline bool operator==(const sp<T>& a, std::nullptr_t) { return a.get() == nullptr; }
template <typename T>
inline bool operator!=(const sp<T>& a, std::nullptr_t) { return a.get() != nullptr; }
template <typename T>
inline bool operator==(std::nullptr_t, const sp<T>& a) { return a.get() == nullptr; }
template <typename T>
inline bool operator!=(std::nullptr_t, const sp<T>& a) { return a.get() != nullptr; }

}  // namespace android

namespace std {
template <typename T>
struct hash<android::sp<T>> {
    // Hashes the same address that operator== compares, so equal pointers land in the same bucket
    // of an unordered container.
    size_t operator()(const android::sp<T>& p) const { return std::hash<T*>()(p.get()); }
};
}  // namespace std

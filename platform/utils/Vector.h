// Vector<T>: a growable array with the platform's operations, over std::vector.
#pragma once

#include <sys/types.h>

#include <algorithm>
#include <cstddef>
#include <vector>

namespace android {

// Forwards to a std::vector, adding index-based results: operations that take a position answer
// the index they worked on, or -1 when it is out of range. Element access has no range check.
// Anything that grows or shifts the array can invalidate pointers from array() and iterators, as
// with the vector underneath.
template <typename T>
class Vector {
public:
    typedef T value_type;
    typedef typename std::vector<T>::iterator iterator;
    typedef typename std::vector<T>::const_iterator const_iterator;

    Vector() = default;

    size_t size() const { return mItems.size(); }
    bool isEmpty() const { return mItems.empty(); }
    bool empty() const { return mItems.empty(); }
    size_t capacity() const { return mItems.capacity(); }
    ssize_t setCapacity(size_t n) {
        // reserve only grows, so a smaller n leaves the capacity as it is; the answer is the
        // actual capacity, which may exceed n.
        mItems.reserve(n);
        return static_cast<ssize_t>(mItems.capacity());
    }

    const T& operator[](size_t i) const { return mItems[i]; }
    T& operator[](size_t i) { return mItems[i]; }
    const T& itemAt(size_t i) const { return mItems[i]; }
    T& editItemAt(size_t i) { return mItems[i]; }
    // Needs a non-empty vector, as does editTop(); pop() by contrast does nothing on an empty one.
    const T& top() const { return mItems.back(); }
    T& editTop() { return mItems.back(); }
    const T* array() const { return mItems.data(); }
    T* editArray() { return mItems.data(); }

    // Appends; answers the new item's index.
    ssize_t add(const T& item) {
        mItems.push_back(item);
        return static_cast<ssize_t>(mItems.size() - 1);
    }
    ssize_t add() { return add(T()); }
    void push_back(const T& item) { mItems.push_back(item); }
    void push_front(const T& item) { mItems.insert(mItems.begin(), item); }
    void push() { mItems.emplace_back(); }
    void push(const T& item) { mItems.push_back(item); }
    void pop() {
        if (!mItems.empty()) mItems.pop_back();
    }
    ssize_t insertAt(const T& item, size_t index, size_t numItems = 1) {
        // An index equal to the size is allowed and appends. The answer is the index of the first
        // of the numItems copies.
        if (index > mItems.size()) return -1;
        mItems.insert(mItems.begin() + index, numItems, item);
        return static_cast<ssize_t>(index);
    }
    ssize_t appendVector(const Vector<T>& other) {
        // Taken before the insertion, so the answer is where the first appended item lands.
        const size_t at = mItems.size();
        mItems.insert(mItems.end(), other.mItems.begin(), other.mItems.end());
        return static_cast<ssize_t>(at);
    }
    ssize_t replaceAt(const T& item, size_t index) {
        if (index >= mItems.size()) return -1;
        mItems[index] = item;
        return static_cast<ssize_t>(index);
    }
    ssize_t removeAt(size_t index) { return removeItemsAt(index, 1); }
    ssize_t removeItemsAt(size_t index, size_t count = 1) {
        // The index test comes first so that the subtraction cannot wrap, and comparing against
        // the rest avoids overflow in index + count. With 5 items and index 3, a count of 2 passes
        // and 3 answers -1.
        if (index >= mItems.size() || count > mItems.size() - index) return -1;
        mItems.erase(mItems.begin() + index, mItems.begin() + index + count);
        return static_cast<ssize_t>(index);
    }
    void clear() { mItems.clear(); }
    // Growing adds value-initialised items; shrinking drops items from the end.
    void resize(size_t n) { mItems.resize(n); }

    iterator begin() { return mItems.begin(); }
    iterator end() { return mItems.end(); }
    const_iterator begin() const { return mItems.begin(); }
    const_iterator end() const { return mItems.end(); }
    iterator erase(const_iterator it) { return mItems.erase(it); }

    // Gives direct access to the storage, so changes made through it are changes to this Vector.
    std::vector<T>& std() { return mItems; }
    const std::vector<T>& std() const { return mItems; }

private:
    std::vector<T> mItems;
};

}  // namespace android

// SortedVector<T>: a set kept as a sorted array, ordered by operator<.
#pragma once

#include <sys/types.h>

#include <algorithm>
#include <vector>

#include <utils/Errors.h>

namespace android {

// Holds each value once in ascending order, so lookups are binary searches over a std::vector,
// while insertions and removals shift the items behind them. T needs only operator<: two items
// count as equal when neither is less than the other.
template <typename T>
class SortedVector {
public:
    size_t size() const { return mItems.size(); }
    bool isEmpty() const { return mItems.empty(); }
    const T& operator[](size_t i) const { return mItems[i]; }
    const T& itemAt(size_t i) const { return mItems[i]; }
    const T* array() const { return mItems.data(); }

    // Inserts or replaces an equal item; answers its index.
    ssize_t add(const T& item) {
        auto it = std::lower_bound(mItems.begin(), mItems.end(), item);
        // lower_bound gives the first item not less than the new one. With {2, 5, 9}, adding 5
        // replaces index 1, while adding 6 stops at 9 and inserts before it, at index 2.
        if (it != mItems.end() && !(item < *it)) {
            *it = item;
        } else {
            it = mItems.insert(it, item);
        }
        return it - mItems.begin();
    }
    ssize_t indexOf(const T& item) const {
        auto it = std::lower_bound(mItems.begin(), mItems.end(), item);
        if (it != mItems.end() && !(item < *it)) return it - mItems.begin();
        return NAME_NOT_FOUND;
    }
    ssize_t remove(const T& item) {
        const ssize_t i = indexOf(item);
        // A miss comes back from indexOf as a negative code, which is passed on with nothing
        // erased.
        if (i >= 0) mItems.erase(mItems.begin() + i);
        return i;
    }
    ssize_t removeAt(size_t index) {
        if (index >= mItems.size()) return BAD_INDEX;
        mItems.erase(mItems.begin() + index);
        return static_cast<ssize_t>(index);
    }
    void clear() { mItems.clear(); }

private:
    std::vector<T> mItems;
};

}  // namespace android

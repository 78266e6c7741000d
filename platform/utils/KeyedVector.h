// KeyedVector<K, V>: a map kept as an array sorted by key.
#pragma once

#include <sys/types.h>

#include <algorithm>
#include <utility>
#include <vector>

#include <utils/Errors.h>

namespace android {

// Keys are unique and kept in ascending order, using only operator< on K; two keys are equal when
// neither is less than the other. Lookups are binary searches, while inserting or removing shifts
// the later items, so indexes and references obtained earlier may no longer fit.
template <typename K, typename V>
class KeyedVector {
public:
    KeyedVector() = default;

    size_t size() const { return mItems.size(); }
    bool isEmpty() const { return mItems.empty(); }
    void clear() { mItems.clear(); }

    // A miss is told from an index by its negative sign, as removeItem does.
    ssize_t indexOfKey(const K& key) const {
        auto it = lowerBound(key);
        if (it != mItems.end() && !(key < it->first)) return it - mItems.begin();
        return NAME_NOT_FOUND;
    }
    // The index is not checked here or in the two accessors below; it must be less than size().
    const K& keyAt(size_t index) const { return mItems[index].first; }
    const V& valueAt(size_t index) const { return mItems[index].second; }
    V& editValueAt(size_t index) { return mItems[index].second; }
    // The value of a key that must be present.
    const V& valueFor(const K& key) const { return mItems[indexOfKey(key)].second; }
    // The key must be present here too, because a miss would be used as an index.
    V& editValueFor(const K& key) { return mItems[indexOfKey(key)].second; }

    // Inserts or replaces; answers the index.
    ssize_t add(const K& key, const V& value) {
        auto it = lowerBound(key);
        if (it != mItems.end() && !(key < it->first)) {
            it->second = value;
        } else {
            // Inserting at the lower bound keeps the order: adding 20 to keys 10 and 30 puts it
            // before 30 and answers 1.
            it = mItems.insert(it, std::make_pair(key, value));
        }
        return it - mItems.begin();
    }
    // Also inserts the key when it is absent, since it simply calls add.
    ssize_t replaceValueFor(const K& key, const V& value) { return add(key, value); }
    ssize_t replaceValueAt(size_t index, const V& value) {
        if (index >= mItems.size()) return BAD_INDEX;
        mItems[index].second = value;
        return static_cast<ssize_t>(index);
    }
    ssize_t removeItem(const K& key) {
        const ssize_t i = indexOfKey(key);
        if (i >= 0) mItems.erase(mItems.begin() + i);
        return i;
    }
    ssize_t removeItemsAt(size_t index, size_t count = 1) {
        // Subtracting instead of adding index and count avoids wraparound with a huge count. With
        // 5 items, index 3 and count 3, 3 > 2 is refused and nothing is removed.
        if (index >= mItems.size() || count > mItems.size() - index) return BAD_INDEX;
        mItems.erase(mItems.begin() + index, mItems.begin() + index + count);
        return static_cast<ssize_t>(index);
    }

private:
    typedef std::vector<std::pair<K, V>> Items;
    typename Items::const_iterator lowerBound(const K& key) const {
        return std::lower_bound(mItems.begin(), mItems.end(), key,
                                [](const std::pair<K, V>& a, const K& k) { return a.first < k; });
    }
    // The non-const twin gives add an iterator it can write and insert through.
    typename Items::iterator lowerBound(const K& key) {
        return std::lower_bound(mItems.begin(), mItems.end(), key,
                                [](const std::pair<K, V>& a, const K& k) { return a.first < k; });
    }

    Items mItems;
};

}  // namespace android

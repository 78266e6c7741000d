// List<T>: a doubly linked list with the platform's operations (begin, end, erase returning the next
// iterator, push_back, push_front, size, empty, clear), over std::list.
#pragma once

#include <list>

namespace android {

template <typename T>
class List : public std::list<T> {
public:
    using std::list<T>::list;
    bool isEmpty() const { return this->empty(); }
};

}  // namespace android

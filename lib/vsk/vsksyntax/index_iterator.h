// An iterator over a list that gives its items by value through operator[](size_t): the token
// list, node lists and an object constructor's items, none of which holds its items as values.
#pragma once

#include <cstddef>
#include <iterator>

namespace zvk::vsk::vsksyntax {

// Owner must have `Value operator[](size_t) const`; Value is named apart so that a class can use
// the iterator while it is still being defined.
template <class Owner, class Value>
class indexIterator {
 public:
  using iterator_category = std::forward_iterator_tag;
  using value_type = Value;
  using difference_type = std::ptrdiff_t;
  using reference = Value;
  using pointer = void;

  indexIterator() = default;
  indexIterator(const Owner* owner, size_t i) : owner_(owner), i_(i) {}

  Value operator*() const { return (*owner_)[i_]; }
  indexIterator& operator++() {
    ++i_;
    return *this;
  }
  indexIterator operator++(int) {
    indexIterator old = *this;
    ++i_;
    return old;
  }
  friend bool operator==(const indexIterator&, const indexIterator&) = default;

 private:
  const Owner* owner_ = nullptr;
  size_t i_ = 0;
};

}  // namespace zvk::vsk::vsksyntax

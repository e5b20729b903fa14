// Extended grapheme clusters (Unicode text segmentation), the unit in which columns are counted.
#pragma once

#include <cstddef>
#include <string_view>

namespace zvk::vsk {

// The length in bytes of the extended grapheme cluster that starts s; 0 for an empty s. A byte
// that does not begin a valid UTF-8 sequence is treated as U+FFFD one byte long.
size_t GraphemeLen(std::string_view s);

// Calls fn(cluster) for each extended grapheme cluster of s, in order.
template <class Fn>
void ForEachGrapheme(std::string_view s, Fn&& fn) {
  while (!s.empty()) {
    const size_t n = GraphemeLen(s);
    fn(s.substr(0, n));
    s.remove_prefix(n);
  }
}

// The number of extended grapheme clusters in s.
size_t GraphemeCount(std::string_view s);

}  // namespace zvk::vsk

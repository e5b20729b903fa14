/*
 * Picks a likely intended name by edit distance. Both strings are decoded into code points first,
 * so an accented letter stored as two bytes costs one edit, not two.
 */
#include "lib/vsk/suggest.h"

#include <algorithm>
#include <vector>

namespace zvk::vsk {
namespace {

// Splits s into code points; invalid bytes stand for themselves (offset into a private range so
// that they never equal a valid character).
std::vector<char32_t> Runes(std::string_view s) {
  std::vector<char32_t> out;
  out.reserve(s.size());
  size_t i = 0;
  while (i < s.size()) {
    const auto b = static_cast<unsigned char>(s[i]);
    size_t n = 0;
    char32_t cp = 0;
    if (b < 0x80) {
      n = 1;
      cp = b;
    } else if ((b & 0xE0) == 0xC0) {
      n = 2;
      cp = b & 0x1F;
    } else if ((b & 0xF0) == 0xE0) {
      n = 3;
      cp = b & 0x0F;
    } else if ((b & 0xF8) == 0xF0) {
      n = 4;
      cp = b & 0x07;
    }
    // n is still 0 when the byte cannot lead a sequence; the length test keeps the loop below from
    // reading past the end.
    bool ok = n > 0 && i + n <= s.size();
    for (size_t k = 1; ok && k < n; ++k) {
      const auto c = static_cast<unsigned char>(s[i + k]);
      if ((c & 0xC0) != 0x80) {
        ok = false;
      } else {
        cp = (cp << 6) | (c & 0x3F);
      }
    }
    if (!ok) {
      out.push_back(0x110000 + b);
      // Only the lead byte is skipped, so the bytes after it are decoded afresh.
      ++i;
      continue;
    }
    out.push_back(cp);
    i += n;
  }
  return out;
}

}  // namespace

size_t LevenshteinDistance(std::string_view a, std::string_view b) {
  const std::vector<char32_t> ra = Runes(a), rb = Runes(b);
  // Two rows are enough, as a cell needs only its left, upper and upper-left neighbours.
  std::vector<size_t> prev(rb.size() + 1), cur(rb.size() + 1);
  for (size_t j = 0; j <= rb.size(); ++j) prev[j] = j;
  for (size_t i = 1; i <= ra.size(); ++i) {
    cur[0] = i;
    for (size_t j = 1; j <= rb.size(); ++j) {
      const size_t subst = prev[j - 1] + (ra[i - 1] == rb[j - 1] ? 0 : 1);
      cur[j] = std::min({prev[j] + 1, cur[j - 1] + 1, subst});
    }
    std::swap(prev, cur);
  }
  // The last swap left the finished row in prev. With a empty, this is the length of b.
  return prev[rb.size()];
}

std::string NameSuggestion(std::string_view name, std::span<const std::string> candidates) {
  for (const std::string& c : candidates) {
    // The first match wins, even if a later candidate is closer.
    if (LevenshteinDistance(name, c) < 3) return c;
  }
  return "";
}

}  // namespace zvk::vsk

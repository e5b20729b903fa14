#include "lib/vsk/grapheme.h"

#include <utf8proc.h>

namespace zvk::vsk {
namespace {

// Decodes the code point at the start of s (non-empty). Invalid UTF-8 yields U+FFFD over one byte.
utf8proc_int32_t Decode(std::string_view s, size_t* len) {
  const auto c = static_cast<unsigned char>(s[0]);
  if (c < 0x80) {
    *len = 1;
    return c;
  }
  utf8proc_int32_t cp = 0;
  const utf8proc_ssize_t n = utf8proc_iterate(reinterpret_cast<const utf8proc_uint8_t*>(s.data()),
                                              static_cast<utf8proc_ssize_t>(s.size()), &cp);
  if (n <= 0) {
    *len = 1;
    return 0xFFFD;
  }
  *len = static_cast<size_t>(n);
  return cp;
}

}  // namespace

size_t GraphemeLen(std::string_view s) {
  if (s.empty()) return 0;
  // ASCII fast path: only CR LF joins two ASCII characters, and an ASCII character is only joined
  // to what follows by an extending or joining non-ASCII character.
  const auto c0 = static_cast<unsigned char>(s[0]);
  if (c0 < 0x80 && (s.size() == 1 || static_cast<unsigned char>(s[1]) < 0x80)) {
    return (c0 == '\r' && s.size() > 1 && s[1] == '\n') ? 2 : 1;
  }
  size_t len = 0;
  utf8proc_int32_t prev = Decode(s, &len);
  utf8proc_int32_t state = 0;
  size_t pos = len;
  while (pos < s.size()) {
    size_t n = 0;
    const utf8proc_int32_t next = Decode(s.substr(pos), &n);
    if (utf8proc_grapheme_break_stateful(prev, next, &state)) break;
    prev = next;
    pos += n;
  }
  return pos;
}

size_t GraphemeCount(std::string_view s) {
  size_t count = 0;
  ForEachGrapheme(s, [&](std::string_view) { ++count; });
  return count;
}

}  // namespace zvk::vsk

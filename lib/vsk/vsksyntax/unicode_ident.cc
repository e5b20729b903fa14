/*
 * Answers identifier-class queries by binary search over sorted tables of inclusive ranges.
 */
#include "lib/vsk/vsksyntax/unicode_ident.h"

#include <algorithm>

namespace zvk::vsk::vsksyntax::internal {
namespace {

bool InTable(const CodePointRange* table, size_t size, char32_t cp) {
  const CodePointRange* end = table + size;
  // This finds the first range starting after cp, so only the range before it, if there is one,
  // can contain cp.
  const CodePointRange* it = std::upper_bound(
      table, end, cp, [](char32_t c, const CodePointRange& r) { return c < r.lo; });
  return it != table && cp <= (it - 1)->hi;
}

}  // namespace

bool IsIDStart(char32_t cp) { return InTable(kIDStart, kIDStartSize, cp); }
bool IsIDContinue(char32_t cp) { return InTable(kIDContinue, kIDContinueSize, cp); }

}  // namespace zvk::vsk::vsksyntax::internal

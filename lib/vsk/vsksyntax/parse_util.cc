/*
 * Words the range check's finding on a number literal as an error diagnostic, and ends the process
 * when a parser invariant is broken.
 */
#include "lib/vsk/vsksyntax/parse_util.h"

#include <fmt/format.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "lib/dynval/number.h"

namespace zvk::vsk::vsksyntax {
std::optional<vsk::Diagnostic> numberRangeError(std::string_view text, const dynval::Number& n,
                                                const vsk::Range& subject) {
  auto err = dynval::NumberRangeError(text, n);
  if (!err) return std::nullopt;
  return Err("Invalid number literal", "The number " + *err + ".", subject);
}

void Panic(std::string_view msg) {
  // The view need not end in a zero byte, so its length goes along as the precision, which printf
  // takes as an int.
  std::fprintf(stderr, "vsksyntax: %.*s\n", static_cast<int>(msg.size()), msg.data());
  std::abort();
}

}  // namespace zvk::vsk::vsksyntax

// Unicode 9.0.0 identifier classes for the native-syntax tokenizer.
#pragma once

#include <cstddef>
#include <cstdint>

namespace zvk::vsk::vsksyntax::internal {

struct CodePointRange {
  char32_t lo, hi;  // inclusive
};

// Sorted, non-overlapping ranges of non-ASCII code points (generated tables).
extern const CodePointRange kIDStart[];
extern const size_t kIDStartSize;
extern const CodePointRange kIDContinue[];
extern const size_t kIDContinueSize;

// Whether the non-ASCII code point has ID_Start / ID_Continue in Unicode 9.0.0. False for
// surrogates and values beyond U+10FFFF.
bool IsIDStart(char32_t cp);
bool IsIDContinue(char32_t cp);

}  // namespace zvk::vsk::vsksyntax::internal

// The fast reader for large JSON documents that are read once (job bodies). It reads a text that
// is valid UTF-8 throughout and well formed at machine speed and gives exactly the value that
// ParseBounded gives for it; any other text (invalid bytes, lone surrogate escapes, a syntax error,
// text after the value, a byte order mark, too deep a nesting, a number beyond a double) it leaves
// to ParseBounded, the one tolerant reader, which reads it or reports its error. (One difference
// that no reader of the value sees: -0 becomes the unsigned zero rather than the signed one;
// they compare equal and are written alike.)
#pragma once

#include <cstddef>
#include <nlohmann/json_fwd.hpp>
#include <string>

#include "lib/json/bounded.h"

namespace zvk::json {

// The capacity past its end that a text given to ParseFast should have: a text without it is
// copied once to make it.
inline constexpr size_t kFastReadPadding = 64;

// Reads `text` into `out` when it is plain, well-formed JSON, and then releases `text` (before the
// value is built, so that the text and the value are never held in full at once) and gives true.
// Otherwise both are left as they were and it gives false: read the text with ParseBounded.
// `text` may be given extra capacity for the reader's padding.
[[nodiscard]] bool ParseFast(std::string& text, nlohmann::json& out, ParseOptions opts = {});

}  // namespace zvk::json

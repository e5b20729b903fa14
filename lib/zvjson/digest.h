// Salted digests of free values, as the sanitizer and the redactor take them.
#pragma once

#include <initializer_list>
#include <string>
#include <string_view>

#include "lib/base/error.h"
#include "lib/zvjson/free.h"

namespace zvk::zvjson {

enum class DigestAlgorithm { kSHA256, kSHA512 };

// The lower-case hexadecimal digest of the `prefix` texts followed by the compact JSON text of
// `value` and one newline. The JSON text is streamed into the digest, never held whole.
[[nodiscard]] Result<std::string> DigestJSON(DigestAlgorithm algorithm,
                                             std::initializer_list<std::string_view> prefix,
                                             const FreeValue& value);

}  // namespace zvk::zvjson

// Encoding of nlohmann::json values through the shared JSON writer, for places where a value was
// parsed or built with nlohmann::json but its bytes must match a peer (object keys in byte
// order, HTML escaping, the shared number forms). Kept apart from writer.h so that only the files
// that handle nlohmann::json values pay for its header.
#pragma once

#include <exception>
#include <nlohmann/json_fwd.hpp>
#include <string>
#include <string_view>

#include "lib/base/error.h"
#include "lib/json/value.h"
#include "lib/json/writer.h"

namespace zvk::json {

// Writes `v` as the next value of `w`. Object keys come out in ascending byte order. Binary
// values and non-finite numbers are errors (also recorded in `w`).
[[nodiscard]] Result<void> WriteValue(Writer& w, const nlohmann::json& v);

// The whole encoding of `v` as one text, without a trailing newline.
[[nodiscard]] Result<std::string> Marshal(const nlohmann::json& v, bool escape_html = true);

// A JSON number kept as its decimal text `text` (which must be a JSON number), which WriteValue
// writes unchanged. nlohmann::json holds integers of up to 64 bits and doubles; a number beyond
// them (a longer integer, more digits than a double keeps, a magnitude beyond its range) keeps its
// exact value this way: as a binary value of a subtype of its own, which is what other readers of
// the nlohmann::json value see.
nlohmann::json ExactNumber(std::string_view text);

// `v` as an nlohmann::json value whose numbers keep their exact values: integers that fit in 64
// bits and numbers that a double writes back as written stay nlohmann numbers; every other number
// becomes an ExactNumber. A repeated object key keeps its last value.
nlohmann::json ToNlohmann(const Value& v);

// The agent's own words for an exception that nlohmann-json threw while a decoder read or wrote a
// value (`e` is any exception; the library's are recognised by their text): the library's
// "[json.exception.<kind>.<id>] " tag is dropped, "type must be T, but is U" reads "expected T, got
// U", a missing key or pointer token reads "missing "k"", JSON pointer syntax errors say what a
// pointer must be; other texts stay after the tag.
std::string ExceptionText(const std::exception& e);

}  // namespace zvk::json

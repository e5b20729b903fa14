// Encoding of nlohmann::json values through the shared JSON writer, for places where a value was
// parsed or built with nlohmann::json but its bytes must match a peer (object keys in byte
// order, HTML escaping, the shared number forms). Kept apart from writer.h so that only the files
// that handle nlohmann::json values pay for its header.
#pragma once

#include <nlohmann/json_fwd.hpp>
#include <string>

#include "lib/base/error.h"
#include "lib/json/writer.h"

namespace zvk::json {

// Writes `v` as the next value of `w`. Object keys come out in ascending byte order. Binary
// values and non-finite numbers are errors (also recorded in `w`).
[[nodiscard]] Result<void> WriteValue(Writer& w, const nlohmann::json& v);

// The whole encoding of `v` as one text, without a trailing newline.
[[nodiscard]] Result<std::string> Marshal(const nlohmann::json& v, bool escape_html = true);

}  // namespace zvk::json

// Depth-bounded parsing of JSON documents that come from outside (service answers, job data).
// nlohmann::json copies, compares and prints values recursively, so a document nested a hundred
// thousand levels deep would overflow the stack later on; these helpers refuse it while parsing.
#pragma once

#include <cstddef>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "lib/base/error.h"
#include "lib/json/rules.h"

namespace zvk::json {

struct ParseOptions {
  size_t max_depth = kMaxNestingDepth;
  // False: only the first value is read and whatever follows it is ignored.
  bool strict = true;
};

// `text` as the agent reads JSON from outside, for readers that drive nlohmann-json's event
// parser themselves: a copy in which each byte that begins no valid UTF-8 sequence and each \u
// escape of a surrogate that is not half of a pair read as U+FFFD; nothing when `text` needs no
// change. ParseBounded reads every text this way.
std::optional<std::string> TolerantText(std::string_view text);

// Parses `text` into `out` (left as it was on failure) under the rules of rules.h. Errors carry a
// ParseError payload; a document nested too deeply fails with "JSON nested deeper than 512
// levels".
[[nodiscard]] Result<void> ParseBounded(std::string_view text, nlohmann::json& out,
                                        ParseOptions opts = {});

}  // namespace zvk::json

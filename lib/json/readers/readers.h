// Every reader of JSON from outside run on the same bytes, and what the agent's JSON rules
// (lib/json/rules.h) allow them to disagree on: the ground of the edge-document table test and of
// the differential fuzz target (scripts/fuzz-json).
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lib/json/rules.h"

namespace zvk::json::readers {

// What one reader made of a text.
struct Outcome {
  // "fast", "tolerant", "tolerant, first value", "document", "jsonapi", "dynamic value".
  std::string reader;
  enum class Verdict {
    kRead,
    kRefused,
    kLeft
  } verdict = Verdict::kRefused;  // kLeft: the fast
                                  // reader left the text to the tolerant one
  // kRead: the value, written alike for every reader: strings as the dynamic values hold them
  // (NFC), numbers as the nearest double ("inf" and "-inf" beyond its range, "tiny" for a number
  // other than zero below it), object members in byte order of their keys, each key once.
  std::string value;
  // kRefused: the rules' kind and offset of the fault, when the reader's error carries them.
  std::optional<ParseError> fault;
  std::string message;
};

// Runs every reader on `text`, in the order of Outcome::reader's list.
std::vector<Outcome> ReadAll(std::string_view text);

// What `outcomes` (of ReadAll) disagree on beyond what the rules allow, or nothing. Allowed: the
// fast reader leaving a text to the tolerant one; readers that keep numbers as doubles refusing a
// number out of a double's range that the exact readers keep; the dynamic-value reader refusing a
// repeated key (as the language's jsondecode does) or a number beyond its own range; the JSON:API
// reader reading the first value only (as the tolerant reader's first-value read does). Readers
// that report a fault agree on its offset, and on its kind when it is one of the grammar
// (kSyntax, or kEndOfInput for a text that ends too early).
std::optional<std::string> Disagreement(const std::vector<Outcome>& outcomes);

}  // namespace zvk::json::readers

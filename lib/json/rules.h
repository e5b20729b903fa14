// The rules every reader of JSON from outside follows, so that two readers of the same bytes never
// accept different values (the README's "JSON rules" table lists them). The readers: the fast
// job-body reader (fast.h), the tolerant reader (bounded.h), the exact-number document (value.h),
// the JSON:API reader (lib/jsonapi), the dynamic-value reader behind jsondecode (lib/dynval), and
// the configuration language's JSON syntax (lib/vsk/json), which keeps its own grammar where the
// language fixes it (lax numbers, repeated keys for the schema to judge, positions as lines and
// columns, diagnostics) and follows the depth, byte, surrogate and byte order mark rules.
//
// | rule           | every reader                                                              |
// |----------------|---------------------------------------------------------------------------|
// | depth          | arrays and objects nest at most kMaxNestingDepth (512) levels; the next   |
// |                | level fails with kTooDeep at its opening bracket                          |
// | numbers        | any JSON number; a reader that keeps numbers as doubles refuses one that  |
// |                | rounds to an infinity or that names a non-zero value and rounds to zero   |
// |                | (kRange at the number's first byte); 0.0, -0 and 0e5 are zeros. Exact     |
// |                | readers (document, dynamic values) keep every digit instead               |
// | invalid bytes  | in strings, each byte that begins no valid UTF-8 sequence reads as U+FFFD |
// | surrogates     | a \u escape of a surrogate that is not half of a pair reads as U+FFFD     |
// | control bytes  | unescaped below U+0020 in a string, NUL anywhere: kSyntax at the byte     |
// | byte order mark| not white space: kSyntax at offset 0                                      |
// | duplicate keys | the last value wins (the dynamic-value reader refuses a repeated key, as  |
// |                | the language's jsondecode does)                                           |
// | after the value| white space only (a first-value read, as JSON:API's, ignores the rest)     |
// | offsets        | the byte of the fault in the input as given, counted from 0: for a fault  |
// |                | of the grammar, the first byte that no JSON text continues with (the '}'  |
// |                | of [nul}, the closing quote of ["\u12"]), kSyntax; a text that could      |
// |                | still go on to be JSON (inside a string, number or literal too) fails     |
// |                | with kEndOfInput at its length. A number out of range is named at its     |
// |                | first byte, a nesting too deep at its opening bracket                     |
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "lib/base/error.h"

namespace zvk::json {

// Far deeper than any document the agent exchanges, far shallower than what the stack holds.
inline constexpr size_t kMaxNestingDepth = 512;

inline constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";

// Typed payload of every error of a reader that follows the rules.
struct ParseError {
  enum class Kind {
    kSyntax,      // invalid text at offset
    kEndOfInput,  // the text ended inside the value
    kTooDeep,     // arrays and objects nested deeper than allowed; offset: the opening bracket
    kRange,       // a number beyond the range of a double, at offset
    kTooLarge,    // the text is larger than the reader takes
  };
  Kind kind = Kind::kSyntax;
  size_t offset = 0;  // byte offset of the fault in the input
};

// The errors of the rules, in the agent's words (they name offsets, never the input's bytes but an
// out-of-range number, shortened).
Error SyntaxError(size_t offset);
Error EndOfInputError(size_t offset);
Error TooDeepError(size_t max_depth, size_t offset);
// `too_large`: beyond a double's largest value, else a non-zero number below its smallest.
Error RangeError(size_t offset, std::string_view number, bool too_large);
Error TooLargeError(size_t max_bytes);

enum class DoubleRange { kFits, kTooLarge, kTooSmall };
// Whether the JSON number `text` keeps its magnitude as a double.
DoubleRange RangeOfDouble(std::string_view text);

// Where `text` stops being the beginning of a JSON text, by the grammar alone (nesting depth and
// number ranges aside): kSyntax at the first byte that no JSON text continues with, or kEndOfInput
// at its length when it could still go on to be one; nothing for a JSON text. With `first_value`,
// whatever follows the first value is not looked at. A reader whose own parser finds a fault
// elsewhere (one that reads a whole token before judging it) names this one.
std::optional<ParseError> GrammarFault(std::string_view text, bool first_value = false);

// The offsets of things found by scanning a JSON text outside its strings (both unused when the
// text is no JSON; they judge no syntax):
// the first number that names a value other than zero but reads as a zero double,
std::optional<size_t> FirstNumberBelowRange(std::string_view text);
// the `index`-th number (from 0),
std::optional<size_t> NumberOffset(std::string_view text, size_t index);
// the first bracket that opens an array or object deeper than `max_depth`.
std::optional<size_t> TooDeepOffset(std::string_view text, size_t max_depth);

}  // namespace zvk::json

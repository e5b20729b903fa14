// The entry for legacy configuration text: picks the JSON form (first non-blank character "{")
// or the native form and gives the syntax tree or one error.
#pragma once

#include <string_view>

#include "lib/base/error.h"
#include "lib/vsklegacy/ast/ast.h"

namespace zvk::vsklegacy {

enum class LexMode { kUnknown, kVSK, kJSON };

// The form of the text: JSON when the first character that is not Unicode white space is "{".
LexMode lexMode(std::string_view src);

// Parses legacy text in either form. In the native form a key assigned twice at one level fails;
// the JSON form never checks repeated keys.
[[nodiscard]] Result<ast::FilePtr> Parse(std::string_view src);

// Checks that "<key> = <value>" is exactly one assignment of `key`: the text parses, and holds
// one item whose only key is written as `key` and which has "=" and a value. A successful parse
// alone proves less: "a =" parses with no items, and a value holding a line break can add items
// of its own. Failure texts never show the value (a parse failure keeps only its position).
[[nodiscard]] Result<void> CheckAssignment(std::string_view key, std::string_view value);

}  // namespace zvk::vsklegacy

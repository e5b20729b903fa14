// The parser of the legacy language's JSON form: reads a JSON object into the syntax tree the
// native form builds, then flattens nested objects into items with several keys, the way the
// native form writes labelled blocks. The grammar is lax (missing closing braces, optional
// commas); every failure is a plain error without a position.
#pragma once

#include <string_view>

#include "lib/base/error.h"
#include "lib/vsklegacy/ast/ast.h"

namespace zvk::vsklegacy::json::parser {

[[nodiscard]] Result<ast::FilePtr> Parse(std::string_view src);

}  // namespace zvk::vsklegacy::json::parser

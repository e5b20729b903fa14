// The parser of the legacy native form: builds the syntax tree from the native scanner's tokens,
// attaching comments to items and list elements, and optionally refusing a key assigned twice.
#pragma once

#include <string_view>

#include "lib/base/error.h"
#include "lib/vsklegacy/ast/ast.h"
#include "lib/vsklegacy/token/token.h"

namespace zvk::vsklegacy::parser {

// A failure at a source position; its text is "At <position>: <failure>".
struct PosError {
  token::Pos Pos;
  zvk::Error Err;
};

// An error carrying a PosError (found with As<PosError>()).
zvk::Error MakePosError(const token::Pos& pos, const zvk::Error& err);
zvk::Error MakePosError(const token::Pos& pos, std::string message);

// Parses native-form text; a key assigned twice with "=" in one object fails. Carriage-return
// line-feed pairs read as line feeds, and positions count the text so normalised.
[[nodiscard]] Result<ast::FilePtr> Parse(std::string_view src);
// The same, with repeated keys accepted.
[[nodiscard]] Result<ast::FilePtr> ParseDontErrorOnDuplicateKeys(std::string_view src);

}  // namespace zvk::vsklegacy::parser

// Lexing entry points of the native syntax: tokens plus the diagnostics for rejected tokens.
#pragma once

#include <string_view>
#include <utility>

#include "lib/vsk/diagnostic.h"
#include "lib/vsk/pos.h"
#include "lib/vsk/vsksyntax/token.h"

namespace zvk::vsk::vsksyntax {

// Each scans src, whose first byte lies at `start`, and reports rejected tokens (and input nested
// too deeply). The tokens are views into src.
std::pair<Tokens, vsk::Diagnostics> LexConfig(std::string_view src, std::string_view filename,
                                              vsk::Pos start);
std::pair<Tokens, vsk::Diagnostics> LexExpression(std::string_view src, std::string_view filename,
                                                  vsk::Pos start);
std::pair<Tokens, vsk::Diagnostics> LexTemplate(std::string_view src, std::string_view filename,
                                                vsk::Pos start);

// True when s is exactly one identifier (no white space around it).
bool ValidIdentifier(std::string_view s);

}  // namespace zvk::vsk::vsksyntax

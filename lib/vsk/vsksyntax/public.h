// The public entry points of the native syntax: parse a whole configuration file, one expression,
// a bare template or an absolute traversal. None of them fails: syntax problems are error
// diagnostics, and a (possibly partial) tree is always returned. The lexer's diagnostics come
// first, the parser's after them. Lexing and identifier checks are in lex.h.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "lib/vsk/body.h"
#include "lib/vsk/diagnostic.h"
#include "lib/vsk/pos.h"
#include "lib/vsk/traversal.h"
#include "lib/vsk/vsksyntax/expression.h"
#include "lib/vsk/vsksyntax/lex.h"
#include "lib/vsk/vsksyntax/structure.h"

namespace zvk::vsk::vsksyntax {

// Parses a configuration file whose first byte lies at `start` (vsk::InitialPos for a whole
// file). The File's Body is the native Body, its Bytes a copy of src and its Nav a
// navigation.
std::pair<std::shared_ptr<vsk::File>, vsk::Diagnostics> ParseConfig(std::string_view src,
                                                                    std::string_view filename,
                                                                    vsk::Pos start);
// As above, for source bytes the caller hands over: the tree's names and ranges point into them
// (no copy is made), and the File's Bytes share them.
std::pair<std::shared_ptr<vsk::File>, vsk::Diagnostics> ParseConfig(
    std::shared_ptr<const std::string> src, std::string_view filename, vsk::Pos start);

// Parses one expression; anything but comments and newlines after it is an error ("Extra
// characters after expression").
std::pair<ExprPtr, vsk::Diagnostics> ParseExpression(std::string_view src,
                                                     std::string_view filename, vsk::Pos start);

// Parses a bare template (the whole source is template text).
std::pair<ExprPtr, vsk::Diagnostics> ParseTemplate(std::string_view src, std::string_view filename,
                                                   vsk::Pos start);

// Parses a root name followed by attribute and constant index steps; stops at the first problem.
std::pair<vsk::Traversal, vsk::Diagnostics> ParseTraversalAbs(std::string_view src,
                                                              std::string_view filename,
                                                              vsk::Pos start);

}  // namespace zvk::vsk::vsksyntax

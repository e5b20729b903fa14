// A quick check for the common shape of a value written in the native syntax: literals, tuples and
// objects of them. It reads the bytes once and builds no tokens or tree, so a caller that only
// needs to know whether a large value parses can skip the full parse when the check says yes.
#pragma once

#include <string_view>

namespace zvk::vsk::vsksyntax {

// True when src is one expression made only of numbers (digits with an optional fraction), true,
// false, null, quoted strings without template sequences or unusual escapes, and tuples and
// objects of these (object keys plain names or such strings), nested at most 32 deep, with
// newlines and commas where the parser takes them. ParseExpression then reports no error. False
// says nothing either way: anything outside that shape (comments, heredocs, operators, references,
// function calls) needs the full parse.
bool IsPlainLiteralExpression(std::string_view src);

}  // namespace zvk::vsk::vsksyntax

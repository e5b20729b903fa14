// Spelling dynamic values as native-syntax literal tokens.
#pragma once

#include <string>
#include <string_view>

#include "lib/dynval/value.h"
#include "lib/vsk/vskwrite/token.h"

namespace zvk::vsk::vskwrite {

// The formatted tokens of a literal expression for a known, unmarked value: null, bools, numbers
// (plain decimal), strings (quoted and escaped), lists, sets and tuples in brackets, maps and
// objects in braces with one element per line and keys in byte order. A value with no literal
// form (unknown, marked, an infinity, a capsule) is a programming error and stops the program.
// Nesting is walked with an explicit stack, so any depth is written.
Tokens TokensForValue(const dynval::Value& v);

// The body of a quoted string literal for s: escapes for quotes, backslashes, tab, line feed,
// carriage return and characters that are not printable; "${" and "%{" doubled to "$${" and
// "%%{"; bytes that are not UTF-8 as U+FFFD.
std::string escapeQuotedStringLit(std::string_view s);

// Appends the UTF-8 encoding of r to buf.
void appendRune(std::string& buf, char32_t r);

}  // namespace zvk::vsk::vskwrite

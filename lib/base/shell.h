// Quoting for command lines that a POSIX shell reads (GIT_SSH_COMMAND, for one).
#pragma once

#include <string>
#include <string_view>

namespace zvk {

// `s` as one single-quoted shell word: each ' becomes '\''.
inline std::string ShellQuote(std::string_view s) {
  std::string out = "'";
  for (const char c : s) {
    if (c == '\'') {
      out += "'\\''";
    } else {
      out += c;
    }
  }
  out += '\'';
  return out;
}

}  // namespace zvk

/*
 * Reads the tag texts of record fields and makes type names readable. LookupTag finds one key's
 * value, and SplitTagValue cuts such a value at its commas.
 */
#include "lib/record/record.h"

#include <cxxabi.h>

#include <cstdlib>

namespace zvk::record {

// Consumes pairs from the left and returns at the first match, so a repeated key yields its first
// value and malformed text after the match does no harm.
std::optional<std::string> LookupTag(std::string_view tags, std::string_view key) {
  std::string_view s = tags;
  while (!s.empty()) {
    std::size_t i = 0;
    while (i < s.size() && s[i] == ' ') ++i;
    s.remove_prefix(i);
    if (s.empty()) break;
    // The key runs to the colon; it holds no spaces, quotes or control characters.
    i = 0;
    while (i < s.size() && s[i] > ' ' && s[i] != ':' && s[i] != '"' && s[i] != 0x7f) ++i;
    // The length test comes first so that s[i] and s[i + 1] stay in bounds.
    if (i == 0 || i + 1 >= s.size() || s[i] != ':' || s[i + 1] != '"') break;
    std::string_view name = s.substr(0, i);
    s.remove_prefix(i + 2);
    std::string value;
    bool closed = false;
    for (i = 0; i < s.size(); ++i) {
      if (s[i] == '"') {
        closed = true;
        break;
      }
      if (s[i] == '\\' && i + 1 < s.size()) {
        ++i;
        char c = s[i];
        // Other escaped characters stand for themselves: \" gives a quote.
        value.push_back(c == 'n' ? '\n' : c == 't' ? '\t' : c);
        continue;
      }
      value.push_back(s[i]);
    }
    if (!closed) break;
    s.remove_prefix(i + 1);
    if (name == key) return value;
  }
  return std::nullopt;
}

std::vector<std::string_view> SplitTagValue(std::string_view value) {
  std::vector<std::string_view> out;
  while (true) {
    std::size_t comma = value.find(',');
    out.push_back(value.substr(0, comma));
    if (comma == std::string_view::npos) break;
    value.remove_prefix(comma + 1);
  }
  return out;
}

std::string NativeTypeName(const std::type_info& t) {
  int status = 0;
  // The returned buffer is allocated with malloc, hence the copy and std::free.
  char* d = abi::__cxa_demangle(t.name(), nullptr, nullptr, &status);
  if (status != 0 || d == nullptr) return t.name();
  std::string out(d);
  std::free(d);
  return out;
}

}  // namespace zvk::record

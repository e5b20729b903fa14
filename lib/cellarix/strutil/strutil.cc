/*
 * Normalises a list of texts through a std::set, which both removes duplicates and gives the
 * order.
 */
#include "lib/cellarix/strutil/strutil.h"

#include <algorithm>
#include <cctype>
#include <set>

namespace zvk::cellarix::strutil {

std::vector<std::string> RemoveDuplicates(const std::vector<std::string>& items, bool lowercase) {
  std::set<std::string> seen;
  for (const std::string& item : items) {
    const auto space = [](unsigned char c) { return std::isspace(c) != 0; };
    auto b = std::find_if_not(item.begin(), item.end(), space);
    auto e = std::find_if_not(item.rbegin(), item.rend(), space).base();
    // With only white space `b` is the end and `e` the beginning, so the text is dropped here,
    // like an empty one.
    if (b >= e) continue;
    std::string t(b, e);
    if (lowercase) {
      for (char& c : t) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
    seen.insert(std::move(t));
  }
  return {seen.begin(), seen.end()};
}

}  // namespace zvk::cellarix::strutil

// Small helpers over lists of texts.
#pragma once

#include <string>
#include <vector>

namespace zvk::cellarix::strutil {

// The texts trimmed of white space, empty ones dropped, lower-cased when asked, each kept once,
// in ascending byte order.
std::vector<std::string> RemoveDuplicates(const std::vector<std::string>& items, bool lowercase);

}  // namespace zvk::cellarix::strutil

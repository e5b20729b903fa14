// The front door for reading whole configuration files of either syntax. A Parser keeps every
// File it parsed under its file name, so that one name stands for one File during the parser's
// life: a later request for the name returns that File with no diagnostics, whatever bytes or
// syntax it passes. One parser serves one operation (a file, a module directory) on one thread.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "lib/vsk/body.h"
#include "lib/vsk/diagnostic.h"

namespace zvk::vsk::vskparse {

class Parser {
 public:
  // Native syntax, parsed from the start of the file.
  std::pair<std::shared_ptr<const vsk::File>, vsk::Diagnostics> ParseVSK(std::string_view src,
                                                                         std::string_view filename);
  // As above, for source bytes the caller hands over: the file's tree points into them, no copy
  // is made.
  std::pair<std::shared_ptr<const vsk::File>, vsk::Diagnostics> ParseVSK(
      std::shared_ptr<const std::string> src, std::string_view filename);
  // JSON syntax, parsed from the start of the file.
  std::pair<std::shared_ptr<const vsk::File>, vsk::Diagnostics> ParseJSON(
      std::string_view src, std::string_view filename);

  // Every file parsed so far, by name.
  const std::map<std::string, std::shared_ptr<const vsk::File>, std::less<>>& Files() const {
    return files_;
  }

 private:
  std::map<std::string, std::shared_ptr<const vsk::File>, std::less<>> files_;
};

// A parser with no files yet.
inline Parser NewParser() { return Parser(); }

}  // namespace zvk::vsk::vskparse

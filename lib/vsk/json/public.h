// The JSON syntax of the configuration language: an ordinary JSON document read as a
// configuration file. The File's Body decodes against schemas exactly like a native body (the
// schema decides what is an argument, a block or a label), its expressions read strings as
// native templates whenever an evaluation context is given, and its Nav is a json::navigation.
#pragma once

#include <memory>
#include <string_view>
#include <utility>

#include "lib/vsk/body.h"
#include "lib/vsk/diagnostic.h"
#include "lib/vsk/pos.h"

namespace zvk::vsk::json {

// Parses a whole document whose first byte lies at start; every range counts from there. Always
// returns a File (with an empty object as its root when the document's root is neither an object
// nor an array); every problem is an error diagnostic. The File's Bytes is a copy of src.
std::pair<std::shared_ptr<vsk::File>, vsk::Diagnostics> ParseWithStartPos(std::string_view src,
                                                                          std::string_view filename,
                                                                          vsk::Pos start);

// ParseWithStartPos at vsk::InitialPos.
std::pair<std::shared_ptr<vsk::File>, vsk::Diagnostics> Parse(std::string_view src,
                                                              std::string_view filename);

}  // namespace zvk::vsk::json

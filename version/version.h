// The agent's own version. Namespace zvk::agentversion keeps it apart from the version library
// (zvk::version), whose Version type it holds.
#pragma once

#include <string_view>

#include "lib/version/version.h"

namespace zvk::agentversion {

// The release this build is, as written; surrounding blanks are ignored.
inline constexpr std::string_view rawVersion = "1.28.9";

// rawVersion parsed as a semantic version. It is parsed while the program starts; a text that does
// not parse ends the program there. Its canonical text (Version().String()) is what the agent
// sends and prints as its version.
const version::Version& Version();

}  // namespace zvk::agentversion

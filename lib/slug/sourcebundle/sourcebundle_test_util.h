// Helpers shared by the source bundle tests.
#pragma once

#include <string_view>

#include "lib/semver/semver.h"
#include "lib/slug/sourceaddrs/sourceaddrs.h"

namespace zvk::sourcebundle::bundletest {

inline semver::Version V(std::string_view s) { return *semver::ParseVersion(s); }
inline sourceaddrs::RemoteSource Remote(std::string_view s) {
  return *sourceaddrs::ParseRemoteSource(s);
}

}  // namespace zvk::sourcebundle::bundletest

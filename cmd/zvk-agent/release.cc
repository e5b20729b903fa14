// The launcher's built-in release endpoint and release-signing key, fixed at build time.
#include "buildsettings/buildsettings.h"
#include "cmd/zvk-agent/update.h"

namespace zvk::launcher {

std::string_view BuiltinReleasesBaseURL() { return buildsettings::kReleasesBaseURL; }

std::string_view BuiltinReleaseKey() { return buildsettings::kReleaseKey; }

std::unique_ptr<CoreUpdater> NewCoreUpdater(CoreUpdaterOptions opts) {
  opts.releasesBaseURL = std::string(BuiltinReleasesBaseURL());
  opts.releaseKey = std::string(BuiltinReleaseKey());
  return std::make_unique<CoreUpdater>(std::move(opts));
}

}  // namespace zvk::launcher

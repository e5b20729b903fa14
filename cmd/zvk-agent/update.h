// Core auto-update: finds the highest core release that the update behaviour allows for this
// platform on the release endpoint, proves the release's checksum file with a detached OpenPGP
// signature against the built-in release key, downloads the archive with checksum verification
// and moves the core executable from it into place with one rename.
//
//   auto updater = launcher::NewCoreUpdater({.updateBehavior = cfg.AutoUpdate,
//                                            .pluginPath = path, .dataDir = cfg.DataDir,
//                                            .log = log, .coreVersion = ask_core});
//   auto replaced = updater->update();  // true: restart the core
#pragma once

#include <chrono>
#include <functional>
#include <initializer_list>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "lib/base/error.h"
#include "lib/mvlog/logger.h"
#include "lib/platform/platform.h"
#include "lib/retryhttp/http.h"
#include "lib/version/version.h"

namespace zvk::launcher {

// This build's operating system and processor architecture in the release vocabulary.
inline constexpr std::string_view goOS = platform::OS();
inline constexpr std::string_view goArch = platform::Arch();

// File name of the core executable, beside the launcher and inside release archives.
inline constexpr std::string_view kCoreBinaryName = "zvk-agent-core";

// One release archive of the index.
struct ReleaseBuild {
  std::string OS;        // "os"
  std::string Arch;      // "arch"
  std::string Filename;  // "filename"
};

// One published release of the index.
struct ReleaseVersion {
  std::string Version;               // "version"
  std::string Shasums;               // "shasums"
  std::string ShasumsSignature;      // "shasums_signature"
  std::vector<ReleaseBuild> Builds;  // "builds"
};

// The release index "/zvk-agent/index.json": release version text -> release.
struct ReleaseIndex {
  std::map<std::string, ReleaseVersion> Versions;  // "versions"
};

// Decodes the release index JSON; keys it does not define are ignored, null reads as empty.
[[nodiscard]] Result<ReleaseIndex> DecodeReleaseIndex(std::string_view json);

// Versions in ascending order when sorted.
class Collection {
 public:
  explicit Collection(std::vector<version::Version> v) : v_(std::move(v)) {}
  size_t Len() const { return v_.size(); }
  bool Less(size_t i, size_t j) const { return v_[i].LessThan(v_[j]); }
  void Swap(size_t i, size_t j) { std::swap(v_[i], v_[j]); }
  void Sort();
  const std::vector<version::Version>& Versions() const { return v_; }

 private:
  std::vector<version::Version> v_;
};

// The index entry of the highest version that `updateBehavior` ("minor" or "patch") admits for
// this platform; logs newer versions that the behaviour or a new major number keeps out.
[[nodiscard]] Result<ReleaseVersion> candidateVersion(const ReleaseIndex& index,
                                                      const version::Version& current,
                                                      std::string_view updateBehavior,
                                                      mvlog::Logger& log);

// Checks a detached OpenPGP signature (binary or armored) over `checksums` against the armored
// public key ring `keyring`; the signature must come from a key of that ring.
[[nodiscard]] Result<void> verifySignature(std::string_view keyring, std::string_view checksums,
                                           std::string_view signature);

// Asks the running core for its version text.
using CoreVersionFunc = std::function<Result<std::string>()>;

struct CoreUpdaterOptions {
  // Origin of the release endpoint, no path (NewCoreUpdater fills in the built-in one).
  std::string releasesBaseURL = {};
  // ASCII-armored public key ring that signs releases (NewCoreUpdater: the built-in one).
  std::string releaseKey = {};
  // AutoUpdate of the configuration: "minor", "patch" or "disabled".
  std::string updateBehavior = {};
  // Full path of the core executable that gets replaced.
  std::string pluginPath = {};
  // The agent's data directory; archives are downloaded into its "temp" directory.
  std::string dataDir = {};
  // The configuration's logger named "agent".
  mvlog::LoggerPtr log = {};
  CoreVersionFunc coreVersion = {};
  // Client of the index, signature and checksum requests; absent: a pooled transport with the
  // environment's proxies. The archive goes through the downloader's own client.
  std::shared_ptr<retryhttp::HTTPClient> httpClient = {};
  // Upper bound of each of the index, signature and checksum requests, body included.
  std::chrono::nanoseconds requestTimeout = std::chrono::seconds(60);
};

// Updates one core handle's executable: one updater per handle, whose lock is the handle's
// update lock, so update calls on one handle never overlap. An update may overlap the handle's
// shutdown; a coreVersion call that then fails ends the update with that failure.
class CoreUpdater {
 public:
  explicit CoreUpdater(CoreUpdaterOptions opts);

  // Replaces the core executable with the highest allowed newer release; true when it did.
  // The running core keeps running from the replaced file: restarting it is the caller's job.
  [[nodiscard]] Result<bool> update();

  const CoreUpdaterOptions& options() const { return opts_; }

 private:
  Result<std::string> get(const std::string& address, std::string_view failure,
                          std::string_view read_failure, size_t limit);
  // The release endpoint's origin with the path "/" + path elements, joined and cleaned.
  Result<std::string> endpointURL(std::initializer_list<std::string_view> path) const;

  CoreUpdaterOptions opts_;
  std::mutex updateLock_;
};

// The built-in release endpoint origin and release-signing key of this build.
std::string_view BuiltinReleasesBaseURL();
std::string_view BuiltinReleaseKey();

// An updater on the built-in release endpoint and key; the two fields of `opts` are overwritten.
std::unique_ptr<CoreUpdater> NewCoreUpdater(CoreUpdaterOptions opts);

}  // namespace zvk::launcher

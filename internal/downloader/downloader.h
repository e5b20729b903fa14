// Fetches one file by URL into a directory, proves it against an expected SHA-256 digest before
// it becomes visible under its cache name (the MD5 of the URL), and reuses a cached file whose
// digest still matches. A whole body with another digest, or a local copy that cannot be written
// (a full disk, a file too large, a failing filesystem), ends the download at once; a failed
// transfer is tried again by the HTTP client's rules. The download follows the progress rule
// (lib/retryhttp/progress.h): a body that keeps coming at or above its floor rate is never cut,
// and attempts and waits without progress share one deadline.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <string_view>

#include "lib/base/error.h"
#include "lib/retryhttp/client.h"
#include "lib/retryhttp/progress.h"

namespace zvk::downloader {

struct Options {
  std::string URL;
  std::string Checksum;  // SHA-256 of the content, hexadecimal (either case)
  std::string DestDir;
  // The progress rule of the download (tests shorten its figures).
  retryhttp::ProgressRule Progress = retryhttp::kDownloadProgress;
};

// Returns the path of the verified cached file.
[[nodiscard]] Result<std::string> Download(const Options& opts);

// Payload of verifyChecksum's error when the content was read whole and its digest differs.
struct ChecksumMismatch {};

// Reads `content` to its end and compares its SHA-256 with `expected`, ignoring letter case.
[[nodiscard]] Result<void> verifyChecksum(std::string_view expected, retryhttp::Reader& content);

// Replaces the package's HTTP client (tests use short waits); null restores the default.
void SetClientForTesting(std::shared_ptr<retryhttp::Client> client);

}  // namespace zvk::downloader

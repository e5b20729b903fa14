// Fetches one file by URL into a directory, proves it against an expected SHA-256 digest before
// it becomes visible under its cache name (the MD5 of the URL), and reuses a cached file whose
// digest still matches. A whole body with another digest, or a local copy that cannot be written
// (a full disk, a file too large, a failing filesystem), ends the download at once; a failed
// transfer is tried again by the HTTP client's rules, inside one total deadline per download.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <string_view>

#include "lib/base/error.h"
#include "lib/retryhttp/client.h"

namespace zvk::downloader {

// The total time one download may take: its attempts and the waits between them share it, so that
// a silent peer ends a download within it whatever the client's retry policy.
inline constexpr std::chrono::nanoseconds kDownloadDeadline = std::chrono::seconds(90);

struct Options {
  std::string URL;
  std::string Checksum;  // SHA-256 of the content, hexadecimal (either case)
  std::string DestDir;
  // The download's total deadline; 0 or less: kDownloadDeadline.
  std::chrono::nanoseconds Deadline{0};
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

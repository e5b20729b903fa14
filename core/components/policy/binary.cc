// The engine programs of an evaluation: each distinct download is fetched once through the
// download cache with its checksum proved, then installed in the bin directory under
// "<kind>-<version>", copied out of a zip archive or linked to the cached file.
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>

#include <cerrno>
#include <memory>
#include <set>

#include "core/components/files.h"
#include "core/components/policy/operation.h"
#include "internal/downloader/downloader.h"
#include "lib/base/gofmt.h"
#include "lib/url/url.h"

namespace zvk::policy {
namespace fs = std::filesystem;
namespace {

struct downloadable {
  std::string url;
  std::string cksum;
  std::string kind;
  std::string version;
};

// zip_discard closes the archive without writing anything back, which suits reading only.
// unique_ptr calls neither overload for a null pointer.
struct zipCloser {
  void operator()(zip_t* za) const { zip_discard(za); }
  void operator()(zip_file_t* zf) const { zip_fclose(zf); }
};

// Only archives made on Unix-like systems record permission bits.
bool isExecutable(zip_t* za, zip_uint64_t index) {
  zip_uint8_t opsys = 0;
  zip_uint32_t attributes = 0;
  if (zip_file_get_external_attributes(za, index, 0, &opsys, &attributes) != 0) return false;
  if (opsys != ZIP_OPSYS_UNIX && opsys != ZIP_OPSYS_OS_X) return false;
  // The upper 16 bits hold the Unix mode. For 0100755 the mask 0111 leaves 0111, so the entry
  // counts as executable; for 0100644 it leaves 0. One execute bit of owner, group or others is
  // enough.
  return ((attributes >> 16) & 0111) != 0;
}

// Copies the entry into a new file next to `dest` and renames it over `dest`, so that a file or
// link already there is replaced and never written through.
Result<void> installEntry(zip_file_t* entry, const fs::path& dest) {
  // The temporary file sits in dest's own directory because rename works only within one
  // filesystem. mkostemp overwrites the six X's in place, so `tmp` holds the real name afterwards.
  std::string tmp = dest.string() + ".tmp-XXXXXX";
  const int fd = ::mkostemp(tmp.data(), O_CLOEXEC);
  if (fd < 0) return Fail(Errorf("failed creating binary: {}", errnoError("open", tmp, errno)));
  // Closes and deletes the temporary file on the early returns below; `path` refers to `tmp`,
  // which is declared first and so outlives it.
  struct Cleanup {
    int fd;
    const std::string& path;
    bool keep = false;
    ~Cleanup() {
      if (fd >= 0) ::close(fd);
      if (!keep) ::unlink(path.c_str());
    }
  } cleanup{fd, tmp};
  // mkostemp creates the file with mode 0600, which does not allow execution.
  if (::fchmod(fd, 0700) != 0) {
    return Fail(Errorf("failed creating binary: {}", errnoError("chmod", tmp, errno)));
  }
  fdWriter out(fd);
  char buf[64 * 1024];
  for (;;) {
    const zip_int64_t n = zip_fread(entry, buf, sizeof buf);
    if (n < 0) return Fail(Errorf("failed writing binary: {}", Error(zip_file_strerror(entry))));
    if (n == 0) break;
    if (auto w = out.Write(std::string_view(buf, static_cast<size_t>(n))); !w) {
      return Fail(Errorf("failed writing binary: {}", w.error()));
    }
  }
  // Closed by hand, and before the rename, because a late write error can surface here and dest
  // must not receive such a file. fd then becomes -1 so that the destructor does not close a
  // number that may since have been reused.
  const int closed = ::close(cleanup.fd);
  cleanup.fd = -1;
  if (closed != 0)
    return Fail(Errorf("failed closing binary: {}", errnoError("close", tmp, errno)));
  if (::rename(tmp.c_str(), dest.c_str()) != 0) {
    return Fail(Errorf("failed creating binary: {}", errnoError("rename", tmp, errno)));
  }
  // The temporary name is gone after the rename, so the destructor has nothing to unlink.
  cleanup.keep = true;
  return {};
}

Result<void> fetchRelease(const telemetry::Telemetry& telemetry, const downloadable& d,
                          const fs::path& binDir, const std::string& cacheDir) {
  const auto timer = telemetry.StartTimer(fmt::format("setup_{}_binary.download", d.kind));
  auto result = telemetry.Trace(fmt::format("Download {} release", d.kind), [&]() -> Result<void> {
    auto cached = downloader::Download({.URL = d.url, .Checksum = d.cksum, .DestDir = cacheDir});
    if (!cached) return Fail(Errorf("failed downloading {}: {}", d.kind, cached.error()));
    telemetry.LogDebug(fmt::format("Successfully downloaded {} release", d.kind), "url",
                       url::StripForLog(d.url));
    const fs::path dest = binDir / installedName(d.kind, d.version);
    // This kind is unpacked whatever its URL looks like; for other kinds the URL's ending decides
    // between unpacking and linking.
    if (d.kind == kKindPravik) {
      if (auto ok = unpackZip(telemetry, *cached, dest, d.version); !ok) {
        return Fail(Errorf("failed unpacking Pravik: {}", ok.error()));
      }
      return {};
    }
    if (d.url.ends_with(".zip")) {
      if (auto ok = unpackZip(telemetry, *cached, dest, d.version); !ok) {
        return Fail(Errorf("failed unpacking {}: {}", d.kind, ok.error()));
      }
      return {};
    }
    // The mode that counts is that of the link's target, so the cached file itself is made
    // executable.
    if (::chmod(cached->c_str(), 0700) != 0) {
      return Fail(Errorf("could not change permissions for {} binary: {}", d.kind,
                         errnoError("chmod", *cached, errno)));
    }
    // symlink does not replace an existing name, so dest must be free, and the cached file must
    // stay in place for as long as the link is used.
    if (::symlink(cached->c_str(), dest.c_str()) != 0) {
      return Fail(Errorf("failed to symlink binary to {}: {}", dest.string(),
                         errnoError("symlink", dest.string(), errno)));
    }
    return {};
  });
  // A return inside the lambda ends only the lambda, so failed fetches are timed too.
  timer.Record();
  return result;
}

}  // namespace

// Walks the entries in archive order and installs the first one with an accepted name as `dest`,
// whatever the entry was called. A match without an execute bit ends the search with an error;
// later entries are not tried.
Result<void> unpackZip(const telemetry::Telemetry& telemetry, const std::string& archive,
                       const fs::path& dest, const std::string& version) {
  const auto timer = telemetry.StartTimer("setup_zorvane_binary.unpack");
  struct RecordTimer {
    const metrics::Timer& t;
    ~RecordTimer() { t.Record(); }
  } record{timer};
  telemetry.LogInfo("Extracting malvorn managed binaries from release archive");

  int code = 0;
  std::unique_ptr<zip_t, zipCloser> za(::zip_open(archive.c_str(), ZIP_RDONLY, &code));
  if (!za) {
    // zip_open reports failure only as a code, so an error object is built to get its text. That
    // text belongs to `err`, hence `cause` is made before zip_error_fini releases it.
    zip_error_t err;
    zip_error_init_with_code(&err, code);
    Error cause(zip_error_strerror(&err));
    zip_error_fini(&err);
    return Fail(
        Errorf("failed opening zip file for Pravik version {} archive: {}", Quote(version), cause));
  }
  const zip_int64_t entries = zip_get_num_entries(za.get(), 0);
  for (zip_int64_t i = 0; i < entries; ++i) {
    const auto index = static_cast<zip_uint64_t>(i);
    const char* raw = zip_get_name(za.get(), index, ZIP_FL_ENC_RAW);
    if (raw == nullptr) continue;
    const std::string_view name(raw);
    // The whole stored name is compared, so an entry in a subdirectory, such as "bin/pravik", is
    // passed over.
    if (name != "pravik" && name != "opa-wrapper") continue;
    if (!isExecutable(za.get(), index)) {
      return Fail(
          fmt::format("{} binary in version {} archive is not executable", name, Quote(version)));
    }
    // Declared after `za`, so the entry is closed before its archive.
    std::unique_ptr<zip_file_t, zipCloser> entry(zip_fopen_index(za.get(), index, 0));
    if (!entry) {
      return Fail(Errorf("failed opening file in release archive: {}",
                         Error(zip_error_strerror(zip_get_error(za.get())))));
    }
    return installEntry(entry.get(), dest);
  }
  return Fail(fmt::format("version {} archive did not contain pravik binary", Quote(version)));
}

Result<void> binaryStep::Execute(step::ProcessData&) {
  const auto timer = telemetry.StartTimer("setup_policy_engines");
  auto result = telemetry.Trace("Setup policy engines", [&]() -> Result<void> {
    // The first set naming a URL decides its checksum, kind and version.
    std::vector<downloadable> downloads;
    std::set<std::string, std::less<>> seen;
    for (const PolicySet& set : policySets) {
      // insert yields false for a URL already seen: sets with the URLs A, B, A give two downloads,
      // A and B.
      if (!seen.insert(set.BinaryURL).second) continue;
      downloads.push_back({set.BinaryURL, set.BinaryChecksum, set.Kind, set.BinVersion});
    }
    for (const downloadable& d : downloads) {
      // The first failure ends the step; binaries installed before it stay in binDir.
      if (auto ok = fetchRelease(telemetry, d, binDir, cacheDir); !ok) {
        return Fail(Errorf("failed fetching {} binary: {}", d.kind, ok.error()));
      }
    }
    return {};
  });
  timer.Record();
  return result;
}

}  // namespace zvk::policy

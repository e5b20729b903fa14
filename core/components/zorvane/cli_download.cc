// The CLI download step: the release zip comes from the shared download cache and is unpacked
// into the run's bin and plugin directories.
#include "core/components/zorvane/cli_download.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>
#include <zip.h>

#include <cerrno>
#include <cstring>
#include <optional>
#include <vector>

#include "core/components/zorvane/prep_steps.h"
#include "core/components/zorvane/rundir.h"
#include "internal/downloader/downloader.h"
#include "lib/base/gofmt.h"
#include "lib/pathx/pathx.h"
#include "lib/url/url.h"

namespace zvk::zorvane {
namespace {

// Used for both checks in unpackZip, against the run's bin directory and against the plugin
// directory.
const Error kTraversal("invalid filename, traversal with \"..\" outside of current directory");

struct ZipFile {
  zip_file_t* zf = nullptr;
  ~ZipFile() {
    if (zf != nullptr) zip_fclose(zf);
  }
};

// The permission bits an entry records: those of its Unix mode, or those a DOS attribute byte
// implies (read-only or not); nothing for other systems.
mode_t EntryPerm(zip_t* za, zip_uint64_t index, bool dir) {
  zip_uint8_t opsys = 0;
  zip_uint32_t attr = 0;
  if (zip_file_get_external_attributes(za, index, 0, &opsys, &attr) != 0) return 0;
  switch (opsys) {
    case ZIP_OPSYS_UNIX:
    case ZIP_OPSYS_OS_X:
      // The upper 16 bits hold the Unix mode. For 0x81ED0000 they are 0100755 in octal, the mask
      // leaves 0755, and extract cuts that down to 0700.
      return static_cast<mode_t>((attr >> 16) & 0777);
    case ZIP_OPSYS_DOS:
    case ZIP_OPSYS_WINDOWS_NTFS:
    case ZIP_OPSYS_VFAT: {
      // A read-only DOS file starts as 0666, loses the write bits to become 0444 and ends as 0400
      // in extract.
      mode_t m = (dir || (attr & 0x10) != 0) ? 0777 : 0666;
      if ((attr & 0x01) != 0) m &= ~static_cast<mode_t>(0222);
      return m;
    }
    default:
      return 0;
  }
}

// Creates `rel` below the directory `dfd` exclusively, resolving no link and never leaving it.
int CreateBeneath(int dfd, const std::string& rel, mode_t mode) {
  // Zeroed first, as the kernel rejects unknown bits in this structure.
  open_how how{};
  how.flags = O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC;
  how.mode = mode;
  how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS;
  long fd;
  // With RESOLVE_BENEATH the kernel may answer EAGAIN when a rename or mount races with the
  // lookup, and asks for another try.
  do {
    fd = ::syscall(SYS_openat2, dfd, rel.c_str(), &how, sizeof(how));
  } while (fd < 0 && errno == EAGAIN);
  return static_cast<int>(fd);
}

}  // namespace

// Compares text only and cleans just `dir`, so `path` has to be joined and cleaned already. With
// "/run/bin" the path "/run/bin/x" is inside, while "/run/bin2/x" is not, because the character
// after the prefix is "2" and not a slash.
bool withinDir(const std::string& dir, const std::string& path) {
  const std::string d = pathx::Clean(dir);
  if (path == d) return true;
  if (d == "/") return path.starts_with("/");
  return path.size() > d.size() && path.starts_with(d) && path[d.size()] == '/';
}

// Takes ownership of the archive handle. The 1 MiB buffer is reused for each entry that extract
// copies.
zipReader::zipReader(zip_t* za) : za_(za), buf_(1 << 20) {}

// Discards rather than closes, since an archive opened read-only has no changes to write back.
zipReader::~zipReader() { zip_discard(za_); }

Result<std::unique_ptr<zipReader>> zipReader::Open(const std::string& path) {
  int zip_err = 0;
  zip_t* za = zip_open(path.c_str(), ZIP_RDONLY, &zip_err);
  if (za == nullptr) {
    zip_error_t err;
    zip_error_init_with_code(&err, zip_err);
    // The text belongs to `err`, so it is taken before zip_error_fini releases it.
    Error cause(zip_error_strerror(&err));
    zip_error_fini(&err);
    return Fail(cause);
  }
  return std::unique_ptr<zipReader>(new zipReader(za));
}

uint64_t zipReader::entries() const {
  const zip_int64_t n = zip_get_num_entries(za_, 0);
  return n < 0 ? 0 : static_cast<uint64_t>(n);
}

// Returns the stored bytes without converting their encoding, and an empty string if libzip gives
// no name.
std::string zipReader::name(uint64_t index) const {
  const char* raw = zip_get_name(za_, index, ZIP_FL_ENC_RAW);
  return raw ? raw : "";
}

// Copies one entry to a new file and returns the number of bytes written. `dest` is used in
// messages and to derive the relative path; the file itself is created relative to dirFd, which
// must be open on `dir`.
Result<int64_t> zipReader::extract(uint64_t index, int dirFd, const std::string& dir,
                                   const std::string& dest, const std::string& name) {
  // Strips the directory and its slash: for "/run/bin" that is 8 + 1 characters, so
  // "/run/bin/zorvane" gives "zorvane". The min keeps substr from throwing when `dest` is the
  // directory itself.
  std::string rel = dest.substr(std::min(dest.size(), pathx::Clean(dir).size() + 1));
  if (rel.empty()) rel = ".";

  ZipFile entry;
  entry.zf = zip_fopen_index(za_, index, 0);
  if (entry.zf == nullptr) {
    return Fail(Errorf("failed opening file {}: {}", Quote(name),
                       Error(zip_error_strerror(zip_get_error(za_)))));
  }
  // The owner's bits only: nothing the agent writes is open to group or others.
  Fd out(CreateBeneath(dirFd, rel, EntryPerm(za_, index, name.ends_with('/')) & 0700));
  if (out.fd < 0) {
    // An entry repeated, or a file already placed there, is never written over.
    Error cause =
        errno == EEXIST
            ? Error(fmt::format("cannot extract file to path {}: file already exists", Quote(name)))
            : Errno("open", dest, errno);
    return Fail(Errorf("failed creating file {}: {}", Quote(dest), cause));
  }

  int64_t copied = 0;
  std::optional<Error> failed;
  for (;;) {
    // Reads until 0 and not just up to the recorded size, as libzip reports a checksum mismatch
    // when the end of the data is reached.
    const zip_int64_t n = zip_fread(entry.zf, buf_.data(), buf_.size());
    if (n < 0) {
      failed = Error(zip_file_strerror(entry.zf));
      break;
    }
    if (n == 0) break;
    if (auto w = writeAll(out.fd, std::string_view(buf_.data(), static_cast<size_t>(n)), dest);
        !w) {
      failed = w.error();
      break;
    }
    copied += n;
  }
  // Makes write errors that the kernel has deferred show up here, while they can still fail the
  // extraction.
  if (!failed && ::fsync(out.fd) != 0) failed = Errno("sync", dest, errno);
  const int f = out.fd;
  // The guard gives up the descriptor first, so it is not closed twice; close is called by hand
  // because its result counts.
  out.fd = -1;
  if (::close(f) != 0 && !failed) failed = Errno("close", dest, errno);
  if (failed) return Fail(Errorf("failed unpacking file {}: {}", Quote(name), *failed));
  return copied;
}

// Succeeds only if the joined path stays inside destDir and does not exist yet. This gives an
// early, clear message; the exclusive create in extract still decides, for instance for a dangling
// link, which stat reports as missing.
Result<void> validateFilepath(const std::string& destDir, std::string_view path) {
  const std::string joined = pathx::Join({destDir, path});
  if (!withinDir(destDir, joined)) return Fail(kTraversal);
  struct stat st {};
  if (::stat(joined.c_str(), &st) == 0) {
    return Fail(fmt::format("cannot extract file to path {}: file already exists", Quote(path)));
  }
  // A different error is refused as well, such as ENOTDIR for "a/b" when "a" is a file.
  if (errno != ENOENT) {
    return Fail(
        Errorf("cannot extract file to path {}: {}", Quote(path), Errno("stat", joined, errno)));
  }
  return {};
}

// Entries whose first path component is "plugins" go to pluginDir without that component, and the
// rest go to destDir. The first failure ends the loop, and files unpacked before it stay.
Result<void> unpackZip(const std::string& zipFile, const std::string& destDir,
                       const std::string& pluginDir, const telemetry::Telemetry& telemetry) {
  const recordOnExit timer{telemetry.StartTimer("setup_zorvane_binary.unpack")};
  telemetry.LogInfo("Extracting Zorvane from release archive");

  auto zip = zipReader::Open(zipFile);
  if (!zip) return Fail(Errorf("failed opening zip file: {}", zip.error()));
  Fd dest_fd(::open(destDir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dest_fd.fd < 0)
    return Fail(Errorf("failed opening zip file: {}", Errno("open", destDir, errno)));
  // Opened at the first plugin file, after its parent directories have been made; an archive
  // without plugins does not touch pluginDir.
  Fd plugin_fd(-1);

  int64_t total = 0;
  const uint64_t entries = (*zip)->entries();
  for (uint64_t index = 0; index < entries; ++index) {
    const std::string name = (*zip)->name(index);
    // Applies to plugin entries too, so their full name must also be free below destDir.
    if (auto ok = validateFilepath(destDir, name); !ok) {
      return Fail(Errorf("failed validating file {}: {}", Quote(name), ok.error()));
    }

    std::string dest;
    const std::string* base_dir = &destDir;
    int base = dest_fd.fd;
    const size_t slash = name.find('/');
    if (slash != std::string::npos && name.substr(0, slash) == "plugins") {
      // Directory entries are skipped, since the parents of each plugin file are created on demand
      // below.
      if (name.ends_with('/')) continue;
      dest = pathx::Join({pluginDir, name.substr(slash + 1)});
      // The check against destDir does not cover this: "plugins/../x" is still inside destDir, but
      // without its first component it leads out of pluginDir.
      if (!withinDir(pluginDir, dest)) {
        return Fail(Errorf("failed validating file {}: {}", Quote(name), kTraversal));
      }
      const std::string rel =
          dest.substr(std::min(dest.size(), pathx::Clean(pluginDir).size() + 1));
      // For "plugins/a/b" the relative path is "a/b" and the parent "a"; a file directly below
      // pluginDir has the parent "." and needs no directory.
      if (const std::string parent = pathx::Dir(rel); parent != ".") {
        if (auto ok = mkdirBeneath(pluginDir, parent); !ok) {
          return Fail(Errorf("failed creating parent directory for {}: {}",
                             Quote(pathx::Join({pluginDir, parent})), ok.error()));
        }
      }
      if (plugin_fd.fd < 0) {
        plugin_fd.fd = ::open(pluginDir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (plugin_fd.fd < 0) {
          return Fail(
              Errorf("failed creating file {}: {}", Quote(dest), Errno("open", pluginDir, errno)));
        }
      }
      base = plugin_fd.fd;
      base_dir = &pluginDir;
    } else {
      dest = pathx::Join({destDir, name});
    }

    auto copied = (*zip)->extract(index, base, *base_dir, dest, name);
    if (!copied) return Fail(copied.error());
    telemetry.LogDebug("Successfully unpacked file from Zorvane release archive", "name", name,
                       "dest", dest);
    total += *copied;
  }
  telemetry.LogDebug("Successfully unpacked Zorvane release archive");
  telemetry.TraceDebug("bytes", total);
  telemetry.RecordValue("setup_zorvane_binary.unpack.bytes", total);
  return {};
}

// Returns the path of the downloaded archive. A failing stat only costs the size metrics, not the
// step.
Result<std::string> binaryStep::fetchRelease() {
  const recordOnExit timer{telemetry.StartTimer("setup_zorvane_binary.download")};
  auto path = downloader::Download({.URL = url, .Checksum = cksum, .DestDir = cacheDir});
  if (!path) return Fail(Errorf("failed downloading zorvane: {}", path.error()));
  telemetry.LogDebug("Successfully downloaded Zorvane release", "url", url::StripForLog(url));
  struct stat st {};
  if (::stat(path->c_str(), &st) == 0) {
    const int64_t size = st.st_size;
    telemetry.TraceDebug("bytes", size);
    telemetry.RecordValue("setup_zorvane_binary.download.bytes", size);
  }
  return path;
}

// Downloads, then unpacks, each in a span of its own inside the step's span.
Result<void> binaryStep::Execute(step::ProcessData&) {
  const recordOnExit timer{telemetry.StartTimer("setup_zorvane_binary")};
  return telemetry.Trace("Setup Zorvane binary", [&]() -> Result<void> {
    std::string archive;
    if (auto ok = telemetry.Trace("Download Zorvane release",
                                  [&]() -> Result<void> {
                                    auto p = fetchRelease();
                                    if (!p) return Fail(p.error());
                                    // The traced lambda returns no value, so the path leaves it
                                    // through the captured variable.
                                    archive = *p;
                                    return {};
                                  });
        !ok) {
      return Fail(Errorf("failed fetching Zorvane: {}", ok.error()));
    }
    if (auto ok = telemetry.Trace(
            "Unpack Zorvane release",
            [&]() -> Result<void> { return unpackZip(archive, binDir, pluginDir, telemetry); });
        !ok) {
      return Fail(Errorf("failed unpacking Zorvane: {}", ok.error()));
    }
    return {};
  });
}

}  // namespace zvk::zorvane

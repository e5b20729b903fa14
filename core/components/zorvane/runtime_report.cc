/*
 * Packs a few files of a working directory into a gzip-compressed tar held in memory and sends it
 * to a URL. Execute calls archiveReportFiles, which opens one libarchive writer and hands it to
 * addReportFile for each path in turn; the compressed bytes come back through AppendToString into
 * a string. Below Execute, failures travel upwards as Results; Execute turns them into log lines
 * and reports success.
 */
#include "core/components/zorvane/runtime_report.h"

#include <archive.h>
#include <archive_entry.h>
#include <fmt/format.h>
#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <memory>

#include "core/components/zorvane/file_util.h"
#include "core/components/zorvane/filesystem_transfer.h"
#include "lib/pathx/pathx.h"

namespace zvk::zorvane {
namespace {

// libarchive returns null when it has recorded no message, hence the fallback text.
Error ArchiveError(archive* a) {
  const char* msg = archive_error_string(a);
  return Error(msg != nullptr ? msg : "archive error");
}

// libarchive's write callback: `out` is the client pointer given to archive_write_open, and the
// return value is the number of bytes taken. The whole block is appended, so libarchive has no
// remainder to offer again.
la_ssize_t AppendToString(archive*, void* out, const void* buf, size_t n) {
  static_cast<std::string*>(out)->append(static_cast<const char*>(buf), n);
  return static_cast<la_ssize_t>(n);
}

// Closes the descriptor on every return path of addReportFile that follows a successful open.
struct closeFd {
  int fd;
  ~closeFd() { ::close(fd); }
};

// The owner and group names of a file, where the system knows them.
void SetOwnerNames(archive_entry* entry, const struct stat& st) {
  // Both lookups share this buffer and pw_name points into it, so the user name is copied into the
  // entry before getgrgid_r overwrites it.
  std::array<char, 4096> buf{};
  passwd pw{};
  passwd* pwp = nullptr;
  // getpwuid_r also returns 0 for an unknown user and then leaves `pwp` null, so both checks are
  // needed. Without a name the entry keeps just the numeric id.
  if (::getpwuid_r(st.st_uid, &pw, buf.data(), buf.size(), &pwp) == 0 && pwp != nullptr) {
    archive_entry_copy_uname(entry, pwp->pw_name);
  }
  group gr{};
  group* grp = nullptr;
  if (::getgrgid_r(st.st_gid, &gr, buf.data(), buf.size(), &grp) == 0 && grp != nullptr) {
    archive_entry_copy_gname(entry, grp->gr_name);
  }
}

// Adds the file `path` (relative to `dir`) to `a`; absent files are logged and left out.
Result<void> addReportFile(const telemetry::Telemetry& tel, archive* a, const std::string& dir,
                           const std::string& path) {
  // Read without following links: a link planted in the working directory would otherwise send a
  // file from outside the run to storage. A link counts as absent.
  const int fd = openNoFollowBeneath(dir, path);
  if (fd < 0) {
    // Saved first, because the calls below may change errno.
    const int err = errno;
    // ENOTDIR covers a parent that is no directory, such as a regular file called .zorvane.
    // Returning success lets the remaining paths still be added.
    if (err == ENOENT || err == ENOTDIR) {
      tel.LogInfo("file for runtime report was not found", "filename", path);
      return {};
    }
    if (err == ELOOP || err == EXDEV) {
      tel.LogWarn("file for runtime report is a symbolic link, leaving it out", "filename", path);
      return {};
    }
    return Fail(
        Errorf("failed opening file. Filename: {}, error found: {}", path, ErrnoError(err)));
  }
  const closeFd guard{fd};
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    return Fail(
        Errorf("error reading file info. Filename: {}, error found: {}", path, ErrnoError(errno)));
  }
  std::unique_ptr<archive_entry, decltype(&archive_entry_free)> entry(archive_entry_new(),
                                                                      &archive_entry_free);
  if (!entry) {
    return Fail(Errorf("error reading file header. Filename: {}, error found: {}", path,
                       Error("out of memory")));
  }
  // The header goes out before the data and carries the size, which comes from the descriptor
  // being read and not from a second lookup by name.
  archive_entry_copy_stat(entry.get(), &st);
  archive_entry_copy_pathname(entry.get(), pathx::Base(path).c_str());
  SetOwnerNames(entry.get(), st);
  if (archive_write_header(a, entry.get()) != ARCHIVE_OK) {
    return Fail(
        Errorf("error writing file header. Filename: {}, error found: {}", path, ArchiveError(a)));
  }
  std::array<char, 32 * 1024> buf{};
  for (;;) {
    const ssize_t n = ::read(fd, buf.data(), buf.size());
    // A signal interrupted the read before it delivered data, so it is simply repeated.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      return Fail(Errorf("error writing file into archive. Filename: {}, error found: {}", path,
                         ErrnoError(errno)));
    }
    if (n == 0) break;
    // libarchive takes no more than the size in the header, so a file that has grown since fstat
    // gives a short count here and fails the report.
    if (archive_write_data(a, buf.data(), static_cast<size_t>(n)) != n) {
      return Fail(Errorf("error writing file into archive. Filename: {}, error found: {}", path,
                         ArchiveError(a)));
    }
  }
  return {};
}

}  // namespace

Result<std::string> archiveReportFiles(const telemetry::Telemetry& telemetry,
                                       const std::string& dir,
                                       const std::vector<std::string>& paths) {
  auto timer = telemetry.StartTimer("runtime_reports_tar.generate");
  std::string out;
  // Declared after `out` and so destroyed before it, since freeing the writer may still flush into
  // that string.
  std::unique_ptr<archive, decltype(&archive_write_free)> a(archive_write_new(),
                                                            &archive_write_free);
  if (!a) return Fail("failed creating archive writer");
  // A last-block size of 1 turns off padding; otherwise the output would be filled up to a full
  // block.
  if (archive_write_add_filter_gzip(a.get()) != ARCHIVE_OK ||
      archive_write_set_format_pax_restricted(a.get()) != ARCHIVE_OK ||
      archive_write_set_bytes_in_last_block(a.get(), 1) != ARCHIVE_OK ||
      archive_write_open(a.get(), &out, nullptr, AppendToString, nullptr) != ARCHIVE_OK) {
    return Fail(ArchiveError(a.get()));
  }
  Result<void> added;
  for (const std::string& path : paths) {
    added = addReportFile(telemetry, a.get(), dir, path);
    if (!added) break;
  }
  // Closing writes the end-of-archive blocks and finishes the gzip stream.
  const bool closed = archive_write_close(a.get()) == ARCHIVE_OK;
  timer.Record();
  // The error from adding a file is reported first, as a failed close may merely follow from it.
  if (!added) return Fail(added.error());
  if (!closed) return Fail(ArchiveError(a.get()));
  return out;
}

Result<void> runtimeReportStep::Execute(step::ProcessData&) {
  auto timer = telemetry.StartTimer("runtime_report");
  telemetry.LogInfo("Uploading files required for instrumenting module/provider dependencies");
  if (runtimeReportURL.empty()) {
    telemetry.LogError(
        "runtime_report_url is required for instrumenting module/provider dependencies");
    timer.Record();
    return {};
  }
  // Lives outside the lambda because Trace hands back no value; it is filled only when packing
  // succeeded.
  std::string report;
  auto packed = telemetry.Trace("Package runtime report", [&]() -> Result<void> {
    auto built = archiveReportFiles(telemetry, configDir,
                                    {".zorvane/modules/modules.json", ".zorvane.lock.vsk"});
    if (!built) return Fail(built.error());
    report = std::move(*built);
    return {};
  });
  if (!packed) {
    telemetry.LogError("failed creating runtime report", "error", packed.error().Message());
  } else if (!report.empty()) {
    (void)telemetry.Trace("Upload runtime report", [&]() -> Result<void> {
      auto upload_timer = telemetry.StartTimer("runtime_report.upload");
      auto sent = blobUploader.upload(runtimeReportURL, std::move(report));
      upload_timer.Record();
      if (!sent) {
        telemetry.LogError("failed uploading runtime report", "error", sent.error().Message());
      }
      // The failure is already logged, so the trace ends as a success.
      return {};
    });
  }
  timer.Record();
  return {};
}

}  // namespace zvk::zorvane

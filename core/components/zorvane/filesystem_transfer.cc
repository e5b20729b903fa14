/*
 * Carries a configuration directory from one run to another as a slug archive, by way of a scratch
 * file in the run directory. Uploading removes the provider plugins, packs, rewinds and sends;
 * downloading fetches, rewinds and unpacks. The stages of a step share one descriptor and
 * therefore one file offset, so each stage that fills the file must rewind it for the next. An
 * enabled manager in the step data switches both directions to the encrypted transfer, which needs
 * a plan ID.
 */
#include "core/components/zorvane/filesystem_transfer.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <any>
#include <array>
#include <cerrno>
#include <cstring>

#include "core/components/zorvane/file_util.h"
#include "core/components/zorvane/rundir.h"
#include "internal/errors/errors.h"
#include "internal/hyok/crypto/stowkeep.h"
#include "internal/hyok/manager.h"
#include "lib/base/gofmt.h"
#include "lib/pathx/pathx.h"
#include "lib/slug/slug.h"
#include "lib/url/url.h"

namespace zvk::zorvane {
namespace {

// A scratch file of the run directory: created 0600 and emptied when opened (never through a
// link), closed and removed when the step ends.
class tempFile {
 public:
  // Opened for reading and writing because one descriptor serves both: a stage fills the file, and
  // the next reads it back after rewind(). O_TRUNC matters when an earlier step left a longer file
  // under the same name, whose tail would otherwise follow the new archive.
  static Result<std::unique_ptr<tempFile>> Open(const std::string& dir, const char* name) {
    std::string path = pathx::Join({dir, name});
    const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC,
                          S_IRUSR | S_IWUSR);
    if (fd < 0) return Fail(Errorf("open {}: {}", path, ErrnoError(errno)));
    return std::unique_ptr<tempFile>(new tempFile(fd, std::move(path)));
  }
  ~tempFile() {
    ::close(fd_);
    ::unlink(path_.c_str());
  }
  // A copy would close the same descriptor twice and remove the file while the other object still
  // uses it.
  tempFile(const tempFile&) = delete;
  tempFile& operator=(const tempFile&) = delete;

  int fd() const { return fd_; }
  Result<void> rewind() const {
    if (::lseek(fd_, 0, SEEK_SET) < 0) return Fail(ErrnoError(errno));
    return {};
  }

 private:
  tempFile(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}
  int fd_;
  std::string path_;
};

// Writes into a file descriptor it does not own. A failed write is marked retryhttp::Permanent:
// a full disk or a failing filesystem takes another download no better.
class fdWriter final : public retryhttp::Writer {
 public:
  explicit fdWriter(int fd) : fd_(fd) {}
  // write() may take fewer bytes than offered, so the loop goes on from where it stopped: of 10
  // bytes, a first call taking 4 leaves 6 for the next. A signal that interrupts the call before
  // anything is written just repeats it. Success therefore means that all the bytes were written,
  // and empty input returns 0 without a system call.
  Result<size_t> Write(std::string_view bytes) override {
    size_t done = 0;
    while (done < bytes.size()) {
      const ssize_t n = ::write(fd_, bytes.data() + done, bytes.size() - done);
      if (n < 0) {
        if (errno == EINTR) continue;
        return Fail(retryhttp::Permanent(ErrnoError(errno)));
      }
      done += static_cast<size_t>(n);
    }
    return bytes.size();
  }

 private:
  int fd_;
};

// Times a stage on every way out of it.
struct stageTimer {
  metrics::Timer timer;
  ~stageTimer() { timer.Record(); }
};

}  // namespace

std::shared_ptr<hyok::Manager> enabledHyokManager(step::ProcessData& data) {
  auto* m = data.Get<std::shared_ptr<hyok::Manager>>("hyok-manager");
  // A missing entry, a null pointer and a disabled manager all give null, which the callers take
  // as "transfer in plain form".
  if (m == nullptr || !*m || !(*m)->Enabled()) return nullptr;
  return *m;
}

int openNoFollowBeneath(const std::string& dir, const std::string& rel) {
  const int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd < 0) return -1;
  // Zeroed in full, since openat2 rejects a nonzero mode when no file is being created.
  open_how how{};
  how.flags = O_RDONLY | O_CLOEXEC | O_NOFOLLOW;
  // O_NOFOLLOW covers only the last part of the path; these flags extend the rule to every part. A
  // `rel` of "../x" fails with EXDEV, and "a/b" with a link at "a" fails with ELOOP.
  how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
  long fd;
  // The kernel answers EAGAIN when a rename or mount change elsewhere keeps it from proving that a
  // ".." stayed beneath the directory; the same call can succeed when repeated.
  do {
    fd = ::syscall(SYS_openat2, dfd, rel.c_str(), &how, sizeof(how));
  } while (fd < 0 && errno == EAGAIN);
  // close() may overwrite errno, and callers tell a missing file from a link by it.
  const int err = errno;
  ::close(dfd);
  errno = err;
  return static_cast<int>(fd);
}

// ---- download ----

namespace {

Result<void> downloadPlain(const downloadFilesystemStep& s, const tempFile& file) {
  stageTimer timer{s.telemetry.StartTimer("restore_filesystem.download")};
  auto req = retryhttp::NewRequest("GET", s.url);
  if (!req) {
    return Fail(Errorf("failed creating GET request to {}: {}", Quote(url::StripForLog(s.url)),
                       req.error()));
  }
  int64_t copied = 0;
  // The handler captures locals by reference, which holds because the request is made and finished
  // within this function.
  req->SetResponseHandler([&](retryhttp::HttpResponse& resp) -> Result<void> {
    // The inner lambda gathers all the early returns in one result, so that the body is closed
    // below whichever way the handling ends.
    auto result = [&]() -> Result<void> {
      // The file stays untouched for any other status. Returning success here leaves that status
      // to the check after Do, which reports it.
      if (resp.StatusCode != 200) return {};
      // Every attempt starts from an empty file, so a repeated download keeps nothing of an
      // earlier, cut-off attempt. Only a cut-off body is downloaded again: a local file that
      // cannot be reset or written fails for good.
      if (::lseek(file.fd(), 0, SEEK_SET) < 0) {
        return Fail(retryhttp::Permanent(
            Errorf("error resetting output file (seek): {}", ErrnoError(errno))));
      }
      // Both resets are needed, as truncating does not move the offset. After an attempt cut off
      // at 4096 bytes, truncating alone would make the next one write from 4096 and leave zeros in
      // front; seeking alone would keep the old tail behind a shorter body.
      if (::ftruncate(file.fd(), 0) != 0) {
        return Fail(retryhttp::Permanent(
            Errorf("error resetting output file (truncate): {}", ErrnoError(errno))));
      }
      if (resp.Body) {
        fdWriter w(file.fd());
        auto n = retryhttp::Copy(w, *resp.Body);
        if (!n) return Fail(Errorf("failed writing filesystem to file: {}", n.error()));
        // Assigned, not added, so the recorded size is that of the last attempt alone.
        copied = *n;
      }
      // The unpacker reads from the current offset, which the copy left at the end of the file.
      if (auto ok = file.rewind(); !ok) {
        return Fail(retryhttp::Permanent(Errorf("error resetting output file: {}", ok.error())));
      }
      return {};
    }();
    if (resp.Body) (void)resp.Body->Close();
    return result;
  });
  auto resp = s.http->Do(*req);
  if (!resp) return Fail(Errorf("request failed: {}", resp.error()));
  if ((*resp)->StatusCode != 200) {
    return Fail(Errorf("request failed: {}",
                       Error(fmt::format("unexpected status code {}", (*resp)->StatusCode))));
  }
  s.telemetry.TraceDebug("bytes", copied);
  s.telemetry.RecordValue("restore_filesystem.download.bytes", copied);
  return {};
}

Result<void> downloadEncrypted(const downloadFilesystemStep& s, const hyok::Manager& manager,
                               const tempFile& file) {
  stageTimer timer{s.telemetry.StartTimer("restore_filesystem.download_encrypted")};
  // The archive is bound to the plan ID, so an empty one is refused before anything is requested.
  if (s.planID.empty()) return Fail("plan ID is required for HYOK");
  auto arw = hyok::crypto::InitStowkeepReaderWriter(s.telemetry, s.http);
  arw.temp_dir = s.tempDir;
  fdWriter w(file.fd());
  auto res = arw.ReadAndDecrypt(w, manager.EncryptionDataKey(), s.planID, s.url).Do();
  if (!res.ok()) return Fail(Errorf("failed to download and decrypt filesystem: {}", *res.err));
  // Decrypting leaves the offset at the end, and unpacking has to begin at the first byte.
  if (auto ok = file.rewind(); !ok) {
    return Fail(Errorf("error resetting output file: {}", ok.error()));
  }
  s.telemetry.LogDebug("download success", "size", res.n);
  s.telemetry.RecordValue("restore_filesystem.download_encrypted.bytes", res.n);
  return {};
}

}  // namespace

Result<void> downloadFilesystemStep::Execute(step::ProcessData& data) {
  stageTimer timer{telemetry.StartTimer("restore_filesystem")};
  telemetry.LogInfo("Restoring filesystem from remote storage");
  return telemetry.Trace("Restore filesystem", [&]() -> Result<void> {
    // Held by the outer lambda, so the scratch file outlives both the download and the unpacking,
    // and is closed and removed on success and on error alike.
    auto file = tempFile::Open(tempDir, "download-filesystem");
    if (!file) return Fail(Errorf("failed creating temp file: {}", file.error()));
    auto manager = enabledHyokManager(data);
    auto got = telemetry.Trace("Download filesystem archive", [&]() -> Result<void> {
      return manager ? downloadEncrypted(*this, *manager, **file) : downloadPlain(*this, **file);
    });
    if (!got) return Fail(Errorf("failed downloading filesystem: {}", got.error()));
    return telemetry.Trace("Unpack filesystem archive", [&]() -> Result<void> {
      stageTimer unpack{telemetry.StartTimer("restore_filesystem.unpack")};
      auto packer = slug::NewPacker();
      if (!packer) {
        return Fail(Errorf("failed preparing to unpack filesystem: {}", packer.error()));
      }
      // Reads through the descriptor the download wrote to, not through the path, and counts on
      // the rewind done there.
      slug::FdReader r((*file)->fd());
      if (auto ok = packer->Unpack(r, destDir); !ok) {
        return Fail(Errorf("failed unpacking filesystem: {}", ok.error()));
      }
      return {};
    });
  });
}

// ---- upload ----

Result<void> removeVendorDirs(const std::string& configDir, const std::string& workingDir) {
  std::string base;
  if (workingDir == configDir) {
    base = pathx::Join({configDir, ".zorvane"});
  } else {
    // The relative path shows whether the working directory lies inside the configuration. With
    // configDir "/r/config", a working directory "/r/config/wd" gives "wd/.zorvane" and passes,
    // while "/r/sibling" gives "../sibling/.zorvane" and is refused before anything is removed.
    base = pathx::Clean(pathx::Join({workingDir, ".zorvane"}));
    auto rel = pathx::Rel(configDir, base);
    if (!rel) {
      return Fail(Errorf("error figuring vendor dirs: {}",
                         Errorf("illegal working directory: {}", rel.error())));
    }
    if (rel->find("../") != std::string::npos || *rel == "..") {
      return Fail(Errorf("error figuring vendor dirs: {}", Error("illegal working directory")));
    }
  }
  // Only these two go; the rest of ".zorvane", such as its modules, stays and travels with the
  // archive.
  for (const char* dir : {"plugins", "providers"}) {
    if (auto ok = removeBeneath(base, dir); !ok) return ok;
  }
  return {};
}

namespace {

Result<void> uploadPlain(const uploadFilesystemStep& s, const tempFile& file) {
  stageTimer timer{s.telemetry.StartTimer("persist_filesystem.upload")};
  struct stat st {};
  if (::fstat(file.fd(), &st) != 0) {
    return Fail(Errorf("failed to stat file: {}", ErrnoError(errno)));
  }
  // The body reads its own descriptor of the file, so that every attempt seeks to its start.
  const int fd = ::fcntl(file.fd(), F_DUPFD_CLOEXEC, 0);
  if (fd < 0) return Fail(Errorf("failed making request: {}", ErrnoError(errno)));
  // tempFile still closes its own descriptor, so the reader is given the duplicate. Duplicating
  // does not open the file anew: both descriptors share one offset.
  auto body = std::make_shared<retryhttp::FileReader>(fd);
  auto req = retryhttp::NewRequest("PUT", s.url,
                                   retryhttp::Body(std::shared_ptr<retryhttp::ReadSeeker>(body)));
  if (!req) return Fail(Errorf("failed making request: {}", req.error()));
  // The size of the finished archive, declared so that the body does not go out chunked.
  req->http().ContentLength = st.st_size;
  req->http().Header.Set("Content-Type", "application/octet-stream");
  auto resp = s.http->Do(*req);
  if (!resp) return Fail(Errorf("request failed: {}", resp.error()));
  if ((*resp)->Body) (void)(*resp)->Body->Close();
  if ((*resp)->StatusCode != 200) {
    return Fail(fmt::format("unexpected status code {}", (*resp)->StatusCode));
  }
  return {};
}

Result<void> uploadEncrypted(const uploadFilesystemStep& s, const hyok::Manager& manager,
                             const tempFile& file) {
  stageTimer timer{s.telemetry.StartTimer("persist_filesystem.upload_encrypted")};
  if (s.planID.empty()) return Fail("plan ID is required for HYOK");
  auto arw = hyok::crypto::InitStowkeepReaderWriter(s.telemetry, s.http);
  arw.temp_dir = s.tempDir;
  const int fd = ::fcntl(file.fd(), F_DUPFD_CLOEXEC, 0);
  if (fd < 0) return Fail(Errorf("failed to upload filesystem: {}", ErrnoError(errno)));
  retryhttp::FileReader src(fd);
  auto res = arw.EncryptAndWrite(src, manager.EncryptionDataKey(), s.planID, s.url);
  if (!res.ok()) {
    s.telemetry.IncrementCounter("persist_filesystem.upload_encrypted.error", 1);
    s.telemetry.LogError("error occurred while attempting to upload filesystem", "error",
                         res.err->Message());
    return Fail(Errorf("failed to upload filesystem: {}", *res.err));
  }
  s.telemetry.IncrementCounter("persist_filesystem.upload_encrypted.success", 1);
  s.telemetry.LogDebug("filesystem upload success", "size", res.n);
  return {};
}

}  // namespace

Result<void> uploadFilesystemStep::Execute(step::ProcessData& data) {
  stageTimer timer{telemetry.StartTimer("persist_filesystem")};
  // An absent flag means upload. The check comes before any work, so a skipped step neither
  // creates the scratch file nor removes plugins.
  if (const bool* skip = data.Get<bool>("skipUploadFilesystemStep"); skip && *skip) {
    telemetry.LogInfo("Skipping snapshot upload.");
    return {};
  }
  telemetry.LogInfo("Persisting filesystem to remote storage");
  return telemetry.Trace("Persist filesystem", [&]() -> Result<void> {
    // Declared outside the packing lambda because the upload below still reads the file; it is
    // removed when the outer lambda returns.
    std::unique_ptr<tempFile> file;
    auto packed = telemetry.Trace("Archive filesystem", [&]() -> Result<void> {
      stageTimer pack{telemetry.StartTimer("persist_filesystem.pack")};
      auto opened = tempFile::Open(tempDir, "pack-filesystem");
      if (!opened) return Fail(Errorf("failed creating temp file: {}", opened.error()));
      file = std::move(*opened);
      // Has to happen before packing, or the plugins would end up in the archive. They are deleted
      // from the source directory itself, not merely left out.
      if (!skipVendorCleanup) {
        if (auto ok = removeVendorDirs(sourceDir, workingDir); !ok) {
          return Fail(Errorf("failed removing the vendor directory: {}", ok.error()));
        }
      }
      auto packer = slug::NewPacker();
      if (!packer) {
        return Fail(Errorf("failed preparing to package filesystem: {}", packer.error()));
      }
      slug::FdWriter w(file->fd());
      auto meta = packer->Pack(sourceDir, w);
      if (!meta) {
        // A configuration that the packer refuses, for instance one with a link leading outside,
        // is marked as the user's error; other packing failures stay ordinary errors.
        if (meta.error().As<slug::IllegalSlugError>()) {
          return Fail(errors::NewUserError(meta.error()));
        }
        return Fail(Errorf("failed packaging filesystem: {}", meta.error()));
      }
      telemetry.TraceDebug("bytes", meta->Size);
      telemetry.RecordValue("persist_filesystem.pack.bytes", meta->Size);
      // Packing leaves the shared offset at the end of the archive, where an upload reading on
      // from it would find no bytes.
      return file->rewind();
    });
    if (!packed) return Fail(Errorf("failed packing filesystem: {}", packed.error()));
    auto manager = enabledHyokManager(data);
    auto sent = telemetry.Trace("Upload filesystem archive", [&]() -> Result<void> {
      return manager ? uploadEncrypted(*this, *manager, *file) : uploadPlain(*this, *file);
    });
    // Each level puts its own context in front, so a refused plain upload reads "failed uploading
    // filesystem: unexpected status code 403".
    if (!sent) return Fail(Errorf("failed uploading filesystem: {}", sent.error()));
    return {};
  });
}

}  // namespace zvk::zorvane

// The configuration download: the run's configuration archive is unpacked while it streams into
// the configuration directory, and the working directory is checked for configuration files.
#include <dirent.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "core/components/zorvane/file_util.h"
#include "core/components/zorvane/prep_steps.h"
#include "core/components/zorvane/rundir.h"
#include "internal/errors/errors.h"
#include "lib/base/gofmt.h"
#include "lib/pathx/pathx.h"
#include "lib/slug/slug.h"
#include "lib/url/url.h"

namespace zvk::zorvane {
namespace {

constexpr std::string_view kNoConfigExplanation =
    "\n"
    "Error: No Zorvane configuration files found in working directory\n"
    "\n"
    "Zorvane requires configuration files to plan changes. Planning without a\n"
    "configuration would mark everything for destruction, which is normally not what\n"
    "is desired. If you would like to destroy everything, queue a destroy plan\n"
    "instead. Otherwise, create a Zorvane configuration file (.zv file), or check\n"
    "that the working directory is set correctly on the workspace, and try again.\n";

// Opens the working directory with every link followed but never leaving the configuration
// directory; -1 with errno set (EXDEV when it leads outside).
int OpenWorkingDir(const std::string& root, const std::string& workingDir) {
  const int rfd = ::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (rfd < 0) return -1;
  auto rel = pathx::Rel(root, workingDir);
  open_how how{};
  how.flags = O_RDONLY | O_DIRECTORY | O_CLOEXEC;
  how.resolve = RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS;
  const std::string r = rel ? *rel : std::string(".");
  long fd;
  do {
    fd = ::syscall(SYS_openat2, rfd, r.c_str(), &how, sizeof(how));
  } while (fd < 0 && errno == EAGAIN);
  const int err = errno;
  ::close(rfd);
  errno = err;
  return static_cast<int>(fd);
}

}  // namespace

Result<void> zorvaneConfigStep::download(const std::string& url, const std::string& destDir) {
  const recordOnExit timer{telemetry.StartTimer("setup_zorvane_config.download")};
  auto req = retryhttp::NewRequestWithContext(Background(), "GET", url);
  if (!req) {
    return Fail(
        Errorf("failed creating GET request to {}: {}", Quote(url::StripForLog(url)), req.error()));
  }
  req->SetResponseHandler([&](retryhttp::HttpResponse& resp) -> Result<void> {
    struct CloseBody {
      retryhttp::HttpResponse& r;
      ~CloseBody() {
        if (r.Body) (void)r.Body->Close();
      }
    } close_body{resp};
    if (resp.StatusCode != 200 || !resp.Body) return {};
    return telemetry.Trace("Unpack Zorvane config", [&]() -> Result<void> {
      const recordOnExit unpack{telemetry.StartTimer("setup_zorvane_config.unpack")};
      // Every attempt starts from an empty directory, so a cut-off earlier attempt leaves no
      // entry behind that the next one would trip over.
      const std::string parent = pathx::Dir(destDir), name = pathx::Base(destDir);
      Result<void> ok = removeBeneath(parent, name);
      if (ok) ok = mkdirBeneath(parent, name);
      if (!ok) {
        // The directory a download goes into cannot be prepared: no download changes that.
        return Fail(
            retryhttp::Permanent(Errorf("failed unpacking configuration version: {}", ok.error())));
      }
      slug::ReaderOf body(*resp.Body);
      ok = slug::Unpack(body, destDir);
      if (!ok) {
        const Error e =
            ok.error().As<slug::IllegalSlugError>() ? errors::NewUserError(ok.error()) : ok.error();
        const Error failed = Errorf("failed unpacking configuration version: {}", e);
        // A refused or corrupt archive comes back the same from every download, and a
        // destination that cannot take it (a full disk) takes the next one no better: the
        // request ends here. Only a body cut off on the way is downloaded again.
        if (slug::IsPermanent(ok.error())) return Fail(retryhttp::Permanent(failed));
        return Fail(failed);
      }
      return {};
    });
  });
  auto resp = http->Do(*req);
  if (!resp) return Fail(Errorf("failed downloading configuration version: {}", resp.error()));
  if ((*resp)->StatusCode != 200) {
    return Fail(Errorf("failed downloading configuration version: {}",
                       Error(fmt::format("unexpected status code {}", (*resp)->StatusCode))));
  }
  telemetry.TraceDebug("bytes", (*resp)->ContentLength);
  telemetry.RecordValue("setup_zorvane_config.download.bytes", (*resp)->ContentLength);
  return {};
}

Result<void> zorvaneConfigStep::verifyZorvaneFiles() {
  const recordOnExit timer{telemetry.StartTimer("setup_zorvane_config.verify")};
  const int fd = OpenWorkingDir(destDir, workingDir);
  if (fd < 0) {
    const int err = errno;
    // Missing, or leading outside the configuration directory: the workspace's setting or
    // the archive is at fault.
    if (err == ENOENT || err == ENOTDIR || err == EXDEV || err == ELOOP) {
      return Fail(errors::NewUserError(Errno("open", workingDir, err)));
    }
    return Fail(Errno("open", workingDir, err));
  }
  DIR* d = ::fdopendir(fd);
  if (d == nullptr) {
    const int err = errno;
    ::close(fd);
    return Fail(Errno("readdirent", workingDir, err));
  }
  bool found = false;
  while (dirent* e = ::readdir(d)) {
    const std::string_view n = e->d_name;
    if (n == "." || n == "..") continue;
    bool is_dir = e->d_type == DT_DIR;
    if (e->d_type == DT_UNKNOWN) {
      struct stat st {};
      is_dir =
          ::fstatat(::dirfd(d), e->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode);
    }
    if (!is_dir && (n.ends_with(".zv") || n.ends_with(".zv.json"))) {
      found = true;
      break;
    }
  }
  ::closedir(d);
  if (!found) {
    return Fail(errors::NewUserError(Error("zorvane config contains no *.zv or *.zv.json files")));
  }
  return {};
}

Result<void> zorvaneConfigStep::Execute(step::ProcessData&) {
  const recordOnExit timer{telemetry.StartTimer("setup_zorvane_config")};
  telemetry.LogInfo("Downloading Zorvane configuration");
  return telemetry.Trace("Setup Zorvane config", [&]() -> Result<void> {
    if (auto ok = telemetry.Trace("Download Zorvane configuration",
                                  [&] { return download(url, destDir); });
        !ok) {
      return Fail(Errorf("failed setting up Zorvane configuration: {}", ok.error()));
    }
    if (auto ok = telemetry.Trace("Verify Zorvane config", [&] { return verifyZorvaneFiles(); });
        !ok) {
      if (output) (void)output->Write(kNoConfigExplanation);
      return Fail(Errorf("failed checking for zorvane files: {}", ok.error()));
    }
    return telemetry.Trace("Overwrite working directory mode", [&]() -> Result<void> {
      // Through a handle opened beneath the configuration directory, so a link in the archive
      // cannot make the agent change the mode of a directory elsewhere.
      const int fd = OpenWorkingDir(destDir, workingDir);
      int err = fd < 0 ? errno : 0;
      if (fd >= 0 && ::fchmod(fd, 0700) != 0) err = errno;
      if (fd >= 0) ::close(fd);
      if (err != 0) {
        return Fail(Errorf("failed overwriting mode for working directory: {}",
                           Errno("chmod", workingDir, err)));
      }
      return {};
    });
  });
}

}  // namespace zvk::zorvane

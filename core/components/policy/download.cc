// Policy set files: a versioned set's archive unpacked into the set's directory, a managed set's
// policies fetched one by one under their save_as names.
#include <fcntl.h>
#include <fmt/format.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>

#include "core/components/files.h"
#include "core/components/policy/operation.h"
#include "internal/errors/errors.h"
#include "lib/base/gofmt.h"
#include "lib/slug/slug.h"
#include "lib/url/url.h"

namespace zvk::policy {
namespace fs = std::filesystem;
namespace {

// Creates `dir` (mode 0700) unless it is already a directory; a link in its place is refused.
Result<void> ensureDir(const fs::path& dir) {
  if (::mkdir(dir.c_str(), 0700) == 0) return {};
  const int err = errno;
  struct stat st {};
  if (err == EEXIST && ::lstat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return {};
  return Fail(errnoError("mkdir", dir.string(), err));
}

// Opens `rel` beneath `dir` for writing, created (0600) or emptied; resolution never leaves `dir`
// and the last component is never a link.
Result<int> createBeneath(const fs::path& dir, const std::string& rel) {
  const int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd < 0) return Fail(errnoError("open", dir.string(), errno));
  open_how how{};
  how.flags = O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC;
  how.mode = 0600;
  how.resolve = RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS;
  long fd;
  do {
    fd = ::syscall(SYS_openat2, dfd, rel.c_str(), &how, sizeof how);
  } while (fd < 0 && (errno == EAGAIN || errno == EINTR));
  const int err = errno;
  ::close(dfd);
  if (fd < 0) return Fail(errnoError("open", (dir / rel).string(), err));
  return static_cast<int>(fd);
}

struct downloadTarget {
  std::string url;
  fs::path setDir;
  std::string saveAs;  // managed: the file beneath setDir
  bool versioned = false;
};

// A file that cannot be made or written fails for good (retryhttp::Permanent); a failed reading
// of the body is worth another download.
Result<void> saveManaged(const downloadTarget& t, retryhttp::Reader& body) {
  auto fd = createBeneath(t.setDir, t.saveAs);
  if (!fd) return Fail(retryhttp::Permanent(fd.error()));
  fdWriter w(*fd);
  auto copied = retryhttp::Copy(w, body);
  const int closed = ::close(*fd);
  if (!copied) return Fail(copied.error());
  if (closed != 0) {
    return Fail(retryhttp::Permanent(errnoError("close", (t.setDir / t.saveAs).string(), errno)));
  }
  return {};
}

Result<void> download(const telemetry::Telemetry& telemetry, retryhttp::Client& client,
                      const downloadTarget& t) {
  const std::string_view mode = t.versioned ? kPolicySetVersioned : kPolicySetManaged;
  const auto timer = telemetry.StartTimer("policy_set.download");
  auto result = telemetry.Trace(fmt::format("Download {} policy set", mode), [&]() -> Result<void> {
    auto req = retryhttp::NewRequestWithContext(Background(), "GET", t.url);
    if (!req) {
      return Fail(Errorf("failed creating GET request to {}: {}", Quote(url::StripForLog(t.url)),
                         req.error()));
    }
    req->SetResponseHandler([&](retryhttp::HttpResponse& resp) -> Result<void> {
      const bodyCloser close_body{resp};
      if (resp.StatusCode != 200 || !resp.Body) return {};
      if (!t.versioned) return saveManaged(t, *resp.Body);
      return telemetry.Trace("Unpack policy set", [&]() -> Result<void> {
        const auto unpack = telemetry.StartTimer("policy_set.unpack");
        slug::ReaderOf br(*resp.Body);
        auto ok = slug::Packer{}.Unpack(br, t.setDir.string());
        unpack.Record();
        if (ok) return {};
        Error e =
            ok.error().As<slug::IllegalSlugError>() ? errors::NewUserError(ok.error()) : ok.error();
        const Error failed = Errorf("failed unpacking policy set: {}", e);
        // Refused, corrupt, or more than the set directory can take: fetched again, no better.
        if (slug::IsPermanent(ok.error())) return Fail(retryhttp::Permanent(failed));
        return Fail(failed);
      });
    });
    auto resp = client.Do(*req);
    if (!resp) return Fail(Errorf("failed downloading policy set: {}", resp.error()));
    if ((*resp)->StatusCode != 200) {
      return Fail(Errorf("failed downloading policy set: {}",
                         Error(fmt::format("unexpected status code {}", (*resp)->StatusCode))));
    }
    telemetry.RecordValue("policy_set.download.bytes", (*resp)->ContentLength);
    return {};
  });
  timer.Record();
  return result;
}

Result<void> fetchPolicySet(const telemetry::Telemetry& telemetry, retryhttp::Client& client,
                            const PolicySet& set, const fs::path& setDir) {
  if (set.Archive) {
    if (auto ok = download(telemetry, client, {set.Archive->URL, setDir, "", true}); !ok) {
      return Fail(Errorf("error downloading versioned policy: {}", ok.error()));
    }
    return {};
  }
  for (const PolicyMetadata& p : set.Policies) {
    if (auto ok = download(telemetry, client, {p.URL, setDir, p.SaveAs, false}); !ok) {
      return Fail(Errorf("error downloading managed policy: {}", ok.error()));
    }
  }
  return {};
}

}  // namespace

Result<void> downloadPolicySetsStep::Execute(step::ProcessData&) {
  const auto timer = telemetry.StartTimer("setup_policies");
  telemetry.LogInfo("Setup policies");
  auto result = telemetry.Trace("Setup policies", [&]() -> Result<void> {
    if (auto ok = ensureDir(destDir); !ok) return ok;
    for (const PolicySet& set : policySets) {
      std::optional<Error> setFailed;
      auto ok = telemetry.Trace("Download policy set", [&]() -> Result<void> {
        telemetry.TraceDebug("policy_set", set.Name);
        telemetry.LogDebug("Downloading policy set", "type", set.SetKind(), "policy_set", set.Name);
        // The name was checked to be one path component.
        const fs::path setDir = destDir / set.Name;
        if (auto made = ensureDir(setDir); !made) return made;
        auto fetched = fetchPolicySet(telemetry, *httpClient, set, setDir);
        if (!fetched) setFailed = fetched.error();
        return fetched;
      });
      if (setFailed) {
        return Fail(Errorf("failed downloading policy set - {}: {}", set.Name, *setFailed));
      }
      if (!ok) return ok;  // the directory could not be made
    }
    return {};
  });
  timer.Record();
  return result;
}

}  // namespace zvk::policy

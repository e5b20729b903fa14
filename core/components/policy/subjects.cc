// Subjects: the JSON documents the policies judge. Those given by URL are fetched into private
// files of the subjects directory, decrypted with the organisation's own key when stored so.
#include <dirent.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <fnmatch.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "core/components/policy/operation.h"
#include "internal/hyok/crypto/stowkeep.h"
#include "internal/hyok/manager.h"
#include "lib/base/gofmt.h"
#include "lib/url/url.h"

namespace zvk::policy {
namespace fs = std::filesystem;
namespace {

// Fetches each subject that has a URL into a .json file named after it, and finds files below a
// directory by name pattern. The two steps are linked through the process data: hyokInitStep
// stores the key manager under this key and setupSubjectsStep reads it back, so the first has to
// run before the second for encrypted subjects to be decrypted. For each subject the second step
// opens a subjectFile and hands it to download or downloadEncrypted, which fill it and leave its
// offset at the start. The first failure ends the step.
constexpr std::string_view kHyokManagerKey = "hyok-manager";

// An open subject file; closed when the step ends.
struct subjectFile {
  // -1 means not open, so the destructor has nothing to close after a failed open.
  int fd = -1;
  std::string path;

  subjectFile() = default;
  // The struct owns the descriptor; a copy would close the same number twice.
  subjectFile(const subjectFile&) = delete;
  subjectFile& operator=(const subjectFile&) = delete;
  ~subjectFile() {
    if (fd >= 0) ::close(fd);
  }

  Result<void> seekStart() {
    if (::lseek(fd, 0, SEEK_SET) < 0) {
      return Fail(
          Errorf("error resetting output file (seek): {}", errnoError("seek", path, errno)));
    }
    return {};
  }
  // The seek is needed as well as the truncate, because ftruncate leaves the offset where it was.
  // If an attempt broke off after 100 bytes, the next write would otherwise start at offset 100
  // and leave 100 zero bytes in front of the document.
  Result<void> reset() {
    if (auto ok = seekStart(); !ok) return ok;
    if (::ftruncate(fd, 0) != 0) {
      return Fail(Errorf("error resetting output file (truncate): {}",
                         errnoError("truncate", path, errno)));
    }
    return {};
  }
};

// The subject's bytes as served.
Result<int64_t> download(const telemetry::Telemetry& telemetry, retryhttp::Client& client,
                         const Subject& s, subjectFile& file) {
  const auto timer = telemetry.StartTimer(fmt::format("{}_json_download", s.Name));
  // The work sits in a lambda so that its early returns still pass through timer.Record() below:
  // failed downloads are timed too.
  auto result = [&]() -> Result<int64_t> {
    auto req = retryhttp::NewRequestWithContext(Background(), "GET", s.Url);
    if (!req) {
      return Fail(Errorf("failed creating GET request to {}: {}", Quote(url::StripForLog(s.Url)),
                         req.error()));
    }
    int64_t written = 0;
    req->SetResponseHandler([&](retryhttp::HttpResponse& resp) -> Result<void> {
      const bodyCloser close_body{resp};
      // Another status is not an error here and its body is not stored; the check after Do turns
      // it into the failure.
      if (resp.StatusCode != 200 || !resp.Body) return {};
      // A repeated attempt starts from an empty file. Only a body cut off on the way is worth
      // one: a local file that cannot be reset or written fails for good.
      if (auto ok = file.reset(); !ok) return Fail(retryhttp::Permanent(ok.error()));
      fdWriter w(file.fd);
      auto n = retryhttp::Copy(w, *resp.Body);
      if (!n) return Fail(Errorf("failed writing filesystem to file: {}", n.error()));
      // Set only once the whole body has been copied, so the count is that of the completed
      // attempt and not a sum over repeated ones.
      written = *n;
      if (auto ok = file.seekStart(); !ok) return Fail(retryhttp::Permanent(ok.error()));
      return {};
    });
    auto resp = client.Do(*req);
    if (!resp) return Fail(Errorf("request failed: {}", resp.error()));
    if ((*resp)->StatusCode != 200) {
      return Fail(Errorf("request failed: {}",
                         Error(fmt::format("unexpected status code {}", (*resp)->StatusCode))));
    }
    return written;
  }();
  timer.Record();
  return result;
}

// The plaintext of a subject stored as an encrypted blob.
Result<int64_t> downloadEncrypted(const telemetry::Telemetry& telemetry,
                                  const std::shared_ptr<retryhttp::Client>& client,
                                  hyok::Manager& manager, const Subject& s, subjectFile& file) {
  const auto timer = telemetry.StartTimer(fmt::format("{}_json_download", s.Name));
  auto result = [&]() -> Result<int64_t> {
    // The caller lets a context through when either half is set, so one with a key configuration
    // but no encryption context gets this far and is refused before the file is touched or a key
    // requested.
    if (s.HYOKContext->EncryptionContext.empty()) {
      return Fail("encryption context is required for HYOK");
    }
    if (auto ok = file.reset(); !ok) return Fail(ok.error());
    auto key = manager.DataKeyFromConfig(s.HYOKContext->HYOKConfig);
    if (!key) return Fail(Errorf("failed to get data key for decryption: {}", key.error()));
    fdWriter w(file.fd);
    const auto arw = hyok::crypto::InitStowkeepReaderWriter(telemetry, client);
    auto done = arw.ReadAndDecrypt(w, *key, s.HYOKContext->EncryptionContext, s.Url).Do();
    if (!done.ok()) return Fail(Errorf("failed to download and decrypt file: {}", *done.err));
    if (auto ok = file.seekStart(); !ok) return Fail(ok.error());
    return done.n;
  }();
  timer.Record();
  return result;
}

// Go-style pattern syntax: a "[" needs its "]" and a "\" needs a following character.
bool wellFormedPattern(std::string_view p) {
  for (size_t i = 0; i < p.size(); ++i) {
    if (p[i] == '\\') {
      if (++i == p.size()) return false;
    } else if (p[i] == '[') {
      // Looks for the "]" that ends the class. One directly after "[" or "[^" counts as a member,
      // so "[]" is malformed while "[]a]" is closed by its last character.
      size_t j = i + 1;
      if (j < p.size() && p[j] == '^') ++j;
      bool closed = false;
      for (bool first = true; j < p.size(); ++j, first = false) {
        if (p[j] == '\\') {
          if (++j == p.size()) return false;
        } else if (p[j] == ']' && !first) {
          closed = true;
          break;
        }
      }
      if (!closed) return false;
      // Resumes after the class: in "a[bc]d" i moves from 1 to 4, and the loop goes on with "d".
      i = j;
    }
  }
  return true;
}

// Appends the paths of matching entries at any depth below dir. The pattern is held against the
// bare name, not the path, and directories are descended into but not reported. A directory that
// cannot be opened adds nothing and raises no error.
void walk(const std::string& dir, const std::string& pattern, std::vector<std::string>& out) {
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return;
  std::vector<std::pair<std::string, bool>> entries;
  while (const dirent* e = ::readdir(d)) {
    const std::string_view name(e->d_name);
    if (name == "." || name == "..") continue;
    struct stat st {};
    const std::string path = dir + "/" + std::string(name);
    // lstat does not follow links, so a link to a directory is matched by name like a file and not
    // entered; this also keeps link cycles from recursing without end.
    const bool isDir = ::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
    entries.emplace_back(std::string(name), isDir);
  }
  ::closedir(d);
  // readdir gives no fixed order; sorting makes the result repeatable. Subdirectories are expanded
  // in place, so a/x.json comes before b.json.
  std::ranges::sort(entries);
  for (const auto& [name, isDir] : entries) {
    const std::string path = dir + "/" + name;
    if (isDir) {
      walk(path, pattern, out);
    } else if (::fnmatch(pattern.c_str(), name.c_str(), 0) == 0) {
      out.push_back(path);
    }
  }
}

}  // namespace

// Empty means both halves are missing; a context with only one of them still counts as set.
bool IsEmpty(const HYOKContext& c) { return c.HYOKConfig.Empty() && c.EncryptionContext.empty(); }

std::vector<std::string> findFiles(const std::string& root, const std::string& name) {
  std::vector<std::string> out;
  // fnmatch would take an unclosed "[" as a plain character, so malformed patterns are stopped
  // here and yield an empty list.
  if (!wellFormedPattern(name)) return out;
  walk(root, name, out);
  return out;
}

Result<void> hyokInitStep::Execute(step::ProcessData& data) {
  // The feature is asked for only when some subject carries a context that is not empty. The
  // manager is stored either way, and setupSubjectsStep checks its Enabled().
  const bool anyContext = std::ranges::any_of(
      subjects, [](const Subject& s) { return s.HYOKContext && !IsEmpty(*s.HYOKContext); });
  const bool enabled = anyContext && features.Enabled("hyok-state-encryption");
  data.WithData(std::string(kHyokManagerKey), hyok::InitManager(telemetry, enabled));
  telemetry.LogDebug(fmt::format("HYOK initialized.  Enabled: {}", enabled));
  return {};
}

Result<void> setupSubjectsStep::Execute(step::ProcessData& data) {
  const auto timer = telemetry.StartTimer("setup_subjects");
  telemetry.LogInfo("Setup subjects");
  std::shared_ptr<hyok::Manager> manager;
  if (auto* m = data.Get<std::shared_ptr<hyok::Manager>>(kHyokManagerKey)) manager = *m;

  // Held by pointer because subjectFile can be neither copied nor moved, which a growing vector
  // would need.
  std::vector<std::unique_ptr<subjectFile>> files;  // closed when the step ends
  auto result = telemetry.Trace("Setup subjects", [&]() -> Result<void> {
    for (const Subject& s : subjects) {
      if (s.Url.empty()) continue;
      // The name was checked to be one path component; the file is private and never opened
      // through a link.
      auto& file = *files.emplace_back(std::make_unique<subjectFile>());
      file.path = (tempPath / (s.Name + ".json")).string();
      // There is no O_TRUNC, so an existing file keeps its contents until reset() is called. The
      // 0600 mode takes effect only when the file is created.
      file.fd = ::open(file.path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
      if (file.fd < 0) {
        return Fail(Errorf("failed creating dest file: {}", errnoError("open", file.path, errno)));
      }
      // Declared outside the trace because the callback returns no value: it hands the trace just
      // success or failure, while the byte count and the error are read from n afterwards.
      Result<int64_t> n;
      (void)telemetry.Trace(fmt::format("Download subject: {}", s.Name), [&]() -> Result<void> {
        if (manager && manager->Enabled() && s.HYOKContext && !IsEmpty(*s.HYOKContext)) {
          n = downloadEncrypted(telemetry, httpClient, *manager, s, file);
        } else {
          n = download(telemetry, *httpClient, s, file);
        }
        return n ? Result<void>() : Fail(n.error());
      });
      // The file is removed so that a partly written document does not stay under the subject's
      // name. Files of subjects fetched earlier are kept.
      if (!n) {
        ::unlink(file.path.c_str());
        return Fail(Errorf("failed downloading subject: {}: {}", s.Name, n.error()));
      }
      telemetry.TraceDebug("bytes", *n);
      telemetry.RecordValue(fmt::format("{}_plan_json.download.bytes", s.Name), *n);
    }
    return {};
  });
  timer.Record();
  return result;
}

}  // namespace zvk::policy

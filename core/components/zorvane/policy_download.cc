/*
 * Fetches the policy plugin and the policy sets of a run and lays them out on disk. The plugin
 * step gets a checksummed zip through the download cache and extracts its entries into one flat
 * directory. The sets step works through its sets in order: names are checked first, then the
 * set's files are downloaded, then the metadata is written, and at last the directory is added to
 * the caller's list. Whether a failed download is repeated depends on how the error is marked, so
 * wrapping an error with or without retryhttp::Permanent changes behaviour and not just text.
 */
#include "core/components/zorvane/policy_download.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "core/components/files.h"
#include "core/components/zorvane/cli_download.h"
#include "core/components/zorvane/file_util.h"
#include "core/components/zorvane/prep_steps.h"
#include "core/components/zorvane/result.h"
#include "core/components/zorvane/rundir.h"
#include "internal/downloader/downloader.h"
#include "internal/errors/errors.h"
#include "lib/base/gofmt.h"
#include "lib/json/value.h"
#include "lib/json/writer.h"
#include "lib/pathx/pathx.h"
#include "lib/slug/slug.h"
#include "lib/url/url.h"

namespace zvk::zorvane {
namespace {

// Decides what a response body is: an archive to unpack into a directory, or the content of a
// single file.
enum class PolicySetKind { versioned, managed };

const char* KindName(PolicySetKind k) {
  return k == PolicySetKind::versioned ? "versioned" : "managed";
}

// Writes the body into the file `name` of the directory `dir`, emptied first; never through a
// link. A file that cannot be written fails for good (retryhttp::Permanent): only a failed
// reading of the body is worth another download.
Result<void> writeBody(const std::string& dir, const std::string& name, retryhttp::Reader& body) {
  const std::string path = pathx::Join({dir, name});
  // O_TRUNC matters for repeated downloads: bytes of an earlier attempt that was cut off must not
  // remain behind a shorter new body.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return Fail(retryhttp::Permanent(Errorf("open {}: {}", path, ErrnoError(errno))));
  std::array<char, 32 * 1024> buf{};
  Result<void> result;
  for (;;) {
    auto n = body.Read(buf);
    if (!n) {
      // Passed on without the Permanent mark, so the client may send the request again.
      result = Fail(n.error());
      break;
    }
    // A read of zero bytes is the end of the body; an empty body thus leaves an empty file and
    // succeeds.
    if (*n == 0) break;
    // A short write is continued: the call that takes nothing says why.
    size_t done = 0;
    int err = 0;
    // For example, with 32768 bytes read and a write that takes 10000, the next write starts at
    // offset 10000 and offers the remaining 22768.
    while (done < *n && err == 0) {
      const ssize_t w = ::write(fd, buf.data() + done, *n - done);
      // A signal interrupted the call before it wrote anything, so the same range is offered
      // again.
      if (w < 0 && errno == EINTR) continue;
      if (w <= 0) {
        err = w < 0 ? errno : EIO;  // a write that takes nothing sets no errno
        break;
      }
      done += static_cast<size_t>(w);
    }
    if (err != 0) {
      result = Fail(retryhttp::Permanent(Errorf("write {}: {}", path, ErrnoError(err))));
      break;
    }
  }
  // The descriptor is closed on every path, since close is the left operand. Its error counts only
  // when nothing failed before, so that the first cause is the one reported; a full disk may show
  // up only here.
  if (::close(fd) != 0 && result) {
    result = Fail(retryhttp::Permanent(Errorf("close {}: {}", path, ErrnoError(errno))));
  }
  return result;
}

}  // namespace

bool zorvaneVersionSupportsPolicy(step::ProcessData& data) {
  // The pointer is null when no version is stored, and also when the key holds a value of another
  // type, such as plain text.
  const version::Version* v = data.Get<version::Version>("zorvane-version");
  return v && v->GreaterThanOrEqual(minimumZVPolicyZorvaneVersion());
}

Result<void> downloadZVPolicyBinaryStep::Execute(step::ProcessData& data) {
  const recordOnExit timer{telemetry.StartTimer("zvpolicy_binary")};
  return telemetry.Trace("Downloading zvpolicy binary", [&]() -> Result<void> {
    // A CLI without policy support is not an error: the step succeeds before any request is made.
    if (!zorvaneVersionSupportsPolicy(data)) {
      telemetry.LogDebug("zvpolicy download skipped, unsupported zorvane version");
      return {};
    }
    auto archive = download();
    if (!archive) return Fail(Errorf("failed downloading zvpolicy archive: {}", archive.error()));
    if (auto ok = telemetry.Trace("Unpacking zvpolicy archive",
                                  [&]() -> Result<void> { return unpack(*archive); });
        !ok) {
      return Fail(Errorf("failed unpacking zvpolicy archive: {}", ok.error()));
    }
    return {};
  });
}

// Returns the downloader's path unchanged. The size is read only for telemetry, yet a failing stat
// fails the step.
Result<std::string> downloadZVPolicyBinaryStep::download() {
  const recordOnExit timer{telemetry.StartTimer("zvpolicy_binary.download")};
  telemetry.LogDebug("Downloading zvpolicy archive");
  auto path = downloader::Download({.URL = url, .Checksum = checksum, .DestDir = cacheDir});
  if (!path) return Fail(path.error());
  struct stat st {};
  if (::stat(path->c_str(), &st) != 0) return Fail(Errno("stat", *path, errno));
  const int64_t size = st.st_size;
  telemetry.TraceDebug("bytes", size);
  telemetry.RecordValue("zvpolicy_binary.download.bytes", size);
  telemetry.LogDebug("Successfully downloaded zvpolicy archive");
  return path;
}

// Extracts the entries in archive order and stops at the first failure. Files extracted before
// that stay in the directory; nothing is rolled back.
Result<void> downloadZVPolicyBinaryStep::unpack(const std::string& archive) {
  const recordOnExit timer{telemetry.StartTimer("zvpolicy_binary.unpack")};
  telemetry.LogInfo("Unpacking zvpolicy archive");
  auto zip = zipReader::Open(archive);
  if (!zip) return Fail(Errorf("failed reading archive: {}", zip.error()));
  // The plugin directory must already exist, as it is opened here and not created.
  Fd dir(::open(binDir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir.fd < 0) return Fail(Errno("open", binDir, errno));

  // Every entry becomes a file directly in the plugin directory: a directory entry an empty
  // file, and an entry inside a directory fails because no directory is ever made.
  int64_t total = 0;
  const uint64_t entries = (*zip)->entries();
  for (uint64_t index = 0; index < entries; ++index) {
    const std::string name = (*zip)->name(index);
    // Checked right before each extraction and not for all names up front, because the check also
    // refuses a file that exists. That is how a second entry of the same name is caught: the first
    // one has been written by then.
    if (auto ok = validateFilepath(binDir, name); !ok) {
      return Fail(Errorf("failed validating file {}: {}", Quote(name), ok.error()));
    }
    const std::string dest = pathx::Join({binDir, name});
    auto copied = (*zip)->extract(index, dir.fd, binDir, dest, name);
    if (!copied) return Fail(copied.error());
    telemetry.LogDebug("Successfully unpacked file from zvpolicy archive", "name", name, "dest",
                       dest);
    total += *copied;
  }
  telemetry.LogDebug("Successfully downloaded zvpolicy archive");
  telemetry.TraceDebug("bytes", total);
  telemetry.RecordValue("zvpolicy_binary.unpack.bytes", total);
  return {};
}

// Builds the text in memory with an indent of two spaces. Both parameter keys are present in every
// result, so a reader need not handle missing ones.
Result<std::string> policySetMetadataJSON(const zvpolicy::ZvPolicySet& set) {
  std::string out;
  json::Writer w(out);
  w.SetIndent("  ");
  w.BeginObject();
  w.Key("policy_set_name").String(set.Name);
  if (!set.PolicySetOutcomeID.empty())
    w.Key("policy_set_outcome_id").String(set.PolicySetOutcomeID);
  // A parameter is copied when it has the expected JSON kind, else replaced by an empty one.
  auto param = [&](const char* key, bool object) {
    // The key goes out first, so each path below must write exactly one value after it.
    w.Key(key);
    if (auto it = set.Params.find(key); it != set.Params.end()) {
      // Text that does not parse, a missing parameter and a value of the wrong kind all end at the
      // empty default. For example, "variables" given as ["a"] is written as {}.
      if (auto doc = json::Document::Parse(it->second.text); doc) {
        const json::Value v = doc->root();
        if (object ? v.IsObject() : v.IsArray()) {
          // The lambda returns nothing, so the error is kept in the writer and comes out at the
          // status check at the end.
          if (auto ok = json::Write(w, v); !ok) w.Fail(ok.error());
          return;
        }
      }
    }
    if (object) {
      w.BeginObject().EndObject();
    } else {
      w.BeginArray().EndArray();
    }
  };
  param("variables", true);
  param("sensitive_variables", false);
  w.EndObject();
  if (auto ok = w.status(); !ok) return Fail(ok.error());
  return out;
}

namespace {

// Borrows the step by reference and must not outlive it; Execute keeps it on the stack for the
// length of its loop.
struct fetcher {
  const downloadZVPolicySets& s;

  // GETs `url`; for 200 the body goes to `dest` (a directory to unpack into for a versioned set,
  // a file for a managed policy). A body cut off on the way repeats the request; a refused or
  // corrupt archive, or a destination that cannot be written, ends it at once.
  Result<void> download(const std::string& url, const std::string& dest, PolicySetKind kind,
                        const std::string& fileName = "") const {
    auto timer = s.telemetry.StartTimer("policy_set.download");
    auto result = s.telemetry.Trace(
        fmt::format("Download {} policy set", KindName(kind)), [&]() -> Result<void> {
          auto req = retryhttp::NewRequest("GET", url);
          if (!req) {
            // The URL may carry a signature in its query, so it is stripped before it goes into
            // the message.
            return Fail(Errorf("failed creating GET request to {}: {}",
                               Quote(url::StripForLog(url)), req.error()));
          }
          // The body is read inside the handler so that a failed read is still part of the attempt
          // and can lead to a new request. Whatever runs here must therefore be repeatable from
          // the start.
          req->SetResponseHandler([&](retryhttp::HttpResponse& resp) -> Result<void> {
            Result<void> r;
            // Another status leaves the result a success here; the check after the request turns
            // it into an error.
            if (resp.StatusCode == 200 && resp.Body) {
              if (kind == PolicySetKind::managed) {
                r = writeBody(dest, fileName, *resp.Body);
              } else {
                r = s.telemetry.Trace("Unpack policy set", [&]() -> Result<void> {
                  auto t = s.telemetry.StartTimer("policy_set.unpack");
                  // A repeated attempt starts from an empty set directory, so nothing of an
                  // earlier, broken attempt stays in the set.
                  const std::string parent = pathx::Dir(dest);
                  const std::string name = pathx::Base(dest);
                  // Removes the directory on the first attempt too, so files left there before
                  // this run disappear as well.
                  if (auto ok = removeBeneath(parent, name); !ok) {
                    return Fail(retryhttp::Permanent(ok.error()));
                  }
                  // Unlike the mkdir in Execute, this one does not accept an existing directory:
                  // it was removed just above, so something else must have made it.
                  if (::mkdir(dest.c_str(), 0700) != 0) {
                    return Fail(
                        retryhttp::Permanent(Errorf("mkdir {}: {}", dest, ErrnoError(errno))));
                  }
                  slug::ReaderOf br(*resp.Body);
                  auto ok = slug::Packer{}.Unpack(br, dest);
                  t.Record();
                  if (!ok) {
                    // An archive that breaks the slug rules is put down to the user; other
                    // failures keep their own type.
                    Error e = ok.error().As<slug::IllegalSlugError>()
                                  ? errors::NewUserError(ok.error())
                                  : ok.error();
                    const Error failed = Errorf("failed unpacking policy set: {}", e);
                    // The question is put to the original error, and the mark goes on the
                    // outermost one, which is what the client gets to see. Without the mark a
                    // corrupt archive would be downloaded again.
                    if (slug::IsPermanent(ok.error())) return Fail(retryhttp::Permanent(failed));
                    return Fail(failed);
                  }
                  return {};
                });
              }
            }
            if (resp.Body) (void)resp.Body->Close();
            return r;
          });
          auto resp = s.httpClient->Do(*req);
          if (!resp) return Fail(Errorf("failed downloading policy set: {}", resp.error()));
          // Anything but 200 is refused, other 2xx codes included, because the handler stored no
          // body for them.
          if ((*resp)->StatusCode != 200) {
            return Fail(
                Errorf("failed downloading policy set: {}",
                       Error(fmt::format("unexpected status code {}", (*resp)->StatusCode))));
          }
          s.telemetry.RecordValue("policy_set.download.bytes", (*resp)->ContentLength);
          return {};
        });
    // Reached after failures too, so the timing covers failed downloads.
    timer.Record();
    return result;
  }

  // Fills the set's directory and reports the directory that holds its policies. The names must
  // have passed checkNames before, since they are joined into paths here.
  Result<void> fetchPolicySet(const zvpolicy::ZvPolicySet& set, const std::string& setDir) const {
    std::string policyDir = setDir;
    // An archive with an empty URL counts as no archive. checkNames uses the same condition, and
    // the two must stay alike, or a set would be fetched by one rule and checked by the other.
    if (set.Archive && !set.Archive->URL.empty()) {
      const std::string& workdir = set.Archive->WorkDir;
      if (auto ok = download(set.Archive->URL, setDir, PolicySetKind::versioned); !ok) {
        return Fail(Errorf("error downloading versioned policy: {}", ok.error()));
      }
      // The archive may hold links: the policy directory must still resolve inside the set.
      auto inside = staysBeneath(setDir, workdir);
      // The first error means that the path could not be examined, the one below that it was
      // examined and leads outside.
      if (!inside) return Fail(inside.error());
      if (!*inside) {
        return Fail(
            fmt::format("policy set workdir {} leads outside the set directory", Quote(workdir)));
      }
      // With the set in "/c/zvpolicy/v" and the working directory "policies", this gives
      // "/c/zvpolicy/v/policies".
      policyDir = pathx::Join({setDir, workdir});
    } else {
      // The directory is not emptied for a managed set: a file of the same name is overwritten,
      // others stay. A set without policies downloads nothing and still gets its metadata.
      for (const auto& policy : set.ZvPolicySetMeta) {
        if (auto ok = download(policy.URL, setDir, PolicySetKind::managed, policy.SaveAs); !ok) {
          return Fail(Errorf("error downloading managed policy: {}", ok.error()));
        }
      }
    }
    // Must come after the download, as unpacking starts by removing the set directory and would
    // take the metadata with it.
    auto meta = policySetMetadataJSON(set);
    if (!meta) return Fail(Errorf("failed marshalling policy metadata to json: {}", meta.error()));
    // The archive need not contain the working directory; missing levels are created.
    if (auto ok = components::MkdirAll(policyDir); !ok) {
      return Fail(Errorf("failed creating zvpolicy directory {}: {}", policyDir, ok.error()));
    }
    // The archive may bring a file of this name: a regular file is overwritten, while a symbolic
    // link makes the open fail.
    const std::string metaPath = pathx::Join({policyDir, ".zvpolicy.metadata.json"});
    const int fd =
        ::open(metaPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
    // One write call must take the whole text; a short count is treated as a failure and not
    // continued.
    const bool written =
        fd >= 0 && ::write(fd, meta->data(), meta->size()) == static_cast<ssize_t>(meta->size());
    // Saved before close, which may change errno.
    const int err = errno;
    if (fd >= 0) ::close(fd);
    if (!written) {
      return Fail(Errorf("failed writing .zvpolicy.metadata.json in {} zvpolicyPath directory",
                         ErrnoError(err)));
    }
    // Done last, so the list holds only directories that are complete with metadata. A null list
    // means that the caller does not want the paths.
    if (s.ZvPolicySetPaths) s.ZvPolicySetPaths->push_back(policyDir);
    return {};
  }
};

// Names from the job that become paths: each must be one file-name component, and a versioned
// set's working directory must stay beneath the set directory.
Result<void> checkNames(const zvpolicy::ZvPolicySet& set) {
  if (!OneComponent(set.Name)) {
    return Fail(fmt::format("policy set name {} is not a valid directory name", Quote(set.Name)));
  }
  if (set.Archive && !set.Archive->URL.empty()) {
    // An empty working directory is allowed and means the set directory itself. This test looks at
    // the text alone; links can be judged only after unpacking.
    const std::string& workdir = set.Archive->WorkDir;
    if (!workdir.empty() && !pathx::IsLocal(workdir)) {
      return Fail(
          fmt::format("policy set workdir {} leads outside the set directory", Quote(workdir)));
    }
    return {};
  }
  // Reached only for sets without an archive. File names in a set that has one are not used and so
  // not checked.
  for (const auto& policy : set.ZvPolicySetMeta) {
    if (!OneComponent(policy.SaveAs)) {
      return Fail(fmt::format("policy save_as {} is not a valid file name", Quote(policy.SaveAs)));
    }
  }
  return {};
}

}  // namespace

// Handles the sets one after another and stops at the first failure. Directories and list entries
// of the sets before it remain.
Result<void> downloadZVPolicySets::Execute(step::ProcessData&) {
  auto timer = telemetry.StartTimer("setup_policies");
  telemetry.LogInfo("Setup policies");
  auto result = telemetry.Trace("Setup policies", [&]() -> Result<void> {
    const fetcher f{*this};
    for (const auto& set : policySets) {
      auto r = telemetry.Trace("Download policy set", [&]() -> Result<void> {
        telemetry.TraceDebug("policy_set", set.Name);
        telemetry.LogDebug("Downloading policy set", "type", "zvpolicy", "policy_set", set.Name,
                           "policy_set_outcome_id", set.PolicySetOutcomeID);
        // Comes before any directory is made or request sent, so a refused name leaves no trace of
        // its set.
        if (auto ok = checkNames(set); !ok) return ok;
        if (auto ok = components::MkdirAll(destDir); !ok) return ok;
        const std::string setDir = pathx::Join({destDir, set.Name});
        // mkdir makes one level only, hence the call for destDir before it. An existing directory
        // is accepted, for example one left by an earlier run.
        if (::mkdir(setDir.c_str(), 0700) != 0 && errno != EEXIST) {
          return Fail(Errorf("mkdir {}: {}", setDir, ErrnoError(errno)));
        }
        return f.fetchPolicySet(set, setDir);
      });
      if (!r) return Fail(Errorf("failed downloading policy set - {}: {}", set.Name, r.error()));
    }
    return {};
  });
  timer.Record();
  return result;
}

}  // namespace zvk::zorvane

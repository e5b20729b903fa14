/*
 * Sends a leftover state file to a pre-signed URL, either as it is or encrypted. Execute opens the
 * file once, and both upload paths read that same descriptor, so the file that passed the link
 * check is the one sent. The manager found in the step data picks the path. An empty URL, an
 * absent file and a link end in success; other open failures and failed uploads are returned as
 * errors.
 */
#include "core/components/zorvane/errored_state.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "core/components/zorvane/filesystem_transfer.h"
#include "internal/http/http.h"
#include "internal/hyok/crypto/stowkeep.h"
#include "internal/hyok/manager.h"
#include "lib/url/url.h"

namespace zvk::zorvane {
namespace {

constexpr const char* kErroredStateFile = "errored.zvstate";

Result<void> uploadPlaintext(const uploadErroredStateStep& s,
                             std::shared_ptr<retryhttp::FileReader> file) {
  s.telemetry.LogInfo("Uploading errored state file");
  return s.telemetry.Trace("Upload errored state file", [&]() -> Result<void> {
    struct stat st {};
    // The size is taken from the open descriptor rather than the path, so it belongs to the file
    // that is read even if the name is replaced meanwhile.
    if (::fstat(file->fd(), &st) != 0) {
      return Fail(Errorf("failed making request: {}", Error(std::strerror(errno))));
    }
    auto req = retryhttp::NewRequest("PUT", s.uploadURL,
                                     retryhttp::Body(std::shared_ptr<retryhttp::ReadSeeker>(file)));
    if (!req) return Fail(Errorf("failed making request: {}", req.error()));
    // A declared length keeps the body from going out chunked, which pre-signed storage
    // commonly refuses.
    req->http().ContentLength = st.st_size;
    auto resp = s.http->Do(*req);
    if (!resp) return Fail(Errorf("failed uploading errored state: {}", resp.error()));
    if ((*resp)->Body) (void)(*resp)->Body->Close();
    // Only 200 counts as stored: a 201 or 204 is reported as a failure too.
    if ((*resp)->StatusCode != 200) {
      return Fail(fmt::format("unexpected status code: {}", (*resp)->StatusCode));
    }
    return {};
  });
}

Result<void> uploadEncrypted(const uploadErroredStateStep& s, const hyok::Manager& manager,
                             retryhttp::FileReader& file) {
  return s.telemetry.Trace("Upload encrypted errored state file", [&]() -> Result<void> {
    s.telemetry.LogInfo("Uploading encrypted errored state file");
    auto arw = hyok::crypto::InitStowkeepReaderWriter(s.telemetry, s.http);
    arw.temp_dir = s.tempDir;
    // The run ID goes in beside the key, and decrypting the object later takes the same ID.
    auto res = arw.EncryptAndWrite(file, manager.EncryptionDataKey(), s.runId, s.uploadURL);
    // The URL by itself grants access, so it is stripped and redacted first: for an address ending
    // in "secret-key?sig=x" neither the object name nor the signature reaches the log.
    s.telemetry.LogInfo("finished uploading errored state file", "destination",
                        http::stowkeepObjectRedactor(url::StripForLog(s.uploadURL)), "size", res.n);
    if (!res.ok()) return Fail(*res.err);
    return {};
  });
}

}  // namespace

Result<void> uploadErroredStateStep::Execute(step::ProcessData& data) {
  if (uploadURL.empty()) {
    telemetry.LogWarn("Upload URL for errored state is empty, skipping");
    return {};
  }
  // Opened beneath the working directory without following links: a link planted there would
  // send a file from outside the run to storage.
  const int fd = openNoFollowBeneath(workingDir, kErroredStateFile);
  if (fd < 0) {
    // Kept at once, because the logging calls below may change errno.
    const int err = errno;
    if (err == ENOENT) {
      telemetry.LogDebug("No errored state file present");
      return {};
    }
    if (err == ELOOP || err == EXDEV) {
      telemetry.LogWarn("Errored state file is a symbolic link, not uploading it");
      return {};
    }
    return Fail(Errorf("failed checking for errored state file: {}", Error(std::strerror(err))));
  }
  // Shared ownership, because the plain upload also makes the reader the request body.
  auto file = std::make_shared<retryhttp::FileReader>(fd);
  auto timer = telemetry.StartTimer("upload_errored_state");
  auto manager = enabledHyokManager(data);
  auto result = manager ? uploadEncrypted(*this, *manager, *file) : uploadPlaintext(*this, file);
  timer.Record();
  return result;
}

}  // namespace zvk::zorvane

/*
 * Moves state blobs between a local client and remote storage, encrypting them on upload and
 * decrypting them on download. A mutex-guarded table maps a state version id to its storage URLs
 * and data key id; the middleware looks both up and leaves them in the request's values, so it has
 * to run before the transfer handlers, which read them there. Each transfer runs the crypto in a
 * task of its own, joined to the handler by a pipe. A JSON upload also keeps a bounded copy of the
 * plaintext, from which a sanitized version is stored once the encrypted upload has succeeded.
 */
#include <fmt/format.h>

#include <any>
#include <array>
#include <limits>
#include <thread>

#include "core/components/zorvane/pellamproxy/handlers/handlers.h"
#include "internal/sanitizer/sanitizer.h"

namespace zvk::pellamproxy::handlers {

// Replaces whatever URLs the id had before. The same mutex guards the key id map, but the two are
// set by separate calls, so a reader can find URLs for an id that has no key id yet.
void Database::SetStateVersionURLs(const std::string& id, std::string encrypted,
                                   std::string encrypted_json, std::string sanitized) {
  std::lock_guard lock(stateVersionsLock);
  stateVersionURLs[id] =
      StateVersionURLs{std::move(encrypted), std::move(encrypted_json), std::move(sanitized)};
}

Result<StateVersionURLs> Database::GetStateVersionURLs(const std::string& id) const {
  std::lock_guard lock(stateVersionsLock);
  auto it = stateVersionURLs.find(id);
  if (it == stateVersionURLs.end()) {
    return Fail(fmt::format(
        "state version {} could not be found, this is likely due to an error with the proxy "
        "service that handles HYOK encryption. please contact an admin",
        id));
  }
  // Returned by value, so the caller's copy stays valid after the lock is released and the entry
  // is replaced.
  return it->second;
}

void Database::SetStateVersionDekId(const std::string& id, std::string dek_id) {
  std::lock_guard lock(stateVersionsLock);
  stateVersionDataKeyIds[id] = std::move(dek_id);
}

// An unknown id gives an empty string, not an error; the download of a non-JSON state turns that
// into its own failure.
std::string Database::GetStateVersionDekId(const std::string& id) const {
  std::lock_guard lock(stateVersionsLock);
  auto it = stateVersionDataKeyIds.find(id);
  return it == stateVersionDataKeyIds.end() ? std::string() : it->second;
}

std::string ProxyURL(std::string_view proxyAddress, std::string_view route, std::string_view id,
                     std::string_view secret) {
  std::string u = fmt::format("http://{}/{}/{}", proxyAddress, route, url::PathEscape(id));
  if (!secret.empty()) u += fmt::format("?{}={}", kUploadSecretParam, secret);
  return u;
}

Result<int64_t> uploadSanitizedState(const HandlerConcerns& c,
                                     const hyok::crypto::StowkeepReaderWriter& arw,
                                     const std::string& dest, std::string_view json_state) {
  // No destination counts as success with 0 bytes, so callers that need to tell it from a real
  // upload must check the URL themselves.
  if (dest.empty()) {
    c.telemetry.LogDebug(
        "Skipping upload of sanitized JSON state file because there is no destinationURL");
    return int64_t{0};
  }
  auto timer = c.telemetry.StartTimer("sanitize_state");
  std::string sanitized;
  auto s = sanitizer::ZorvaneSanitizer().SanitizeState(
      json_state, sanitized, {.Salt = "", .SaltWithPath = false, .RedactionPhrase = "[REDACTED]"});
  if (!s) {
    c.telemetry.IncrementCounter("sanitize_state.error", 1);
    timer.Record();
    return Fail(s.error());
  }
  retryhttp::BytesReader body(std::move(sanitized));
  auto up = arw.Write(dest, body);
  // Recorded before the result is checked, so failed uploads are timed too.
  timer.Record();
  if (!up.ok()) {
    c.telemetry.IncrementCounter("sanitize_state.upload.error", 1);
    return Fail(*up.err);
  }
  c.telemetry.IncrementCounter("sanitize_state.success", 1);
  return up.n;
}

namespace {

constexpr std::string_view kURLsNotFound =
    "state version URLs could not be found, which are necessary for hyok encryption and "
    "decryption, please contact support";

// The pointer refers into the request's own values, so it must not outlive them. It is null when
// the entry is absent and also when it holds another type.
const StateVersionURLs* URLsOf(const Request& req) {
  auto it = req.values.find("stateVersionURLs");
  return it == req.values.end() ? nullptr : std::any_cast<StateVersionURLs>(&it->second);
}

// Keeps the first `limit` bytes written; past them it keeps nothing more and only says so. The
// writes themselves never fail: the copy must not stop the upload it is taken from.
class CappedCopy final : public retryhttp::Writer {
 public:
  explicit CappedCopy(uint64_t limit) : limit_(limit) {}
  Result<size_t> Write(std::string_view bytes) override {
    // With a limit of 10, writes of 6 and 4 bytes are both kept; one more byte sets over_ and
    // drops all 10, so Bytes() is then empty, not a prefix. Later writes are ignored even if they
    // would fit.
    if (!over_ && out_.size() + bytes.size() <= limit_) {
      out_.append(bytes);
    } else if (!over_) {
      over_ = true;
      // Swapping with a temporary gives the memory back at once, where clear() may keep the
      // capacity.
      std::string().swap(out_);
    }
    return bytes.size();
  }
  bool Over() const { return over_; }
  const std::string& Bytes() const { return out_; }

 private:
  uint64_t limit_;
  bool over_ = false;
  std::string out_;
};

// Records a timer when the scope ends.
struct ScopedTimer {
  metrics::Timer t;
  ~ScopedTimer() { t.Record(); }
};

}  // namespace

void StowkeepProxy::error(Response& res, std::string_view explanation, const Error& err) {
  c_.stream->WriteError(explanation, err);
  proxyutil::WriteErrorAnswer(res, 500, "HYOK Proxy Error",
                              fmt::format("{}: {}", explanation, err.Message()));
}

proxyutil::Handler StowkeepProxy::StowkeepProxyCtx(proxyutil::Handler next) const {
  // Captures the database pointer and not this, so the handler does not depend on the proxy
  // object's lifetime.
  return [db = c_.db, next = std::move(next)](Request& req, Response& res) {
    const std::string id = req.Param("stateVersionId");
    auto urls = db->GetStateVersionURLs(id);
    if (!urls) {
      proxyutil::WriteErrorAnswer(res, 404, "HYOK Error", urls.error().Message());
      return;
    }
    // The keys and stored types here must match what URLsOf and download ask for; a mismatch reads
    // as a missing value.
    req.values["stateVersionURLs"] = *urls;
    req.values["dataKeyId"] = db->GetStateVersionDekId(id);
    next(req, res);
  };
}

// Serves as a gate on the request head, so an upload for an unknown id is answered 404 before its
// body is taken. An empty optional lets the request go on; the middleware repeats the lookup
// because a gate has no request values to fill.
std::optional<Response> StowkeepProxy::UnknownStateVersion(
    const std::map<std::string, std::string>& params) const {
  auto it = params.find("stateVersionId");
  auto urls = c_.db->GetStateVersionURLs(it == params.end() ? std::string() : it->second);
  if (urls) return std::nullopt;
  Response res;
  proxyutil::WriteErrorAnswer(res, 404, "HYOK Error", urls.error().Message());
  return res;
}

void StowkeepProxy::GetStateVersion(Request& req, Response& res) {
  download(req, res, false);
}
void StowkeepProxy::GetJsonStateVersion(Request& req, Response& res) {
  download(req, res, true);
}
void StowkeepProxy::PutStateVersion(Request& req, Response& res) {
  upload(req, res, false);
}
void StowkeepProxy::PutJsonStateVersion(Request& req, Response& res) {
  upload(req, res, true);
}

void StowkeepProxy::download(Request& req, Response& res, bool json) {
  auto timer = std::make_shared<ScopedTimer>(ScopedTimer{
      c_.telemetry.StartTimer(json ? "decrypt_json_state_version" : "decrypt_state_version")});
  const StateVersionURLs* urls = URLsOf(req);
  if (urls == nullptr) return proxyutil::WriteErrorAnswer(res, 404, "HYOK Error", kURLsNotFound);
  const std::string id = req.Param("stateVersionId");
  std::string key;
  // JSON is decrypted with the manager's encryption data key, the one upload uses; the other state
  // is decrypted with the key fetched by its recorded id.
  if (json) {
    key = c_.hyokManager->EncryptionDataKey();
  } else {
    std::string dek_id;
    if (auto it = req.values.find("dataKeyId"); it != req.values.end()) {
      if (const auto* s = std::any_cast<std::string>(&it->second)) dek_id = *s;
    }
    if (dek_id.empty()) {
      return error(res, "failed to decrypt state version",
                   Error("no data key recorded for state version"));
    }
    auto k = c_.hyokManager->DataKeyFromId(dek_id);
    if (!k) return error(res, "error occurred while attempting to access data key", k.error());
    key = std::move(*k);
  }
  const std::string explanation =
      json ? "error occurred while attempting to decrypt json state version"
           : "error occurred while attempting to decrypt state version";

  // The download runs in a task of its own and hands the plaintext over a pipe, so that the
  // answer's status can wait for the first byte while the body streams.
  struct Transfer {
    std::shared_ptr<proxyutil::Pipe> pipe = std::make_shared<proxyutil::Pipe>();
    hyok::crypto::TransferResult result;
    std::jthread task;
    ~Transfer() {
      // Closing the read end comes before the join, which could otherwise wait on a task still
      // writing to a pipe that nobody drains.
      pipe->CloseRead();
      if (task.joinable()) task.join();
    }
  };
  auto tr = std::make_shared<Transfer>();
  retryhttp::Header headers =
      proxyutil::OutgoingHeaders(req.http, {"Authorization", "Proxy-Authorization", "Cookie"});
  const std::string source = json ? urls->EncryptedJsonUrl : urls->EncryptedUrl;
  // The task gets a raw pointer because a shared one would make the transfer own itself through
  // its task; the join in the destructor keeps the pointer valid. The rest is copied, as the task
  // can outlast this call and the request.
  tr->task = std::jthread([t = tr.get(), arw = arw_, key, id, source, headers]() mutable {
    auto w = t->pipe->Writer();
    t->result = arw.ReadAndDecrypt(*w, key, id, source).Decompress().WithHeaders(headers).Do();
    // The result is stored before the pipe closes, and the error goes along so that a broken
    // transfer does not look like a normal end.
    t->pipe->CloseWrite(t->result.err);
  });

  const std::string done_msg = json ? "json state version download success" : "download success";
  // No data means the transfer ended before its first byte: either it failed, and a 500 can still
  // be sent, or the plaintext is empty and the answer is a bare 200. The join must precede any
  // read of the result.
  if (!tr->pipe->WaitData()) {
    tr->task.join();
    if (!tr->result.ok()) {
      c_.stream->WriteError(explanation, *tr->result.err);
      proxyutil::WriteErrorAnswer(res, 500, "HYOK Error",
                                  fmt::format("{}: {}", explanation, tr->result.err->Message()));
      return;
    }
    c_.telemetry.LogDebug(done_msg, "size", tr->result.n);
    res.Status = 200;
    return;
  }
  res.Status = 200;
  res.SetHeader("Content-Type", "application/octet-stream");
  auto stream = c_.stream;
  auto tel = c_.telemetry;
  // The plaintext streams as it is decrypted; the transfer ends (and the timer records) when the
  // answer is done with, sent whole or not.
  res.Stream = [tr, timer, stream, tel, explanation,
                done_msg](std::span<char> buf) -> Result<size_t> {
    // The 200 is already chosen by now, so a late failure can only break off the body.
    auto n = tr->pipe->Pull(buf);
    if (!n) {
      stream->WriteError(explanation, n.error());
      return Fail(n.error());
    }
    // Zero marks the end. The join makes the size final before it is logged, and it works only
    // once, so the stream must not be pulled again after this.
    if (*n == 0) {
      tr->task.join();
      tel.LogDebug(done_msg, "size", tr->result.n);
    }
    return n;
  };
}

void StowkeepProxy::upload(Request& req, Response& res, bool json) {
  const std::string name = json ? "encrypt_json_state_version" : "encrypt_state_version";
  ScopedTimer timer{c_.telemetry.StartTimer(name)};
  const StateVersionURLs* urls = URLsOf(req);
  if (urls == nullptr) return proxyutil::WriteErrorAnswer(res, 404, "HYOK Error", kURLsNotFound);
  const std::string id = req.Param("stateVersionId");
  const std::string key = c_.hyokManager->EncryptionDataKey();
  const std::string dest = json ? urls->EncryptedJsonUrl : urls->EncryptedUrl;

  // With its length known, the blob's length is known too and the encryption streams straight
  // into the storage upload; otherwise the blob is staged first.
  // The body is the plaintext as sent: a body with a content coding never gets here (415).
  const std::optional<uint64_t> plain_size =
      req.http.Chunked() ? std::nullopt : std::optional<uint64_t>(req.http.ContentLength().value_or(0));

  // The body streams from the connection into the encrypting writer, which runs in a task.
  auto pipe = std::make_shared<proxyutil::Pipe>();
  CappedCopy plain(c_.limits.SanitizedCopy);
  hyok::crypto::TransferResult result;
  {
    // Capturing by reference works because the task is joined at the closing brace, before result
    // and plain are read. CloseWrite must run before that, or the task would keep waiting for
    // input.
    std::jthread task([&] {
      auto r = pipe->Reader();
      result = arw_.EncryptAndWrite(*r, key, id, dest, json ? &plain : nullptr, plain_size);
      // If storage fails early, closing the read end makes Push fail, which stops the feeding of
      // the body.
      pipe->CloseRead();
    });
    // No cap is set here; the size limit is in the route's body rules.
    auto fed = req.StreamBody(std::numeric_limits<uint64_t>::max(),
                              [&](std::string_view b) { return pipe->Push(b).has_value(); });
    // A body cut short must not be stored as if it were the whole state.
    pipe->CloseWrite(fed ? std::nullopt : std::optional<Error>(Error("request body ended early")));
  }
  if (!result.ok()) {
    c_.telemetry.IncrementCounter(name + ".error", 1);
    return error(res,
                 json ? "error occurred while attempting to upload json state version"
                      : "error occurred while attempting to upload state version",
                 *result.err);
  }
  c_.telemetry.IncrementCounter(name + ".success", 1);
  c_.telemetry.LogDebug(json ? "json state version upload success" : "state version upload success",
                        "size", result.n);
  // The encrypted blob is stored, so trouble with the sanitized copy from here on is only written
  // to the stream and leaves the 200 in place.
  res.Status = 200;
  if (!json) return;
  // An overrun copy is empty, so it must not reach the sanitizer. Without a destination the
  // overrun does not matter, and the call below skips the upload.
  if (plain.Over() && !urls->SanitizedUrl.empty()) {
    c_.stream->WriteError(
        "error occurred while attempting to upload sanitized state version",
        Error(fmt::format("the JSON state is larger than the {} bytes kept for its sanitized copy",
                          c_.limits.SanitizedCopy)));
    return;
  }
  auto s = uploadSanitizedState(c_, arw_, urls->SanitizedUrl, plain.Bytes());
  if (!s) {
    c_.stream->WriteError("error occurred while attempting to upload sanitized state version",
                          s.error());
  } else if (!urls->SanitizedUrl.empty()) {
    c_.telemetry.LogDebug("sanitized state version upload success", "size", *s);
  }
}

}  // namespace zvk::pellamproxy::handlers

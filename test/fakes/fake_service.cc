/*
 * Plays the agent service over HTTP: it hands out queued jobs and signals, takes registrations and
 * status pushes, and can also answer state-version calls. All verbs lead to Impl::Handle on the
 * server's threads, which records the request, waits while Hang is on, and then tries the sources
 * of an answer in a fixed order. Tests steer it from their own thread through setters that change
 * Impl under its mutex, and look at the results through copies of the recorded requests. Start
 * binds the port before the server thread begins, and Stop releases held requests before it joins
 * that thread.
 */
#include "test/fakes/fake_service.h"

#include <fmt/format.h>
#include <httplib.h>
#include <openssl/evp.h>
#include <strings.h>

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <regex>
#include <thread>

#include "test/fakes/blob_store.h"

namespace zvk::fakes {

// The first header whose name matches, ignoring case, wins. An absent header and an empty one both
// give ""; HasHeader tells them apart.
std::string RecordedRequest::Header(std::string_view name) const {
  for (const auto& [k, v] : Headers) {
    if (k.size() == name.size() && strncasecmp(k.data(), name.data(), k.size()) == 0) return v;
  }
  return "";
}

bool RecordedRequest::HasHeader(std::string_view name) const {
  for (const auto& [k, v] : Headers) {
    if (k.size() == name.size() && strncasecmp(k.data(), name.data(), k.size()) == 0) return true;
  }
  return false;
}

namespace {

// Compares without stopping at the first difference, as a service compares bearer tokens.
bool ConstantTimeEqual(std::string_view a, std::string_view b) {
  // A difference in length is noted up front, and the loop then runs over the longer text with
  // zeros as fill. Bits are only ever added to diff, so "ab" against "abc" starts at 1 and can't
  // return to 0.
  unsigned char diff = a.size() == b.size() ? 0 : 1;
  const size_t n = std::max(a.size(), b.size());
  for (size_t i = 0; i < n; ++i) {
    const unsigned char x = i < a.size() ? static_cast<unsigned char>(a[i]) : 0;
    const unsigned char y = i < b.size() ? static_cast<unsigned char>(b[i]) : 0;
    diff |= static_cast<unsigned char>(x ^ y);
  }
  return diff == 0;
}

std::string ErrorBody(std::string_view text) {
  std::string out;
  json::Writer w(out);
  w.BeginObject().Key("error").String(text).EndObject();
  out.push_back('\n');
  return out;
}

// Compares whole elements of the comma-separated list, without trimming: "plan,apply" accepts
// "apply" but not "app", and in "plan, apply" the second element is " apply" with its space. An
// empty list accepts any type.
bool Accepts(const std::string& accept, const std::string& type) {
  if (accept.empty()) return true;
  size_t start = 0;
  for (;;) {
    size_t i = accept.find(',', start);
    if (accept.compare(start, i == std::string::npos ? std::string::npos : i - start, type) == 0) {
      return true;
    }
    if (i == std::string::npos) return false;
    start = i + 1;
  }
}

// Standard Base64 with "=" fill; nothing for text that is not.
std::optional<std::string> StateVersionBase64(const std::string& in) {
  if (in.size() % 4 != 0) return std::nullopt;
  std::string out(in.size() / 4 * 3, '\0');
  // EVP_DecodeBlock yields three bytes for four characters and counts the fill as zero bytes, so
  // the fill has to be cut off afterwards. "QQ==" decodes to n = 3 with pad = 2, which leaves the
  // single byte "A".
  const int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(in.data()),
                                static_cast<int>(in.size()));
  if (n < 0) return std::nullopt;
  size_t pad = 0;
  for (size_t i = in.size(); i > 0 && in[i - 1] == '=' && pad < 2; --i) ++pad;
  out.resize(static_cast<size_t>(n) - pad);
  return out;
}

// One state version of the remote-backend stand-in.
struct FakeStateVersion {
  // dek is the id of the encrypted data key named by the creation request, empty when it named
  // none.
  std::string id, workspace, dek;
  // Kept as JSON so that the document returns the serial just as it was sent, whatever its type.
  nlohmann::json serial;
};

struct QueuedJob {
  std::string type;  // empty for raw bodies: any fetch takes them
  bool raw = false;
  std::string body;
};

}  // namespace

struct FakeService::Impl {
  FakeServiceOptions opts;
  httplib::Server server;
  std::thread thread;
  int port = 0;

  // Guards the members below, and opts.RetryAfter as well. The condition variable has two kinds of
  // waiter: WaitFor, which watches requests, and handlers held by Hang. Hence the use of
  // notify_all.
  mutable std::mutex mu;
  mutable std::condition_variable cv;
  std::vector<RecordedRequest> requests;
  std::deque<QueuedJob> jobs;
  std::deque<structs::Signal> signals;
  // Keyed by method and path without the query. A queue in this map is never empty: QueueResponse
  // creates it with an element and Handle erases it with the last one, which is why Handle may
  // call front() unchecked.
  std::map<std::pair<std::string, std::string>, std::deque<ScriptedResponse>> scripted;
  std::map<std::string, ScriptedResponse> hyok_configs;
  std::map<std::pair<std::string, std::string>,
           std::function<ScriptedResponse(const RecordedRequest&)>>
      routes;
  int reject_status = 0;
  std::string reject_error;
  bool hanging = false;
  bool stopping = false;
  // Not owned, so the store must outlive its use here. Null leaves the state-version calls
  // switched off.
  BlobStore* state_storage = nullptr;
  std::string state_run_token;
  std::vector<FakeStateVersion> state_versions;
  // Without a value, the next push is not checked.
  std::optional<int64_t> next_index = 0;  // what the next push should carry
  int index_mismatches = 0;

  // Its body moves into the response rather than being copied again, so that a large job costs
  // the fake nothing before its first byte is sent.
  static void Answer(httplib::Response& res, ScriptedResponse s) {
    res.status = s.Status;
    for (const auto& [k, v] : s.Headers) res.set_header(k, v);
    if (s.FillerBytes > 0) {
      // The library calls the provider again until the declared length is out, and one shared 64
      // KiB chunk feeds all calls, so a huge body takes no memory of its own. A filler of 100000
      // bytes goes out as 65536 and then 34464.
      res.set_content_provider(s.FillerBytes, "application/json",
                               [](size_t, size_t length, httplib::DataSink& sink) {
                                 static const std::string kChunk(64 << 10, 'x');
                                 return sink.write(kChunk.data(), std::min(length, kChunk.size()));
                               });
      return;
    }
    if (s.TrickleEvery.count() > 0 && !s.Body.empty()) {
      // The provider runs after Answer has returned, so the body must be owned by the lambda. The
      // shared pointer also keeps copies of the lambda cheap.
      auto body = std::make_shared<const std::string>(std::move(s.Body));
      res.set_content_provider(
          body->size(), "application/json",
          [body, every = s.TrickleEvery, step = std::max<size_t>(s.TrickleBytes, 1)](
              size_t offset, size_t, httplib::DataSink& sink) {
            // Waits before each piece, the first included. A body of 10 bytes with TrickleBytes =
            // 4 goes out as 4, 4 and 2. The step is at least 1, because a step of 0 would write
            // nothing and the transfer would not advance.
            std::this_thread::sleep_for(every);
            return sink.write(body->data() + offset, std::min(step, body->size() - offset));
          });
      return;
    }
    if (s.Body.empty() && s.Status == 204) return;
    // Sets the content type only; the body is then moved in, which avoids the copy set_content
    // would make.
    res.set_content("", 0, "application/json");
    res.body = std::move(s.Body);
  }

  // The state-version document of `sv`; called with `mu` held.
  std::string StateVersionDocument(const FakeStateVersion& sv) const {
    // Upload and download links for one name share the same path and differ only in "sig".
    auto at = [&](const std::string& name, const std::string& sig) {
      return state_storage->URL("/state-versions/" + sv.id + "/" + name + "?sig=" + sig);
    };
    nlohmann::json data = {{"type", "state-versions"},
                           {"id", sv.id},
                           {"attributes",
                            {{"serial", sv.serial},
                             {"hosted-state-upload-url", at("state", "up")},
                             {"hosted-json-state-upload-url", at("json-state", "up")},
                             {"sanitized-state-upload-url", at("sanitized-state", "up")},
                             {"hosted-state-download-url", at("state", "down")},
                             {"encrypted-state-download-url", at("state", "down")},
                             {"hosted-json-state-download-url", at("json-state", "down")},
                             {"sanitized-state-download-url", at("sanitized-state", "down")}}}};
    if (!sv.dek.empty()) {
      data["relationships"]["hyok-encrypted-data-key"]["data"] = {
          {"type", "hyok-encrypted-data-keys"}, {"id", sv.dek}};
    }
    return nlohmann::json{{"data", data}}.dump();
  }

  // The remote backend's state-version calls; called with `mu` held.
  void AnswerStateVersions(const httplib::Request& req, httplib::Response& res) {
    static const std::regex kCall(
        "/api/v2/workspaces/([^/]+)/(state-versions|current-state-version)");
    std::smatch m;
    const std::string path = req.path;
    // The path is checked before the token, so an unknown path gets 404 even without credentials.
    // The whole path must match, and the workspace is one non-empty segment.
    if (!std::regex_match(path, m, kCall)) {
      Answer(res, {404, ErrorBody("not found"), {}});
      return;
    }
    if (!ConstantTimeEqual(req.get_header_value("Authorization"), "Bearer " + state_run_token)) {
      Answer(res, {401, R"({"errors":[{"status":"401","title":"unauthorized"}]})", {}});
      return;
    }
    const std::string workspace = m[1];
    if (m[2] == "current-state-version" && req.method == "GET") {
      // Versions are appended in order of creation, so the first match from the back is the
      // workspace's latest.
      for (auto it = state_versions.rbegin(); it != state_versions.rend(); ++it) {
        if (it->workspace != workspace) continue;
        Answer(res, {200, StateVersionDocument(*it), {}});
        return;
      }
      Answer(res, {404, R"({"errors":[{"status":"404","title":"not found"}]})", {}});
      return;
    }
    if (m[2] != "state-versions" || req.method != "POST") {
      Answer(res, {405, ErrorBody("method not allowed"), {}});
      return;
    }
    // With exceptions off, malformed JSON gives a discarded value that is not an object. It leaves
    // attrs null and ends in the 422 below.
    const nlohmann::json doc = nlohmann::json::parse(req.body, nullptr, false);
    const nlohmann::json* attrs = nullptr;
    if (doc.is_object() && doc.contains("data") && doc["data"].is_object() &&
        doc["data"].contains("attributes") && doc["data"]["attributes"].is_object()) {
      attrs = &doc["data"]["attributes"];
    }
    if (attrs == nullptr) {
      Answer(res, {422, R"({"errors":[{"status":"422","title":"invalid document"}]})", {}});
      return;
    }
    // Numbering runs across workspaces: after "sv-1" in one workspace, the first version in
    // another is "sv-2". A request refused below uses up no number, since the version is appended
    // only at the end.
    FakeStateVersion sv{"sv-" + std::to_string(state_versions.size() + 1), workspace, "",
                        attrs->value("serial", nlohmann::json(0))};
    // value() returns a temporary copy, on which operator[] creates absent members as null. A
    // request without the relationship therefore reads as null here, and doc itself stays
    // unchanged.
    const nlohmann::json dek = doc["data"].value(
        "relationships", nlohmann::json::object())["hyok-encrypted-data-key"]["data"]["id"];
    if (dek.is_string()) sv.dek = dek.get<std::string>();
    // The older request form carries the state in the document.
    for (const char* attr : {"state", "json-state"}) {
      auto it = attrs->find(attr);
      if (it == attrs->end() || !it->is_string()) continue;
      auto bytes = StateVersionBase64(it->get<std::string>());
      if (!bytes) {
        Answer(res, {422, R"({"errors":[{"status":"422","title":"invalid base64"}]})", {}});
        return;
      }
      // Stores the bytes under the path that the version's links for this name use, so an inline
      // state is found where an uploaded one would be.
      state_storage->Put("/state-versions/" + sv.id + "/" + attr, std::move(*bytes));
    }
    state_versions.push_back(sv);
    Answer(res, {201, StateVersionDocument(sv), {}});
  }

  void Handle(const httplib::Request& req, httplib::Response& res) {
    RecordedRequest rec{req.method, req.path,  {}, req.body, std::chrono::system_clock::now(),
                        {},         req.target};
    for (const auto& [k, v] : req.headers) rec.Headers.emplace_back(k, v);
    {
      // Recorded before an answer is chosen, so requests that are held, rejected or unauthorized
      // show up in Requests as well.
      std::lock_guard lock(mu);
      requests.push_back(rec);
    }
    cv.notify_all();
    // Runs without the mutex, so the callback may call the service's own methods. What it queues
    // can already serve this very request, because the answer is picked afterwards.
    if (opts.OnRequest) opts.OnRequest(rec);

    std::unique_lock lock(mu);
    // Stop also ends this wait; otherwise a held handler would keep the server thread from being
    // joined.
    cv.wait(lock, [this] { return !hanging || stopping; });
    if (stopping) return;
    // Scripted answers and routes come before the rejection and the token checks, so a test can
    // script any status for any caller. A scripted answer is used once, after which the request
    // falls through to the usual handling.
    if (auto it = scripted.find({req.method, req.path}); it != scripted.end()) {
      ScriptedResponse s = std::move(it->second.front());
      it->second.pop_front();
      if (it->second.empty()) scripted.erase(it);
      // The scripted answer may carry any index or none, so the next push is not checked, and
      // counting resumes from the index it brings.
      if (req.path == "/api/agent/status") next_index.reset();  // the script decides
      lock.unlock();
      Answer(res, std::move(s));
      return;
    }
    if (auto it = routes.find({req.method, req.path}); it != routes.end()) {
      // Copied because ServeRoute may replace the entry once the lock is released. The handler
      // runs unlocked and may call the service itself.
      auto handler = it->second;
      lock.unlock();
      Answer(res, handler(rec));
      return;
    }
    if (reject_status != 0) {
      Answer(res, {reject_status, ErrorBody(reject_error), {}});
      return;
    }
    // Placed ahead of the agent token check because these calls carry the run token instead. The
    // mutex stays held, as AnswerStateVersions requires.
    if (state_storage != nullptr && req.path.starts_with("/api/v2/workspaces/")) {
      AnswerStateVersions(req, res);
      return;
    }
    // An empty token in the options turns the check off.
    if (!opts.Token.empty() &&
        !ConstantTimeEqual(req.get_header_value("Authorization"), "Bearer " + opts.Token)) {
      Answer(res, {401, ErrorBody("invalid agent token"), {}});
      return;
    }

    if (req.method == "POST" && req.path == "/api/agent/register") {
      auto reg = structs::DecodeRegistration(req.body);
      if (!reg) {
        Answer(res, {400, ErrorBody(reg.error().Message()), {}});
        return;
      }
      auto body = structs::Encode(structs::RegistrationReceipt{
          .ID = opts.AgentID, .PoolID = opts.PoolID, .BrokerAddress = opts.BrokerAddress});
      Answer(res, {200, body.value_or(""), {}});
      return;
    }
    if (req.method == "GET" && req.path == "/api/agent/jobs") {
      const std::string accept = req.get_header_value("Zvk-Agent-Accept");
      // Takes the oldest job that fits and leaves the skipped ones in their places. With "apply"
      // and "plan" queued, a fetch accepting only "plan" gets the second job, and "apply" waits
      // for a later fetch.
      for (auto it = jobs.begin(); it != jobs.end(); ++it) {
        if (it->raw || Accepts(accept, it->type)) {
          std::string body = std::move(it->body);
          jobs.erase(it);
          Answer(res, {200, std::move(body), {}});
          return;
        }
      }
      ScriptedResponse none{204, "", {}};
      if (!opts.RetryAfter.empty()) none.Headers.emplace_back("Retry-After", opts.RetryAfter);
      Answer(res, std::move(none));
      return;
    }
    if (req.method == "PUT" && req.path == "/api/agent/status") {
      auto status = structs::DecodeStatus(req.body);
      if (!status) {
        Answer(res, {400, ErrorBody(status.error().Message()), {}});
        return;
      }
      const std::string got = req.get_header_value("Zvk-Agent-Message-Index");
      // Compared as text, so a missing header counts as a mismatch whenever an index is expected.
      if (next_index && got != std::to_string(*next_index)) ++index_mismatches;
      int64_t index = 0;
      try {
        // stoll throws on a missing, non-numeric or too large index; the expected one then stands
        // in, or 0 if there is none.
        index = std::stoll(got);
      } catch (const std::exception&) {
        index = next_index.value_or(0);
      }
      // Counting follows the index received, so one jump is counted once: if 3 is expected and 7
      // arrives, that is one mismatch and 8 is expected next.
      next_index = index + 1;
      // One push delivers at most one signal; with none queued, a default Signal is encoded.
      structs::Signal signal;
      if (!signals.empty()) {
        signal = std::move(signals.front());
        signals.pop_front();
      }
      auto body = structs::Encode(signal);
      Answer(
          res,
          {200, body.value_or("null"), {{"Zvk-Agent-Message-Index", std::to_string(*next_index)}}});
      return;
    }
    if (req.method == "GET") {
      // The identifier is one segment of the path as sent.
      static const std::regex kHyokConfig("/api/hyok-encrypted-data-keys/([^/?]*)/hyok-config");
      std::smatch m;
      // Matches the target as sent, because req.path is already decoded and an escaped slash in
      // the identifier would look like a second segment there.
      const std::string raw = req.target.substr(0, req.target.find('?'));
      if (std::regex_match(raw, m, kHyokConfig)) {
        // Decoded only after matching, so "a%2Fb" finds the entry set for "a/b". The false
        // argument leaves "+" as it is.
        auto it = hyok_configs.find(httplib::detail::decode_url(m[1], false));
        if (it != hyok_configs.end()) {
          Answer(res, it->second);
          return;
        }
      }
    }
    Answer(res, {404, ErrorBody("not found"), {}});
  }
};

FakeService::FakeService(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

FakeService::~FakeService() { Stop(); }

Result<std::unique_ptr<FakeService>> FakeService::Start(FakeServiceOptions opts) {
  auto impl = std::make_unique<Impl>();
  impl->opts = std::move(opts);
  // The handlers and the server thread keep this raw pointer. It stays valid when impl moves into
  // the FakeService, as only the ownership moves and not the object.
  Impl* p = impl.get();
  auto route = [p](const httplib::Request& req, httplib::Response& res) { p->Handle(req, res); };
  p->server.Get(".*", route);
  p->server.Post(".*", route);
  p->server.Put(".*", route);
  p->server.Patch(".*", route);
  p->server.Delete(".*", route);
  p->server.set_keep_alive_max_count(100000);
  // Headers and body go out as separate writes: without this, Nagle's algorithm holds the body
  // until the agent's delayed ACK, some 40 ms per answer.
  p->server.set_tcp_nodelay(true);
  // Binding happens before the thread exists, so a failure can be returned with nothing to join,
  // and the port is known when Start returns.
  if (p->opts.Port == 0) {
    p->port = p->server.bind_to_any_port(p->opts.Host);
    if (p->port <= 0) return Fail(fmt::format("cannot listen on {}", p->opts.Host));
  } else {
    if (!p->server.bind_to_port(p->opts.Host, p->opts.Port)) {
      return Fail(fmt::format("cannot listen on {}:{}", p->opts.Host, p->opts.Port));
    }
    p->port = p->opts.Port;
  }
  // Start waits until the server runs. The library's stop() does nothing on a server that is not
  // running yet, so an early Stop would otherwise block in join.
  p->thread = std::thread([p] { p->server.listen_after_bind(); });
  while (!p->server.is_running()) std::this_thread::yield();
  return std::unique_ptr<FakeService>(new FakeService(std::move(impl)));
}

void FakeService::Stop() {
  // After the first join the thread is no longer joinable, so the destructor may follow an
  // explicit Stop.
  if (!impl_->thread.joinable()) return;
  {
    // Requests held by Hang end first: the server waits for its handlers.
    std::lock_guard lock(impl_->mu);
    impl_->stopping = true;
  }
  impl_->cv.notify_all();
  impl_->server.stop();
  impl_->thread.join();
}

int FakeService::Port() const { return impl_->port; }

std::string FakeService::URL() const {
  const std::string& h = impl_->opts.Host;
  const bool v6 = h.find(':') != std::string::npos;
  return fmt::format("http://{}{}{}:{}", v6 ? "[" : "", h, v6 ? "]" : "", impl_->port);
}

void FakeService::QueueJob(const structs::Job& job) {
  // Encoded now, so later changes to the job don't reach the queue. A job that can't be encoded is
  // served as "null".
  auto body = structs::Encode(job);
  std::lock_guard lock(impl_->mu);
  impl_->jobs.push_back({job.Type, false, body.value_or("null")});
}

void FakeService::QueueRawJob(std::string body) {
  std::lock_guard lock(impl_->mu);
  impl_->jobs.push_back({"", true, std::move(body)});
}

void FakeService::QueueSignal(const structs::Signal& signal) {
  std::lock_guard lock(impl_->mu);
  impl_->signals.push_back(signal);
}

void FakeService::SetHyokConfig(std::string id, ScriptedResponse resp) {
  std::lock_guard lock(impl_->mu);
  // Unlike a queued response, this one stays and answers repeated requests; setting the same id
  // again replaces it.
  impl_->hyok_configs[std::move(id)] = std::move(resp);
}

void FakeService::ServeStateVersions(BlobStore* storage, std::string run_token) {
  std::lock_guard lock(impl_->mu);
  impl_->state_storage = storage;
  impl_->state_run_token = std::move(run_token);
}

void FakeService::QueueResponse(std::string method, std::string path, ScriptedResponse resp) {
  std::lock_guard lock(impl_->mu);
  impl_->scripted[{std::move(method), std::move(path)}].push_back(std::move(resp));
}

void FakeService::ServeRoute(std::string method, std::string path,
                             std::function<ScriptedResponse(const RecordedRequest&)> handler) {
  std::lock_guard lock(impl_->mu);
  impl_->routes[{std::move(method), std::move(path)}] = std::move(handler);
}

void FakeService::RejectAgent(int status, std::string error) {
  std::lock_guard lock(impl_->mu);
  // A status of 0 lifts the rejection again.
  impl_->reject_status = status;
  impl_->reject_error = std::move(error);
}

void FakeService::Hang(bool on) {
  {
    std::lock_guard lock(impl_->mu);
    impl_->hanging = on;
  }
  // Wakes the held handlers, which check the flag again and go on once it is off.
  impl_->cv.notify_all();
}

void FakeService::SetRetryAfter(std::string value) {
  std::lock_guard lock(impl_->mu);
  impl_->opts.RetryAfter = std::move(value);
}

// Looks in the target, the body and the header values, but not in header names. Nothing is decoded
// first, so text that is escaped in the target is not found there. An empty text matches all
// requests.
std::vector<std::string> RequestsHolding(const std::vector<RecordedRequest>& requests,
                                         std::string_view text) {
  std::vector<std::string> out;
  for (const RecordedRequest& r : requests) {
    bool holds = r.Target.find(text) != std::string::npos || r.Body.find(text) != std::string::npos;
    for (const auto& [name, value] : r.Headers)
      holds = holds || value.find(text) != std::string::npos;
    if (holds) out.push_back(r.Method + " " + r.Target);
  }
  return out;
}

std::vector<RecordedRequest> FakeService::Requests() const {
  std::lock_guard lock(impl_->mu);
  return impl_->requests;
}

std::vector<RecordedRequest> FakeService::Requests(std::string_view method,
                                                   std::string_view path) const {
  std::vector<RecordedRequest> out;
  std::lock_guard lock(impl_->mu);
  for (const auto& r : impl_->requests) {
    if (r.Method == method && r.Path == path) out.push_back(r);
  }
  return out;
}

std::vector<structs::Status> FakeService::Statuses() const {
  std::vector<structs::Status> out;
  // Requests takes the mutex itself, so it must not be held here. Bodies that don't decode are
  // left out, and the result can be shorter than the number of pushes.
  for (const auto& r : Requests("PUT", "/api/agent/status")) {
    if (auto s = structs::DecodeStatus(r.Body)) out.push_back(std::move(*s));
  }
  return out;
}

int FakeService::MessageIndexMismatches() const {
  std::lock_guard lock(impl_->mu);
  return impl_->index_mismatches;
}

size_t FakeService::PendingJobs() const {
  std::lock_guard lock(impl_->mu);
  return impl_->jobs.size();
}

// The predicate runs with the mutex held, at once and after wake-ups, on the full list of
// requests. It must not call Requests, Statuses or other locking methods, or it would deadlock.
// After a timeout the result is what the predicate gives at that moment.
bool FakeService::WaitFor(const std::function<bool(const std::vector<RecordedRequest>&)>& pred,
                          std::chrono::milliseconds timeout) const {
  std::unique_lock lock(impl_->mu);
  return impl_->cv.wait_for(lock, timeout, [&] { return pred(impl_->requests); });
}

}  // namespace zvk::fakes

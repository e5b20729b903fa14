// A stand-in for the hosted service on loopback: it speaks the agent's service API (register,
// jobs, status), records every request, and hands out the jobs and signals a test scripts.
//
//   auto svc = fakes::FakeService::Start({.Token = "t"});
//   (*svc)->QueueJob(job);
//   ... run the agent against (*svc)->URL() ...
//   (*svc)->WaitFor([](const auto& reqs) { return reqs.size() >= 3; }, 5s);
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/structs/structs.h"
#include "lib/base/error.h"

namespace zvk::fakes {

class BlobStore;

// One request as the fake received it.
struct RecordedRequest {
  std::string Method;
  std::string Path;
  std::vector<std::pair<std::string, std::string>> Headers;
  std::string Body;
  std::chrono::system_clock::time_point Time;
  // The query string as sent, without "?"; empty when there was none.
  std::string Query;
  // The request target as sent: path still percent-encoded, with the query.
  std::string Target;

  // The first value of a header (names compared without regard to case); "" when absent.
  std::string Header(std::string_view name) const;
  bool HasHeader(std::string_view name) const;
};

// "<method> <target>" of each request whose target, header values or body hold `text`: the check
// that something (a path of the agent's machine) never left it. Empty when none does.
std::vector<std::string> RequestsHolding(const std::vector<RecordedRequest>& requests,
                                         std::string_view text);

// An answer given instead of the fake's own.
struct ScriptedResponse {
  int Status = 200;
  std::string Body = {};
  std::vector<std::pair<std::string, std::string>> Headers = {};
  // Above zero: the body is sent one byte at a time, this long apart, as a stalling peer would.
  std::chrono::milliseconds TrickleEvery{0};
  // How many bytes each of those steps sends.
  size_t TrickleBytes = 1;
  // Above zero: instead of Body, this many bytes of "x" with their Content-Length, made as they
  // are sent (a large body without a copy in memory).
  size_t FillerBytes = 0;
};

struct FakeServiceOptions {
  // The agent token the fake accepts ("Authorization: Bearer <Token>"); empty accepts any.
  std::string Token = {};
  // The registration receipt it hands out.
  std::string AgentID = "agent-fake";
  std::string PoolID = "pool-fake";
  std::string BrokerAddress = {};
  // Retry-After on answers without a job; empty: none.
  std::string RetryAfter = {};
  // Where to listen; port 0 lets the kernel choose.
  std::string Host = "127.0.0.1";
  int Port = 0;
  // Called for every request after it is recorded (from the server's threads).
  std::function<void(const RecordedRequest&)> OnRequest = nullptr;
};

class FakeService {
 public:
  // Binds and starts serving; fails when the address cannot be bound.
  [[nodiscard]] static Result<std::unique_ptr<FakeService>> Start(FakeServiceOptions opts = {});
  ~FakeService();
  FakeService(const FakeService&) = delete;
  FakeService& operator=(const FakeService&) = delete;

  int Port() const;
  // "http://<host>:<port>".
  std::string URL() const;

  // Jobs handed out in order, each to the first fetch whose Zvk-Agent-Accept names its type (a
  // fetch without that header takes any).
  void QueueJob(const structs::Job& job);
  // A job body given as raw text, handed to the next fetch whatever it accepts.
  void QueueRawJob(std::string body);
  // Answers to status pushes, one per push that the fake answers itself (200); pushes with no
  // queued answer get an empty one.
  void QueueSignal(const structs::Signal& signal);
  // The next request with this method and path gets `resp` instead of the fake's own answer.
  void QueueResponse(std::string method, std::string path, ScriptedResponse resp);
  // Every request with this method and path that has no queued answer is answered by `handler`
  // (called from the server's threads, without the fake's lock).
  void ServeRoute(std::string method, std::string path,
                  std::function<ScriptedResponse(const RecordedRequest&)> handler);
  // Answers GET "/api/hyok-encrypted-data-keys/<id>/hyok-config" for this key identifier, matched
  // against the percent-decoded path segment; unknown identifiers get 404. A later call for the
  // same identifier replaces the answer.
  void SetHyokConfig(std::string id, ScriptedResponse resp);
  // Serves the state versions of the CLI's remote backend for any workspace, to requests with
  // "Authorization: Bearer <run_token>" only: POST "/api/v2/workspaces/<ws>/state-versions"
  // creates "sv-1", "sv-2", ... (201) and GET ".../current-state-version" answers the latest of
  // the workspace (404 before the first). Their storage URLs point into `storage` under
  // "/state-versions/<id>/" ("state", "json-state", "sanitized-state"); the service's storage
  // gzips its downloads, so `storage` should too. Inline "state" and "json-state" attributes
  // (Base64) are stored there by the fake itself; a "hyok-encrypted-data-key" relationship of
  // the creation is kept and shown on the version. `storage` must outlive the fake's serving.
  void ServeStateVersions(BlobStore* storage, std::string run_token);
  // Every later request is answered `status` with {"error": error}; 0 ends that.
  void RejectAgent(int status, std::string error = "");
  // While on, every later request is recorded and then left without an answer (as a service
  // that hangs) until Hang(false) or Stop.
  void Hang(bool on);
  void SetRetryAfter(std::string value);

  // Every request so far, in order of arrival.
  std::vector<RecordedRequest> Requests() const;
  // Those with this method and path.
  std::vector<RecordedRequest> Requests(std::string_view method, std::string_view path) const;
  // The decoded bodies of every status push so far.
  std::vector<structs::Status> Statuses() const;
  // Status pushes whose Zvk-Agent-Message-Index was not the one the fake's last answer gave.
  int MessageIndexMismatches() const;
  // Jobs still queued.
  size_t PendingJobs() const;

  // Waits until `pred` holds for the requests so far; false when `timeout` passes first.
  bool WaitFor(const std::function<bool(const std::vector<RecordedRequest>&)>& pred,
               std::chrono::milliseconds timeout) const;

  // Stops serving; the destructor does so too.
  void Stop();

 private:
  struct Impl;
  explicit FakeService(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace zvk::fakes

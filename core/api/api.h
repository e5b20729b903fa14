// The core's three requests to the hosted service: registration at start, job fetches while
// polling, and status pushes with the message index that pairs each push with the service's
// answer. Every request goes through the retrying HTTP client; what an answer means for the core
// (a stored fatal error, an interrupt, a signal for the running job) is handed to the core
// through Hooks.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "core/structs/structs.h"
#include "internal/config/config.h"
#include "internal/telemetry/logger/logger.h"
#include "lib/base/context.h"
#include "lib/base/error.h"
#include "lib/mvlog/logger.h"
#include "lib/retryhttp/client.h"

namespace zvk::api {

// What the requests need from the core that owns them. Absent hooks do nothing.
struct Hooks {
  // Stores the core's fatal error, replacing an earlier one.
  std::function<void(const Error&)> SetError;
  // Stops polling for jobs.
  std::function<void()> Interrupt;
  // Stops the running job at once.
  std::function<void()> ForceCancel;
  // Routes the answer to a status push (called while the push still holds the message index).
  std::function<void(const structs::Signal&)> HandleSignal;
  // The delay the service asked for before the next job fetch.
  std::function<void(std::chrono::nanoseconds)> SetRetryAfter;
  // Starts the timer `name` ("register", "fetch_job", "update_status"); the returned function
  // records the time elapsed and is called once when the request returns.
  std::function<std::function<void()>(std::string_view name)> StartTimer;
};

// Largest response body read from the service.
inline constexpr size_t kMaxBodySize = 64 << 20;
// Longest wait before the next job fetch that a Retry-After may ask for; longer ones are cut.
inline constexpr std::chrono::nanoseconds kMaxRetryAfter = std::chrono::hours(1);

class Service {
 public:
  // `cfg` must have passed Eval and outlive the service. `ctx` bounds every request (it has no
  // deadline of its own); `logger` is the core's logger, used as it is at each line.
  Service(const config::Config& cfg, std::shared_ptr<retryhttp::Client> client,
          logger::LoggerPtr logger, Hooks hooks, Context ctx = Background());

  Service(const Service&) = delete;
  Service& operator=(const Service&) = delete;

  // The agent identifier from the registration receipt; sent on every request once set.
  void SetAgentID(std::string id);
  std::string AgentID() const;

  // A request to the service: the address with its path replaced by `path`, and the agent's
  // headers. The token goes only to https addresses, or over http to a loopback host (logged
  // once as a warning); any other address is refused.
  [[nodiscard]] Result<retryhttp::Request> NewRequest(std::string_view method,
                                                      std::string_view path,
                                                      std::optional<std::string> body);

  // POST /api/agent/register. 200 gives the receipt; any other answer an APIError. A 200 whose
  // body cannot be read or decoded (larger than the bound, cut short) is a failed attempt, retried
  // as the client's policy says.
  [[nodiscard]] Result<structs::RegistrationReceipt> Register(const structs::Registration& reg);
  // The same, cut short (an error) once `ctx` is done: a stop during registration ends it.
  [[nodiscard]] Result<structs::RegistrationReceipt> Register(const structs::Registration& reg,
                                                              const Context& ctx);

  // GET /api/agent/jobs. A job, or nothing when none is ready (204, with an optional Retry-After
  // handed to SetRetryAfter) or when the service no longer accepts the agent (401, 403, 410 or
  // 426: the APIError is stored with SetError and polling interrupted).
  [[nodiscard]] Result<std::optional<structs::Job>> FetchJob();
  // The same, cut short (an error) once `ctx` is done: the poller's fetch ends with the interrupt.
  [[nodiscard]] Result<std::optional<structs::Job>> FetchJob(const Context& ctx);

  // PUT /api/agent/status with the message index. Any 2xx answers the push. 200: the answer goes
  // to HandleSignal and the next index is taken from the answer's header (a body that cannot be
  // read or decoded is logged and the push still counts as answered); other 2xx: nothing. Any
  // other answer is an APIError with its status code; 401, 403 or 410: the APIError is stored,
  // polling interrupted, the running job force-cancelled and the error returned.
  [[nodiscard]] Result<void> PushStatus(const structs::Status& status);
  // The same, given up (an error) once `ctx` is done: shutdown bounds its last pushes so.
  [[nodiscard]] Result<void> PushStatus(const structs::Status& status, const Context& ctx);
  // The same; once `retry_stop` is done, a wait before the next attempt (a Retry-After, a
  // back-off) ends at once and the push gives up, while an attempt on the wire goes on to its
  // answer: the message index stays paired with what the service took.
  [[nodiscard]] Result<void> PushStatus(const structs::Status& status, const Context& ctx,
                                        const Context& retry_stop);

  // The index the next status push carries.
  int64_t MessageIndex() const;

 private:
  Result<retryhttp::Request> NewRequestIn(const Context& ctx, std::string_view method,
                                          std::string_view path, std::optional<std::string> body);
  Error APIErrorOf(retryhttp::HttpResponse& resp, const retryhttp::Request& req) const;

  const config::Config& cfg_;
  std::shared_ptr<retryhttp::Client> client_;
  logger::LoggerPtr logger_;
  Hooks hooks_;
  Context ctx_;

  mutable std::mutex agent_id_mu_;
  std::string agent_id_;

  // Held across a whole status push, its retries and the handling of its answer.
  mutable std::mutex message_index_mu_;
  int64_t message_index_ = 0;

  std::once_flag plain_http_warning_;
};

// Parses a decimal integer: an optional sign and digits.
[[nodiscard]] Result<int64_t> ParseInt(std::string_view s);

// True for "localhost" and the loopback addresses (127.0.0.0/8 and ::1).
bool IsLoopbackHost(std::string_view hostname);

}  // namespace zvk::api

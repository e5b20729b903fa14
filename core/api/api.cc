#include "core/api/api.h"

#include <arpa/inet.h>
#include <fmt/format.h>
#include <sys/mman.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <limits>

#include "internal/errors/errors.h"
#include "lib/base/gofmt.h"
#include "lib/retryhttp/io.h"
#include "lib/url/url.h"
#include "version/version.h"

namespace zvk::api {
namespace {

// Records a timer when the request returns.
class TimerGuard {
 public:
  TimerGuard(const Hooks& hooks, std::string_view name) {
    if (hooks.StartTimer) record_ = hooks.StartTimer(name);
  }
  ~TimerGuard() {
    if (record_) record_();
  }
  TimerGuard(const TimerGuard&) = delete;
  TimerGuard& operator=(const TimerGuard&) = delete;

 private:
  std::function<void()> record_;
};

Result<std::string> ReadBodyStart(retryhttp::HttpResponse& resp, size_t limit, size_t start,
                                  bool* over, size_t spare = 0);

// Reads at most `limit` bytes of a body; a longer body is an error.
Result<std::string> ReadBody(retryhttp::HttpResponse& resp, size_t limit) {
  // A declared length beyond the limit is refused before a byte is read.
  bool over = false;
  auto body = ReadBodyStart(resp, limit, 0, &over);
  if (!body || !over) return body;
  if (resp.ContentLength > 0 && static_cast<uint64_t>(resp.ContentLength) > limit) {
    return Fail(fmt::format("response body of {} bytes is larger than {} bytes", resp.ContentLength,
                            limit));
  }
  return Fail(fmt::format("response body larger than {} bytes", limit));
}

// Asks the system to back the whole 2 MiB pages within a large buffer with huge pages where it
// offers them on request: the bytes are then written behind one page fault per 2 MiB rather than
// one per 4 KiB, which made most of the time a large job body took to arrive. Memory is still
// taken only as the buffer fills. A smaller buffer, or a system without them, is left as it is.
void BackWithHugePages(char* data, size_t size) {
  constexpr uintptr_t kHuge = 2 << 20;
  if (size < 4 * kHuge) return;
  const uintptr_t from = (reinterpret_cast<uintptr_t>(data) + kHuge - 1) & ~(kHuge - 1);
  const uintptr_t to = (reinterpret_cast<uintptr_t>(data) + size) & ~(kHuge - 1);
  if (from < to) (void)madvise(reinterpret_cast<void*>(from), to - from, MADV_HUGEPAGE);
}

// A body up to `limit` bytes; for a larger one (declared or sent), its first `start` bytes with
// `*over` set (what follows is not read). A declared length sizes the buffer once, with `spare`
// bytes more for a reader that looks past the text's end: growing it by doubling, or once more
// for the reader, would copy the whole body and hold it twice, and a job body may be tens of
// megabytes. The bytes are read straight into the buffer.
Result<std::string> ReadBodyStart(retryhttp::HttpResponse& resp, size_t limit, size_t start,
                                  bool* over, size_t spare) {
  *over = resp.ContentLength > 0 && static_cast<uint64_t>(resp.ContentLength) > limit;
  if (*over) limit = start;
  std::string out;
  if (!resp.Body || (*over && limit == 0)) return out;
  if (resp.ContentLength > 0) {
    out.reserve(std::min<size_t>(static_cast<size_t>(resp.ContentLength), limit) + spare);
    BackWithHugePages(out.data(), out.capacity());
  }
  for (;;) {
    // A full buffer grows by doubling: only a body longer than declared, or of no declared
    // length, fills it.
    if (out.size() == out.capacity()) out.reserve(std::max<size_t>(2 * out.capacity(), 32 << 10));
    const size_t old = out.size();
    const size_t cap = out.capacity();
    Result<size_t> n = size_t{0};
    out.resize_and_overwrite(cap, [&](char* p, size_t) {
      // One byte past the limit tells a longer body.
      n = resp.Body->Read(std::span<char>(p + old, std::min(cap - old, limit + 1 - old)));
      return old + (n ? *n : 0);
    });
    if (!n) return Fail(n.error());
    if (*n == 0) return out;
    if (out.size() > limit) {
      out.resize(limit);
      if (!*over) out.resize(std::min(out.size(), start));
      *over = true;
      return out;
    }
  }
}

std::string AgentVersion() { return agentversion::Version().String(); }

// The request's URL as errors show it: without user information.
std::string ShownURL(const retryhttp::Request& req) {
  url::URL u = req.http().URL;
  u.User.reset();
  return u.String();
}

}  // namespace

Result<int64_t> ParseInt(std::string_view s) {
  std::string_view digits = s;
  bool negative = false;
  if (!digits.empty() && (digits[0] == '+' || digits[0] == '-')) {
    negative = digits[0] == '-';
    digits.remove_prefix(1);
  }
  if (digits.empty()) return Fail(fmt::format("parsing {}: invalid syntax", Quote(s)));
  uint64_t v = 0;
  const uint64_t limit = negative ? uint64_t(std::numeric_limits<int64_t>::max()) + 1
                                  : uint64_t(std::numeric_limits<int64_t>::max());
  for (char c : digits) {
    if (c < '0' || c > '9') return Fail(fmt::format("parsing {}: invalid syntax", Quote(s)));
    const uint64_t d = uint64_t(c - '0');
    if (v > (limit - d) / 10) return Fail(fmt::format("parsing {}: value out of range", Quote(s)));
    v = v * 10 + d;
  }
  if (negative) return v == limit ? std::numeric_limits<int64_t>::min() : -int64_t(v);
  return int64_t(v);
}

bool IsLoopbackHost(std::string_view hostname) {
  if (hostname == "localhost") return true;
  const std::string h(hostname);
  in_addr v4{};
  if (inet_pton(AF_INET, h.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
  in6_addr v6{};
  if (inet_pton(AF_INET6, h.c_str(), &v6) == 1) return IN6_IS_ADDR_LOOPBACK(&v6);
  return false;
}

Service::Service(const config::Config& cfg, std::shared_ptr<retryhttp::Client> client,
                 logger::LoggerPtr logger, Hooks hooks, Context ctx)
    : cfg_(cfg),
      client_(std::move(client)),
      logger_(std::move(logger)),
      hooks_(std::move(hooks)),
      ctx_(std::move(ctx)) {}

void Service::SetAgentID(std::string id) {
  std::lock_guard lock(agent_id_mu_);
  agent_id_ = std::move(id);
}

std::string Service::AgentID() const {
  std::lock_guard lock(agent_id_mu_);
  return agent_id_;
}

int64_t Service::MessageIndex() const {
  std::lock_guard lock(message_index_mu_);
  return message_index_;
}

Result<retryhttp::Request> Service::NewRequest(std::string_view method, std::string_view path,
                                               std::optional<std::string> body) {
  return NewRequestIn(ctx_, method, path, std::move(body));
}

Result<retryhttp::Request> Service::NewRequestIn(const Context& ctx, std::string_view method,
                                                 std::string_view path,
                                                 std::optional<std::string> body) {
  auto u = url::Parse(cfg_.Address);
  if (!u) return Fail(Errorf("failed parsing address: {}", u.error()));
  u->Path = std::string(path);
  u->RawPath.clear();

  // The agent token travels only over TLS, except to this very machine.
  if (u->Scheme != "https") {
    if (u->Scheme != "http" || !IsLoopbackHost(u->Hostname())) {
      return Fail(fmt::format(
          "refusing to send the agent token to {}: the address must use https (http only for a "
          "loopback host)",
          Quote(url::StripForLog(*u))));
    }
    std::call_once(plain_http_warning_, [&] {
      if (logger_) {
        logger_->Warn("Sending the agent token over plain http to a loopback address", "address",
                      url::StripForLog(*u));
      }
    });
  }

  retryhttp::Body b;
  if (body) b = retryhttp::Body(std::move(*body));
  auto req = retryhttp::NewRequestWithContext(ctx, method, u->String(), std::move(b));
  if (!req) return Fail(req.error());

  retryhttp::Header& h = req->http().Header;
  const std::string version = AgentVersion();
  h.Set("User-Agent", "zvk-agent/" + version);
  h.Set("Authorization", "Bearer " + cfg_.Token);
  h.Set("Zvk-Agent-Version", version);
  if (std::string id = AgentID(); !id.empty()) h.Set("Zvk-Agent-Id", std::move(id));
  if (method == "PUT" || method == "PATCH" || method == "POST") {
    h.Set("Content-Type", "application/json");
  }
  return req;
}

Error Service::APIErrorOf(retryhttp::HttpResponse& resp, const retryhttp::Request& req) const {
  // The detail is optional: a body that cannot be read leaves it empty.
  std::string body = ReadBody(resp, 64 << 10).value_or("");
  return errors::NewAPIError(req.http().Method, ShownURL(req), resp.Status, body);
}

Result<structs::RegistrationReceipt> Service::Register(const structs::Registration& reg) {
  return Register(reg, ctx_);
}

Result<structs::RegistrationReceipt> Service::Register(const structs::Registration& reg,
                                                       const Context& ctx) {
  TimerGuard timer(hooks_, "register");
  auto payload = structs::Encode(reg);
  if (!payload) return Fail(Errorf("failed encoding registration: {}", payload.error()));
  auto req = NewRequestIn(ctx, "POST", "/api/agent/register", std::move(*payload));
  if (!req) return Fail(Errorf("failed creating registration request: {}", req.error()));
  // Registration goes through the retrying client with its whole policy, timed-out answers
  // included: an agent that gave up after one silent answer would only be restarted to try again.
  req->SetResendAfterHeadTimeout(true);
  // The receipt is read and decoded as part of the attempt: an answer that cannot be read (a
  // declared body beyond the bound, a body cut short or stalled) fails the attempt, and the
  // client tries again as for any other failed attempt.
  std::optional<structs::RegistrationReceipt> receipt;
  req->SetResponseHandler([&receipt](retryhttp::HttpResponse& r) -> Result<void> {
    if (r.StatusCode != 200) return {};
    auto body = ReadBody(r, kMaxBodySize);
    if (!body) return Fail(Errorf("failed decoding registration response: {}", body.error()));
    auto decoded = structs::DecodeRegistrationReceipt(*body);
    if (!decoded) {
      return Fail(Errorf("failed decoding registration response: {}", decoded.error()));
    }
    receipt = std::move(*decoded);
    return {};
  });
  auto resp = client_->Do(*req);
  if (!resp) return Fail(resp.error());
  retryhttp::HttpResponse& r = **resp;
  if (r.StatusCode != 200) return Fail(APIErrorOf(r, *req));
  if (!receipt) return Fail("failed decoding registration response: no receipt");
  return *receipt;
}

Result<std::optional<structs::Job>> Service::FetchJob() { return FetchJob(ctx_); }

Result<std::optional<structs::Job>> Service::FetchJob(const Context& ctx) {
  TimerGuard timer(hooks_, "fetch_job");
  auto req = NewRequestIn(ctx, "GET", "/api/agent/jobs", std::nullopt);
  if (!req) return Fail(Errorf("failed creating job fetch request: {}", req.error()));
  req->http().Header.Set("Zvk-Agent-Accept", cfg_.Accept);
  auto resp = client_->Do(*req);
  if (!resp) return Fail(Errorf("failed fetching jobs: {}", resp.error()));
  retryhttp::HttpResponse& r = **resp;

  switch (r.StatusCode) {
    case 200: {
      // A body over the cap still names its job: it is reported errored with the identifiers
      // read from its start rather than dropped without a word.
      bool over_cap = false;
      auto body = ReadBodyStart(r, kMaxBodySize, structs::kJobStartBytes, &over_cap,
                                structs::kJobBodySpare);
      if (!body) return Fail(Errorf("failed decoding job: {}", body.error()));
      if (over_cap) {
        const std::string cause =
            fmt::format("the job body is larger than the agent's cap of {} bytes", kMaxBodySize);
        auto named = structs::DecodeJobStart(*body, cause);
        if (!named) return Fail(Errorf("failed decoding job: {}", Error(cause)));
        return std::optional<structs::Job>(std::move(*named));
      }
      auto job = structs::DecodeOwnedJob(std::move(*body));
      if (!job) return Fail(Errorf("failed decoding job: {}", job.error()));
      return std::optional<structs::Job>(std::move(*job));
    }
    case 204: {
      const std::string retry_after = r.Header.Get("Retry-After");
      if (!retry_after.empty()) {
        auto secs = ParseInt(retry_after);
        if (!secs) {
          if (logger_) logger_->Error("Invalid Retry-After header received", "error", secs.error());
        } else {
          // A longer wait would leave the agent deaf to its service: it is cut to the cap. A
          // negative delay means "at once", whatever its size.
          const int64_t cap =
              std::chrono::duration_cast<std::chrono::seconds>(kMaxRetryAfter).count();
          int64_t s = std::max<int64_t>(*secs, -cap);
          if (s > cap) {
            if (logger_) {
              logger_->Warn(
                  "Server specified delay for next job fetch exceeds the cap; waiting the cap",
                  "requested", retry_after, "cap", kMaxRetryAfter);
            }
            s = cap;
          }
          const std::chrono::nanoseconds delay = std::chrono::seconds(s);
          if (logger_) logger_->Debug("Server specified delay for next job fetch", "delay", delay);
          if (hooks_.SetRetryAfter) hooks_.SetRetryAfter(delay);
        }
      }
      return std::optional<structs::Job>();
    }
    case 401:
    case 403:
    case 410:
    case 426: {
      Error err = APIErrorOf(r, *req);
      if (hooks_.SetError) hooks_.SetError(err);
      if (hooks_.Interrupt) hooks_.Interrupt();
      return std::optional<structs::Job>();
    }
    default:
      return Fail(APIErrorOf(r, *req));
  }
}

Result<void> Service::PushStatus(const structs::Status& status) { return PushStatus(status, ctx_); }

Result<void> Service::PushStatus(const structs::Status& status, const Context& ctx) {
  return PushStatus(status, ctx, Background());
}

Result<void> Service::PushStatus(const structs::Status& status, const Context& ctx,
                                 const Context& retry_stop) {
  TimerGuard timer(hooks_, "update_status");
  auto payload = structs::Encode(status);
  if (!payload) return Fail(Errorf("failed encoding status update: {}", payload.error()));
  auto req = NewRequestIn(ctx, "PUT", "/api/agent/status", std::move(*payload));
  if (!req) return Fail(Errorf("failed creating status update request: {}", req.error()));
  req->SetRetryStop(retry_stop);

  std::lock_guard lock(message_index_mu_);
  req->http().Header.Set("Zvk-Agent-Message-Index", std::to_string(message_index_));
  auto resp = client_->Do(*req);
  if (!resp) return Fail(Errorf("failed pushing status update: {}", resp.error()));
  retryhttp::HttpResponse& r = **resp;

  // Any 2xx answers the push: the service has taken the status, whatever its body says. A 200's
  // body carries the signals and the next message index; one that cannot be read or decoded
  // loses those, not the push.
  if (r.StatusCode == 200) {
    auto body = ReadBody(r, kMaxBodySize);
    Result<structs::Signal> signal =
        body ? structs::DecodeSignal(*body) : Result<structs::Signal>(Fail(body.error()));
    if (!signal) {
      if (logger_) {
        logger_->Warn("The service took the status update; its answer could not be read",
                      "error",
                      Errorf("PUT {}: failed decoding response body: {}", ShownURL(*req),
                             signal.error()));
      }
    } else if (hooks_.HandleSignal) {
      hooks_.HandleSignal(*signal);
    }
    auto next = ParseInt(r.Header.Get("Zvk-Agent-Message-Index"));
    if (!next) {
      if (logger_) logger_->Error("Failed parsing message index", "error", next.error());
    } else {
      message_index_ = *next;
    }
    return {};
  }
  if (r.StatusCode >= 200 && r.StatusCode < 300) return {};
  switch (r.StatusCode) {
    case 401:
    case 403:
    case 410: {
      Error err = APIErrorOf(r, *req);
      if (hooks_.SetError) hooks_.SetError(err);
      if (hooks_.Interrupt) hooks_.Interrupt();
      if (hooks_.ForceCancel) hooks_.ForceCancel();
      return Fail(err);
    }
    default:
      return Fail(APIErrorOf(r, *req));
  }
}

}  // namespace zvk::api

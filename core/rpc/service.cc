// The agent service: authorization challenge, status events and request forwarding.
#include "core/rpc/service.h"

#include <fmt/format.h>
#include <zlib.h>

#include <chrono>
#include <thread>

#include "core/rpc/hyok/hyok.h"
#include "google/rpc/error_details.pb.h"
#include "google/rpc/status.pb.h"
#include "internal/telemetry/logger/logger.h"
#include "lib/base/gofmt.h"
#include "lib/url/url.h"
#include "version/version.h"

namespace zvk::rpc {
namespace {

using agent::v1::ForwardRequest;
using agent::v1::ForwardResponse;

// An error that is a gRPC status of its own.
struct StatusError {
  grpc::Status status;
};

// The message is copied out before the status is moved from. ToStatus later finds the StatusError
// inside the error and returns its status with code and details intact.
Error MakeStatusError(grpc::Status status) {
  std::string msg = status.error_message();
  return Error::Typed(StatusError{std::move(status)}, std::move(msg));
}

const std::shared_ptr<logger::Redactor>& forwardingRedactor() {
  static const auto r = logger::MakeRedactor({forwardingUrlRedactor});
  return r;
}

// The text of a URL that could not be parsed, as errors and logs may show it.
std::string RedactedText(std::string_view raw) {
  // StripForLog runs first because forwardingUrlRedactor hands back text it cannot parse
  // unchanged.
  return mvlog::Text(forwardingUrlRedactor(mvlog::Value(url::StripForLog(raw))));
}

// The size error: RESOURCE_EXHAUSTED with an ErrorInfo detail; `length` -1 when unknown.
Error exhaustedErr(const telemetry::Telemetry& t, int64_t length) {
  constexpr std::string_view kMessage = "response size is too large";
  google::rpc::ErrorInfo info;
  info.set_reason(fmt::format("The response size must be less than {} bytes", kMaxForwardedBody));
  if (length >= 0) (*info.mutable_metadata())["bytes"] = std::to_string(length);
  // gRPC carries rich error details as a serialized google.rpc.Status, which is why the code and
  // message are repeated inside it.
  google::rpc::Status st;
  st.set_code(grpc::StatusCode::RESOURCE_EXHAUSTED);
  st.set_message(std::string(kMessage));
  std::string details;
  // If encoding fails, the caller still gets RESOURCE_EXHAUSTED with the same message, only
  // without the details.
  if (!st.add_details()->PackFrom(info) || !st.SerializeToString(&details)) {
    t.LogError("failed to add exhausted error details", "error", "cannot encode error details");
    return MakeStatusError(
        grpc::Status(grpc::StatusCode::RESOURCE_EXHAUSTED, std::string(kMessage)));
  }
  t.LogDebug("Response length is not valid", "content_length", length, "max_length",
             kMaxForwardedBody);
  return MakeStatusError(
      grpc::Status(grpc::StatusCode::RESOURCE_EXHAUSTED, std::string(kMessage), details));
}

// Whether a header name or value can travel as given: no CR, LF or NUL.
bool SafeHeaderText(std::string_view s) {
  // The length 3 is given explicitly because a view built from the bare literal would end at its
  // NUL and leave that character unchecked.
  return s.find_first_of(std::string_view("\r\n\0", 3)) == std::string_view::npos;
}

// Builds the outgoing request and refuses it before anything is sent if the URL, scheme, host or a
// header is unfit. Failures share one prefix, and forward adds its own in front of that.
Result<std::shared_ptr<retryhttp::HttpRequest>> toHttpRequest(const Context& ctx,
                                                              const agent::v1::HttpRequest& in) {
  auto fail = [](const Error& cause) {
    return Fail(Errorf("error initializing http request: {}", cause));
  };
  auto req = retryhttp::NewHttpRequest(ctx, in.method(), in.url());
  if (!req) {
    // Only the cause's text is used, next to a redacted URL, so that the parser's full message,
    // which may quote the raw URL, stays out of the error.
    const Error* cause = req.error().Cause();
    return fail(Error(fmt::format("parse {}: {}", Quote(RedactedText(in.url())),
                                  cause != nullptr ? cause->Message() : "invalid URL")));
  }
  const url::URL& u = (*req)->URL;
  // Forwarded requests go to web servers only.
  if (u.Scheme != "http" && u.Scheme != "https") {
    return fail(Error(fmt::format("unsupported protocol scheme {}", Quote(u.Scheme))));
  }
  if (u.Host.empty()) return fail(Error("no host in request URL"));
  for (const auto& [name, values] : in.header().headers()) {
    // Checked before use, since a line break inside a name or value could end the header early and
    // start another one.
    if (!SafeHeaderText(name)) {
      return fail(Error(fmt::format("invalid header field name {}", Quote(name))));
    }
    const std::string key = retryhttp::CanonicalHeaderKey(name);
    for (const std::string& v : values.values()) {
      if (!SafeHeaderText(v)) {
        return fail(Error(fmt::format("invalid header field value for {}", Quote(key))));
      }
      (*req)->Header.Add(key, v);
    }
  }
  // Presence decides, not length: a body that is present but empty still gets a reader.
  if (in.has_body()) (*req)->Body = std::make_shared<retryhttp::BytesReader>(in.body());
  return *req;
}

// Reads a gzip stream's decoded bytes from a reader.
class GunzipReader final : public retryhttp::Reader {
 public:
  // Keeps only a reference, so the source must outlive this reader. In toForwardResponse the
  // source is the response body, which is closed after the reader is destroyed.
  explicit GunzipReader(retryhttp::Reader& src) : src_(src) {}
  ~GunzipReader() override {
    // inflateEnd may run only on a stream that inflateInit2 has set up, which init_ records.
    if (init_) inflateEnd(&zs_);
  }
  GunzipReader(const GunzipReader&) = delete;
  GunzipReader& operator=(const GunzipReader&) = delete;

  // Returns the number of decoded bytes, with 0 kept for the end of the stream or an empty buffer.
  // A source that ends before the gzip trailer is an error, so a truncated reply is not taken for
  // a complete one.
  Result<size_t> Read(std::span<char> buf) override {
    if (!init_) {
      // Adding 16 to the window bits makes zlib expect a gzip header and trailer. Starting on the
      // first read, not in the constructor, lets a failure be returned as a Result.
      if (inflateInit2(&zs_, 16 + MAX_WBITS) != Z_OK) return Fail("gzip: cannot start inflater");
      init_ = true;
    }
    // An empty buffer must stop here: with no output space inflate makes no progress, and the loop
    // below would not end.
    if (done_ || buf.empty()) return size_t{0};
    zs_.next_out = reinterpret_cast<Bytef*>(buf.data());
    zs_.avail_out = static_cast<uInt>(std::min<size_t>(buf.size(), 1 << 30));
    for (;;) {
      // Input is refilled only once used up. Compressed bytes left over from one call stay in in_
      // and are decoded by the next, so in_ has to live as long as the stream.
      if (zs_.avail_in == 0) {
        auto n = src_.Read(in_);
        if (!n) return Fail(n.error());
        if (*n == 0) return Fail(Error("gzip: unexpected EOF"));
        zs_.next_in = reinterpret_cast<Bytef*>(in_.data());
        zs_.avail_in = static_cast<uInt>(*n);
      }
      const int rc = inflate(&zs_, Z_NO_FLUSH);
      const size_t produced = buf.size() - zs_.avail_out;
      if (rc == Z_STREAM_END) {
        done_ = true;
        return produced;
      }
      // Z_BUF_ERROR only means that no progress was possible with the present input, so the loop
      // goes on to fetch more.
      if (rc != Z_OK && rc != Z_BUF_ERROR) {
        return Fail(Error(fmt::format("gzip: {}", zs_.msg != nullptr ? zs_.msg : "invalid data")));
      }
      // Input may be consumed without output, for example while the gzip header is read. Returning
      // 0 then would look like the end of the body, so the loop continues.
      if (produced > 0) return produced;
    }
  }

 private:
  retryhttp::Reader& src_;
  z_stream zs_{};
  bool init_ = false;
  bool done_ = false;
  std::array<char, 32 * 1024> in_{};
};

// Copies the reply into the message under a size limit that is tested twice: on the declared
// length before reading, then on the bytes read, since a length may be absent or belong to the
// compressed form.
Result<void> toForwardResponse(const telemetry::Telemetry& t, retryhttp::HttpResponse& r,
                               bool decode_gzip, agent::v1::HttpResponse& out) {
  // Closes the body on each way out, including the early size and read errors.
  struct Closer {
    retryhttp::HttpResponse& r;
    ~Closer() {
      if (r.Body) (void)r.Body->Close();
    }
  } closer{r};
  // Decoding applies only if forward itself asked for gzip. A caller that sent its own
  // Accept-Encoding gets the encoded bytes and the headers untouched.
  const bool gzipped = decode_gzip && r.Body && r.Header.Get("Content-Encoding") == "gzip";
  int64_t declared = r.ContentLength;
  if (gzipped) {
    // The reply is given decoded, as the client's transparent compression does.
    r.Header.Del("Content-Encoding");
    // This length counts compressed bytes and would no longer match the decoded body.
    r.Header.Del("Content-Length");
    // With -1 the declared-length check is passed over, and the limit applies to decoded bytes, so
    // a small compressed reply that expands too far is still refused.
    declared = -1;
  }
  auto* headers = out.mutable_header()->mutable_headers();
  for (const auto& [name, values] : r.Header.Fields()) {
    auto& hv = (*headers)[name];
    for (const auto& v : values) hv.add_values(v);
  }
  if (declared > kMaxForwardedBody) return Fail(exhaustedErr(t, declared));

  std::string body;
  if (r.Body) {
    std::unique_ptr<GunzipReader> gunzip;
    retryhttp::Reader* src = r.Body.get();
    if (gzipped) {
      gunzip = std::make_unique<GunzipReader>(*r.Body);
      src = gunzip.get();
    }
    char buf[32 * 1024];
    while (static_cast<int64_t>(body.size()) <= kMaxForwardedBody) {
      // Allows one byte beyond the limit so that a full body and an oversized one can be told
      // apart. With a limit of 10 and 10 bytes read, room is 1: a read of 0 ends the loop with a
      // valid body, while one more byte makes 11 and fails the check below.
      const size_t room = static_cast<size_t>(kMaxForwardedBody + 1) - body.size();
      auto n = src->Read(std::span<char>(buf, std::min(sizeof buf, room)));
      if (!n) {
        t.LogError("error while reading response", "error", n.error());
        return Fail(n.error());
      }
      if (*n == 0) break;
      body.append(buf, *n);
    }
  }
  // Reading stopped just past the limit, so the true length is unknown and -1 leaves it out of the
  // error details.
  if (static_cast<int64_t>(body.size()) > kMaxForwardedBody) return Fail(exhaustedErr(t, -1));
  t.LogDebug("Successfully read response body", "content_length", static_cast<int64_t>(body.size()),
             "max_length", kMaxForwardedBody);
  out.set_status_code(r.StatusCode);
  out.set_body(std::move(body));
  out.set_status_message(r.Status);
  out.set_http_version(r.Proto == "HTTP/2" ? "HTTP/2.0" : r.Proto);
  return {};
}

// The call's context: its deadline, and cancelled when the broker cancels the call or the server
// stops. A sync handler learns of cancellation only by asking, so a task asks while the call runs.
class CallContext {
 public:
  explicit CallContext(grpc::ServerContext* sc) {
    Context base = Background();
    CancelFunc cancel_deadline = [] {};
    const auto deadline = sc->deadline();
    // gRPC reports a call without a deadline as a time at the far end of the clock, so anything
    // within a year of the maximum counts as none. Otherwise each call would seem to have a
    // deadline, and forward, which picks its client by that, would choose the wrong one.
    if (deadline < std::chrono::system_clock::time_point::max() - std::chrono::hours(24 * 365)) {
      const auto left = deadline - std::chrono::system_clock::now();
      std::tie(base, cancel_deadline) =
          WithTimeout(base, std::chrono::duration_cast<std::chrono::nanoseconds>(left));
    }
    cancel_deadline_ = std::move(cancel_deadline);
    std::tie(ctx_, cancel_) = WithCancel(base);
    // WaitFor returns true once the context is done, which ends the loop; until then it wakes
    // every 20 ms, so a cancellation is noticed about that much later. The context and cancel
    // function are captured by copy, but sc is a bare pointer and must stay valid until the join.
    watcher_ = std::jthread([sc, ctx = ctx_, cancel = cancel_] {
      while (!ctx.WaitFor(std::chrono::milliseconds(20))) {
        if (sc->IsCancelled()) cancel();
      }
    });
  }
  ~CallContext() {
    // The order matters. Without this cancel the join could wait forever, as the loop watches only
    // the context and not the thread's stop token. The join must finish before the handler
    // returns, because the task still reads the server context. The deadline is released last,
    // when nothing waits on it.
    cancel_();
    watcher_.join();
    cancel_deadline_();
  }
  const Context& ctx() const { return ctx_; }

 private:
  Context ctx_;
  CancelFunc cancel_;
  CancelFunc cancel_deadline_;
  std::jthread watcher_;
};

}  // namespace

// Keeps scheme and host and replaces the rest, so a path of /a with query b=c becomes
// /___REDACTED___. A value that does not parse or has no host is returned as it came, so the
// redactor can be run over log values that are not URLs.
mvlog::Value forwardingUrlRedactor(const mvlog::Value& value) {
  const std::string text = mvlog::Text(value);
  auto u = url::Parse(text);
  if (!u || u->Host.empty()) return value;
  return mvlog::Value(fmt::format("{}://{}/___REDACTED___", u->Scheme, u->Host));
}

// The StatusError test comes first, so a status built in this code keeps its code and details.
// Deadline and cancellation are matched next by their error values, and whatever remains becomes
// UNKNOWN.
grpc::Status ToStatus(const Error& err) {
  if (const auto* s = err.As<StatusError>()) return s->status;
  if (err.Is(kDeadlineExceeded)) {
    return grpc::Status(grpc::StatusCode::DEADLINE_EXCEEDED, err.Message());
  }
  if (err.Is(kCanceled)) return grpc::Status(grpc::StatusCode::CANCELLED, err.Message());
  return grpc::Status(grpc::StatusCode::UNKNOWN, err.Message());
}

rpcServer::rpcServer(config::Config config, telemetry::Telemetry telemetry, std::string agentId,
                     std::shared_ptr<retryhttp::HTTPClient> client,
                     std::shared_ptr<retryhttp::HTTPClient> deadline_client)
    : config_(std::move(config)),
      telemetry_(std::move(telemetry)),
      client_(std::move(client)),
      deadlineClient_(std::move(deadline_client)),
      agentId_(std::move(agentId)) {}

grpc::Status rpcServer::GetInfo(grpc::ServerContext*, const agent::v1::GetInfoRequest*,
                                agent::v1::GetInfoResponse* resp) {
  telemetry_.LogDebug("Handling broker authorization challenge");
  resp->mutable_token()->set_value(config_.Token);
  resp->mutable_agent()->set_id(agentId_);
  resp->mutable_agent()->mutable_version()->set_raw(agentversion::Version().String());
  return grpc::Status::OK;
}

// Turns the broker's event into the action for the next disconnect and passes it to actionFn; the
// current connection is not touched here.
grpc::Status rpcServer::SendStatusEvent(grpc::ServerContext*,
                                        const agent::v1::SendStatusEventRequest* req,
                                        google::protobuf::Empty*) {
  using net::ReconnecterAction;
  // A missing request is read as event 0 and goes through the same switch.
  const int event = req != nullptr ? req->event() : 0;
  // Backing off is the default, which covers both the exhausted event and values this build does
  // not know.
  ReconnecterAction action = ReconnecterAction::kBackoff;
  switch (event) {
    case agent::v1::STATUS_EVENT_OK:
      telemetry_.LogDebug("status-event: successful connection");
      action = ReconnecterAction::kRetry;
      break;
    case agent::v1::STATUS_EVENT_PERMISSION_DENIED:
      telemetry_.LogError(
          "status-event: permission denied from broker - disabling request forwarding");
      action = ReconnecterAction::kExit;
      break;
    case agent::v1::STATUS_EVENT_RESOURCES_EXHAUSTED:
      telemetry_.LogInfo("status-event: broker signalling backoff");
      break;
    default: {
      // Proto3 enums are open, so a newer broker may send a number without a name here; the number
      // itself is then logged.
      const std::string& name = agent::v1::StatusEvent_IsValid(event)
                                    ? agent::v1::StatusEvent_Name(event)
                                    : std::to_string(event);
      telemetry_.LogInfo("status-event: unknown broker signal, backing off", "event", name);
    }
  }
  // With no actionFn set, the event is only logged and the broker still gets OK.
  if (actionFn) actionFn(action);
  return grpc::Status::OK;
}

grpc::Status rpcServer::Forward(grpc::ServerContext* sc, const ForwardRequest* req,
                                ForwardResponse* resp) {
  // Must outlive forward, which uses its context for both the request and reading the reply.
  CallContext call(sc);
  if (auto ok = forward(call.ctx(), *req, *resp); !ok) return ToStatus(ok.error());
  return grpc::Status::OK;
}

// Builds the request, sends it and copies the reply into resp. Errors are logged here and returned
// as Error values, which Forward turns into a gRPC status.
Result<void> rpcServer::forward(const Context& call_ctx, const ForwardRequest& req,
                                ForwardResponse& resp) {
  if (!req.has_http_request()) return Fail("http request is required");
  const agent::v1::HttpRequest& in = req.http_request();
  Context ctx = call_ctx;
  // Starts as a no-op so that the guard below can call it whether or not a timeout was set.
  CancelFunc release = [] {};
  if (in.has_options() && in.options().has_timeout()) {
    const auto& d = in.options().timeout();
    const auto timeout = std::chrono::seconds(d.seconds()) + std::chrono::nanoseconds(d.nanos());
    // The new context is a child of the call's, so the earlier limit wins: with 30 s left on the
    // call and a timeout of 10 s, the request ends after 10 s. Seconds and nanos add up, so 1 and
    // 500000000 give 1.5 s.
    std::tie(ctx, release) = WithTimeout(call_ctx, timeout);
  }
  // Declared before the request and the reply, so it is destroyed after them and the context stays
  // live while the body is read.
  struct Release {
    CancelFunc& f;
    ~Release() { f(); }
  } release_on_return{release};

  auto http_req = toHttpRequest(ctx, in);
  if (!http_req) {
    telemetry_.LogError("Failed to format http request", "error", http_req.error());
    return Fail(Errorf("error formatting http request: {}", http_req.error()));
  }
  // Without an Accept-Encoding of its own, the request asks for gzip and gets the reply decoded.
  const bool decode_gzip = !(*http_req)->Header.Has("Accept-Encoding");
  // Must follow the Has test above; once the header is set, that test could no longer tell the
  // caller's choice from this one.
  if (decode_gzip) (*http_req)->Header.Set("Accept-Encoding", "gzip");
  const std::string& request_id = req.tracer().request_id();
  const std::string url_text = (*http_req)->URL.String();
  telemetry_.LogInfo("Forwarding HTTP request", "request_id", request_id, "url",
                     forwardingRedactor(), url_text);
  telemetry_.IncrementCounter("requests.forwarding.count", 1);

  // A deadline from either the call or the request's own timeout selects deadlineClient_; client_
  // serves the rest and also stands in when no deadline client was given.
  const auto& client = ctx.Deadline() && deadlineClient_ ? deadlineClient_ : client_;
  auto sent = client->Do(*http_req);
  if (!sent) {
    // The client's error names the URL; logs and the broker see it redacted.
    Error err = sent.error();
    // The URL error is rebuilt from its operation, the redacted URL and the cause's message. The
    // cause is attached to the new error so that ToStatus can still recognise a deadline or
    // cancellation beneath it.
    if (const auto* ue = err.As<url::Error>(); ue != nullptr && err.Cause() != nullptr) {
      err = Error(
          fmt::format("{} {}: {}", ue->Op, Quote(RedactedText(url_text)), err.Cause()->Message()),
          {*err.Cause()});
    }
    telemetry_.LogError("Error forwarding request to target", "error", err);
    return Fail(err);
  }
  if (auto ok = toForwardResponse(telemetry_, **sent, decode_gzip, *resp.mutable_http_response());
      !ok) {
    telemetry_.LogError("Error returning response", "error", ok.error());
    return ok;
  }
  // The request id is empty when no tracer was sent, so this second log line is written only if
  // there is one to match it with.
  if (req.has_tracer()) {
    telemetry_.LogInfo("Received response for forwarded request", "request_id", request_id, "url",
                       forwardingRedactor(), url_text, "status_code", (*sent)->StatusCode);
  }
  return {};
}

// The data-key operations answer every outcome in the reply; the call itself always succeeds.
grpc::Status rpcServer::GenerateDek(grpc::ServerContext* sc,
                                    const agent::v1::GenerateDekRequest* req,
                                    agent::v1::GenerateDekResponse* resp) {
  // Held in a named variable so that the watcher runs for the whole hyok call and can cancel its
  // context if the broker gives up.
  CallContext call(sc);
  *resp = hyok::GenerateDEK(call.ctx(), req);
  return grpc::Status::OK;
}
grpc::Status rpcServer::ReEncryptDek(grpc::ServerContext* sc,
                                     const agent::v1::ReEncryptDekRequest* req,
                                     agent::v1::ReEncryptDekResponse* resp) {
  CallContext call(sc);
  *resp = hyok::ReEncryptDEK(call.ctx(), req);
  return grpc::Status::OK;
}
grpc::Status rpcServer::DecryptDek(grpc::ServerContext* sc, const agent::v1::DecryptDekRequest* req,
                                   agent::v1::DecryptDekResponse* resp) {
  CallContext call(sc);
  *resp = hyok::DecryptDEK(call.ctx(), req);
  return grpc::Status::OK;
}
grpc::Status rpcServer::TestHyokConfiguration(grpc::ServerContext* sc,
                                              const agent::v1::TestHyokConfigurationRequest* req,
                                              agent::v1::TestHyokConfigurationResponse* resp) {
  // An OK status tells only that the test was run; the caller has to read the reply to learn how
  // it went.
  CallContext call(sc);
  *resp = hyok::TestHyokConfiguration(call.ctx(), req);
  return grpc::Status::OK;
}

}  // namespace zvk::rpc

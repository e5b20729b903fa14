// Building blocks of the local API proxy: requests with route parameters and per-request values,
// a router with path parameters that answers 405 for known paths, the JSON:API error answer, the
// stream writer that reports proxy failures to the run output, reverse proxying towards the
// service, and a bounded pipe that turns pushed bodies into pulled ones and back.
#pragma once

#include <any>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/components/zorvane/pellamproxy/proxyutil/limits.h"
#include "internal/stream/stream.h"
#include "internal/telemetry/telemetry.h"
#include "lib/base/error.h"
#include "lib/httpserver/httpserver.h"
#include "lib/retryhttp/http.h"
#include "lib/retryhttp/io.h"
#include "lib/url/url.h"

namespace zvk::pellamproxy::proxyutil {

using Response = httpserver::Response;

// One request as the handlers see it: the server's request (its body read through it), the route
// parameters and values that middlewares hand on.
struct Request {
  httpserver::Request& http;
  std::map<std::string, std::string> params;
  std::map<std::string, std::any> values;

  std::string Param(const std::string& name) const {
    auto it = params.find(name);
    return it == params.end() ? std::string() : it->second;
  }
  // The first value of a query parameter; none when absent.
  std::optional<std::string> Query(std::string_view name) const;
  // The whole body, at most `limit` bytes; empty for a request without body. Fails with a
  // BodyFault when the declared or the received body is larger, or when the body ends before its
  // declared length: a cut body is never taken for a whole one.
  [[nodiscard]] Result<std::string> ReadBody(uint64_t limit) const;
  // Hands the body to `sink` as it arrives, exactly as received, at most `limit` bytes, with the
  // faults of ReadBody. A sink that returns false stops the reading; that gives the error "the
  // body's reader stopped" without a BodyFault.
  [[nodiscard]] Result<void> StreamBody(uint64_t limit,
                                        const std::function<bool(std::string_view)>& sink) const;
};

// The first value of a query parameter of a request's target; none when absent or empty.
std::optional<std::string> QueryValue(const httpserver::Request& req, std::string_view name);

// Why a request's body was not taken: the payload of the errors of ReadBody and StreamBody.
struct BodyFault {
  int status;  // 413: larger than the route takes; 400: cut short or stalled; 415: encoded
};

// The body length a request declares (none without Content-Length); a BodyFault error when it is
// above `limit`. Nothing of the body is read.
[[nodiscard]] Result<std::optional<uint64_t>> DeclaredBodyLength(const httpserver::Request& req,
                                                                 uint64_t limit);

// Answers a request whose body was refused or cut short: the BodyFault's status (500 for any
// other error) with a JSON:API error. The server ends the connection after an answer that leaves
// the body unread, so none of it is taken for a next request.
void WriteBodyError(Response& res, const Error& err);

using Handler = std::function<void(Request&, Response&)>;
using Middleware = std::function<Handler(Handler)>;

// Decides from a request's head alone (and the route's parameters) whether it may go on: none
// lets it through; an answer refuses it, its body never read. Runs on the server's I/O thread:
// must not block.
using Gate = std::function<std::optional<Response>(
    const httpserver::Request&, const std::map<std::string, std::string>& params)>;

// What a route admits, checked from the head before any of the body is read (and before a client
// that asked for it is told to continue): the `Gates` in order (credentials, a known state
// version), then the body: a route whose `BodyLimit` is 0 takes no body and refuses one with 413,
// as it does a declared length above the limit; with `ReadsBody` (the proxy itself decodes or
// encrypts the body) a body with any content coding other than "identity", in any
// Content-Encoding field, is refused with 415, since the proxy does not decode content codings.
struct BodyRules {
  uint64_t BodyLimit = 0;
  bool ReadsBody = false;
  std::vector<Gate> Gates{};
};

// Applies `mw` so that the first one is the outermost.
Handler Chain(const std::vector<Middleware>& mw, Handler h);

// Routes by method and path pattern; "{name}" matches one non-empty path segment.
class Router {
 public:
  // `mw` wraps the handler; with `mw_before_405` it also wraps the 405 answer given for this
  // pattern to other methods (and the route's gates come before that answer in Admit).
  void Handle(std::string method, std::string pattern, Handler h, std::vector<Middleware> mw = {},
              bool mw_before_405 = false, BodyRules rules = {});
  // Taken when no pattern matches the path.
  void NotFound(Handler h, BodyRules rules = {}) {
    not_found_ = std::move(h);
    not_found_rules_ = rules;
  }
  void Serve(Request& req, Response& res) const;
  // Route, method, gates and BodyRules of the route a request goes to, applied from its head
  // before any of its body is read: a refusal (401 and the like from a gate, 405 with its Allow
  // field for a known path and another method, 413, 415), or the limit the server holds a
  // chunked body to.
  httpserver::Admission Admit(const httpserver::Request& req) const;

 private:
  struct Route {
    std::string method;
    std::vector<std::string> segments;
    Handler handler;
    std::vector<Middleware> mw;
    bool mw_before_405;
    BodyRules rules;
  };
  static bool Match(const std::vector<std::string>& segments, std::string_view path,
                    std::map<std::string, std::string>& params);
  std::vector<Route> routes_;
  Handler not_found_;
  BodyRules not_found_rules_;
};

// Writes `status` and a JSON:API errors document with one error (title, detail, status, empty
// meta); no Content-Type is set.
void WriteErrorAnswer(Response& res, int status, std::string_view title,
                      std::string_view detail);

// Reports proxy failures to the run output: the first report carries the HYOK notice, and each
// report is written whole, never interleaved with another.
class StreamWriter {
 public:
  StreamWriter(std::shared_ptr<stream::StreamWriter> stream, telemetry::Telemetry tel)
      : stream_(std::move(stream)), telemetry_(std::move(tel)) {}
  void WriteError(std::string_view explanation, const Error& err);

 private:
  std::shared_ptr<stream::StreamWriter> stream_;
  telemetry::Telemetry telemetry_;
  std::mutex hasDisplayedNoticeLock;
  bool hasDisplayedNotice = false;
};

// Two errors as one, their texts on separate lines.
Error JoinErrors(const Error& a, const Error& b);

// True when both texts are equal, in time that does not depend on where they differ.
bool ConstantTimeEqual(std::string_view a, std::string_view b);

// Headers of an incoming request as an outgoing header set, without the connection's own
// (Host, Content-Length, hop-by-hop fields, the server's address entries) and without `drop`.
retryhttp::Header OutgoingHeaders(const httpserver::Request& req,
                                  const std::vector<std::string_view>& drop = {});

// A service answer read whole.
struct Answer {
  int status = 0;
  retryhttp::Header header;
  std::string body;
};
using AnswerModifier = std::function<Result<void>(Answer&)>;

// Forwards requests to the service with a transport that does not retry and does not follow
// redirects.
class ReverseProxy {
 public:
  ReverseProxy(url::URL target, telemetry::Telemetry tel);
  // GET passed to the target; `modify` sees the answer before the CLI does. Transfer or modifier
  // failures answer 500 "HYOK Proxy Error".
  void Get(Request& req, Response& res, const AnswerModifier& modify) const;
  // Any request passed on unchanged to the target's host, at the request's path (a plain
  // origin-form path, else 502), its body (at most `limit` bytes, received whole by the server
  // before the handler runs) sent exactly as received (content codings included) and the answer
  // streamed back; 502 when the target cannot be reached. A body refused on its way aborts the
  // request to the target: the target never gets it whole, and the connection that carried it is
  // not used again.
  void Forward(Request& req, Response& res, uint64_t limit) const;

 private:
  Result<retryhttp::ResponsePtr> Send(Request& req, std::shared_ptr<retryhttp::Reader> body,
                                      int64_t length) const;
  url::URL target_;
  telemetry::Telemetry telemetry_;
  std::shared_ptr<retryhttp::Transport> transport_;
};

// A bounded in-memory pipe between one producer task and one consumer task. Closing either end
// releases the other; the producer may close with an error that the consumer then reads.
class Pipe : public std::enable_shared_from_this<Pipe> {
 public:
  explicit Pipe(size_t max_bytes = size_t{4} << 20) : max_(max_bytes) {}

  // Blocks while full; fails once the reading end is closed.
  Result<void> Push(std::string_view bytes);
  void CloseWrite(std::optional<Error> err = std::nullopt);
  // Fills `buf`; 0 at the end; the producer's error after its last bytes.
  Result<size_t> Pull(std::span<char> buf);
  void CloseRead();
  // Waits until bytes are there or the writing end is closed; true when bytes are there.
  bool WaitData();

  // The two ends as readers and writers of the byte I/O interfaces.
  std::unique_ptr<retryhttp::Reader> Reader();
  std::unique_ptr<retryhttp::Writer> Writer();

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::string> chunks_;
  size_t offset_ = 0;  // into chunks_.front()
  size_t size_ = 0;
  size_t max_;
  bool write_closed_ = false;
  bool read_closed_ = false;
  std::optional<Error> err_;
};

}  // namespace zvk::pellamproxy::proxyutil

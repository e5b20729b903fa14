/*
 * Routes a local proxy's HTTP requests, checks their bodies and passes requests on to a configured
 * service. Router::Admit judges a request by its head, running the route's gates and body rules,
 * and Router::Serve matches the path again to run the handler inside its middleware.
 * ReverseProxy::Get buffers the service's answer so that a modifier can change it, while Forward
 * streams both ways. For a request body, Forward feeds a bounded Pipe from its own thread while a
 * second thread sends. Body failures travel as errors typed BodyFault, whose status WriteBodyError
 * turns into the answer.
 */
#include "core/components/zorvane/pellamproxy/proxyutil/proxyutil.h"

#include <fmt/format.h>
#include <openssl/crypto.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <ranges>
#include <thread>
#include <utility>

#include "lib/jsonapi/jsonapi.h"

namespace zvk::pellamproxy::proxyutil {

namespace {

// One leading slash is skipped and empty segments are kept, so "/a/b" gives "a", "b", while "/a/"
// gives "a", "" and does not match a pattern of one segment. Both "" and "/" give a single empty
// segment.
std::vector<std::string> SplitPath(std::string_view path) {
  std::vector<std::string> out;
  size_t start = 0;
  if (!path.empty() && path.front() == '/') start = 1;
  // The bound is inclusive so that a trailing slash still yields its empty last segment: for
  // "/a/", start reaches 3, the path's size, and one more pass adds "".
  while (start <= path.size()) {
    size_t end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    out.emplace_back(path.substr(start, end - start));
    start = end + 1;
  }
  return out;
}

bool EqualFold(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           // The casts matter because std::tolower is undefined for negative values other than
           // EOF, which a plain char above 127 can be.
           return std::tolower(static_cast<unsigned char>(x)) ==
                  std::tolower(static_cast<unsigned char>(y));
         });
}

// Fields that belong to one connection, never forwarded.
constexpr std::array<std::string_view, 13> kConnectionHeaders = {
    "Host",        "Content-Length", "Connection",        "Keep-Alive", "Proxy-Connection",
    "Te",          "Trailer",        "Transfer-Encoding", "Upgrade",    "REMOTE_ADDR",
    "REMOTE_PORT", "LOCAL_ADDR",     "LOCAL_PORT"};

// Applied in both directions: to the client's fields in OutgoingHeaders and to the service's
// fields in Get and Forward. Content-Length is among them, so each side's length is set apart from
// the copied fields.
bool IsConnectionHeader(std::string_view name) {
  return std::any_of(kConnectionHeaders.begin(), kConnectionHeaders.end(),
                     [&](std::string_view h) { return EqualFold(h, name); });
}

}  // namespace

namespace {

// The status rides in the error's type, not its text: WriteBodyError reads it back, and Forward
// uses the type's presence to tell a bad body from a target that stopped reading.
Error BodyError(int status, std::string text) { return Error::Typed(BodyFault{status}, text); }

}  // namespace

// A length equal to the limit passes. An empty optional is a success too and means that no length
// was declared, so callers must still count the bytes as they arrive, as StreamBody does.
Result<std::optional<uint64_t>> DeclaredBodyLength(const httpserver::Request& req,
                                                   uint64_t limit) {
  const std::optional<uint64_t> n = req.ContentLength();
  if (n && *n > limit) {
    return Fail(BodyError(
        413, fmt::format("request body of {} bytes is larger than the {} bytes this route takes",
                         *n, limit)));
  }
  return n;
}

std::optional<std::string> Request::Query(std::string_view name) const {
  return QueryValue(http, name);
}

// The target is searched as sent, query included. A name that is absent gives nullopt, and one
// that occurs several times gives the first of its parsed values.
std::optional<std::string> QueryValue(const httpserver::Request& req, std::string_view name) {
  const std::string& target = req.Target();
  const size_t q = target.find('?');
  if (q == std::string::npos) return std::nullopt;
  const url::ParsedQuery parsed = url::ParseQuery(std::string_view(target).substr(q + 1));
  auto it = parsed.values.find(name);
  if (it == parsed.values.end() || it->second.empty()) return std::nullopt;
  return it->second.front();
}

// Hands the body to sink piece by piece, in pieces of at most 64 KiB. Failures of the body itself
// carry a BodyFault (400 or 413); a sink that returns false ends the call with a plain error, a
// difference Forward relies on.
Result<void> Request::StreamBody(uint64_t limit,
                                 const std::function<bool(std::string_view)>& sink) const {
  auto declared = DeclaredBodyLength(http, limit);
  if (!declared) return Fail(declared.error());
  std::vector<char> buf(size_t{64} << 10);
  uint64_t got = 0;
  for (;;) {
    // The server's reader fails when the body ends before its framing says, or stalls.
    auto n = http.ReadBody(buf);
    // The server can hit its own cap before this count does. Setting got past the limit steers
    // that case around the 400 below and into the 413; other read failures leave got within the
    // limit and become 400.
    if (!n && n.error().As<httpserver::BodyTooLarge>() != nullptr) got = limit + 1;
    if (!n && got <= limit) return Fail(BodyError(400, n.error().Message()));
    if (!n) {
      return Fail(BodyError(
          413, fmt::format("request body is larger than the {} bytes this route takes", limit)));
    }
    if (*n == 0) return {};
    got += *n;
    // Checked before the sink runs, so the sink is given at most limit bytes. With a limit of
    // 100000, a first piece of 65536 passes, and a second of 65536 brings got to 131072 and is
    // withheld whole.
    if (got > limit) {
      return Fail(BodyError(
          413, fmt::format("request body is larger than the {} bytes this route takes", limit)));
    }
    if (!sink(std::string_view(buf.data(), *n))) return Fail("the body's reader stopped");
  }
}

// On failure the part already gathered is dropped and the StreamBody error is returned unchanged,
// so its BodyFault status survives for WriteBodyError.
Result<std::string> Request::ReadBody(uint64_t limit) const {
  std::string out;
  auto r = StreamBody(limit, [&](std::string_view b) {
    out.append(b);
    return true;
  });
  if (!r) return Fail(r.error());
  return out;
}

// An error without a BodyFault is answered 500. The Content-Type is set here because
// WriteErrorAnswer fills in just the status and the body.
void WriteBodyError(Response& res, const Error& err) {
  const BodyFault* fault = err.As<BodyFault>();
  const int status = fault ? fault->status : 500;
  WriteErrorAnswer(res, status,
                   status == 413   ? "Payload Too Large"
                   : status == 415 ? "Unsupported Media Type"
                   : status == 400 ? "Bad Request"
                                   : "HYOK Proxy Error",
                   err.Message());
  res.SetHeader("Content-Type", "application/vnd.api+json");
}

// Wrapping runs from the last middleware to the first, which makes the first the outermost: for
// {A, B} the result is A(B(h)), so A sees the request first and can stop it before B.
Handler Chain(const std::vector<Middleware>& mw, Handler h) {
  for (auto it = mw.rbegin(); it != mw.rend(); ++it) h = (*it)(std::move(h));
  return h;
}

// Registration order counts: Admit and Serve both take the first route whose pattern and method
// match. The pattern is split like a request path but not unescaped, so its literal segments must
// be written in decoded form.
void Router::Handle(std::string method, std::string pattern, Handler h, std::vector<Middleware> mw,
                    bool mw_before_405, BodyRules rules) {
  routes_.push_back(Route{std::move(method), SplitPath(pattern), std::move(h), std::move(mw),
                          mw_before_405, rules});
}

namespace {

// The first refusal of `gates`, if any.
std::optional<Response> Gated(const std::vector<Gate>& gates, const httpserver::Request& req,
                              const std::map<std::string, std::string>& params) {
  // Gates run in their listed order and the first refusal ends the run, so a later gate can rely
  // on the earlier ones having passed.
  for (const Gate& g : gates) {
    if (auto refusal = g(req, params)) return refusal;
  }
  return std::nullopt;
}

}  // namespace

// Decides from the request's head whether to take it, and how large a body. An empty Refusal means
// admitted. Route choice must stay in step with Serve, or a request would be admitted under one
// route's rules and handled by another.
httpserver::Admission Router::Admit(const httpserver::Request& req) const {
  httpserver::Admission verdict;
  const Route* route = nullptr;
  const Route* known = nullptr;
  std::vector<std::string> allowed;
  std::map<std::string, std::string> params;
  for (const Route& r : routes_) {
    std::map<std::string, std::string> got;
    if (!Match(r.segments, req.Target(), got)) continue;
    if (r.method == req.Method()) {
      route = &r;
      params = std::move(got);
      break;
    }
    // The first route that matches the path but not the method supplies the gates and params for a
    // 405. The search goes on, since a later route may match the method too and then replaces
    // both.
    if (known == nullptr) {
      known = &r;
      params = std::move(got);
    }
    allowed.push_back(r.method);
  }
  if (route == nullptr && known != nullptr) {
    // A path the router knows but not for this method is answered 405 without its body, after
    // the route's credentials where they come first.
    if (known->mw_before_405) {
      if (auto refusal = Gated(known->rules.Gates, req, params)) {
        verdict.Refusal = std::move(refusal);
        return verdict;
      }
    }
    Response& r = verdict.Refusal.emplace();
    r.Status = 405;
    r.SetHeader("Allow", fmt::format("{}", fmt::join(allowed, ", ")));
    return verdict;
  }
  // A path that no route matches is held to the not-found rules, with params empty. Gates come
  // before the body checks, so a caller they refuse gets their answer and not a 413 or 415.
  const BodyRules& rules = route != nullptr ? route->rules : not_found_rules_;
  if (auto refusal = Gated(rules.Gates, req, params)) {
    verdict.Refusal = std::move(refusal);
    return verdict;
  }
  if (!req.HasBody()) return verdict;
  // A limit of zero means the route takes no body at all, whatever length is declared; requests
  // without a body have already been let through above.
  if (rules.BodyLimit == 0) {
    WriteBodyError(verdict.Refusal.emplace(),
                   BodyError(413, fmt::format("{} {} takes no request body", req.Method(),
                                              std::string(req.Path()))));
    return verdict;
  }
  // The limit goes into the verdict as well as being checked against the declared length, because
  // a body without a declared length can be measured just while it arrives.
  verdict.BodyLimit = rules.BodyLimit;
  if (auto declared = DeclaredBodyLength(req, rules.BodyLimit); !declared) {
    WriteBodyError(verdict.Refusal.emplace(), declared.error());
    return verdict;
  }
  // Encodings are checked just for routes that read the body themselves; other routes accept an
  // encoded body.
  if (rules.ReadsBody) {
    // Every Content-Encoding field counts, each coding of each one: a body is taken only when
    // all of them are "identity".
    for (const auto& [name, value] : req.Fields()) {
      if (!EqualFold(name, "Content-Encoding")) continue;
      for (const auto& part : std::views::split(std::string_view(value), ',')) {
        std::string_view coding(part.begin(), part.end());
        while (!coding.empty() && (coding.front() == ' ' || coding.front() == '\t')) {
          coding.remove_prefix(1);
        }
        while (!coding.empty() && (coding.back() == ' ' || coding.back() == '\t')) {
          coding.remove_suffix(1);
        }
        // Empty list items count as nothing, so "identity, " passes, while "identity, gzip" is
        // refused for its second item.
        if (coding.empty() || EqualFold(coding, "identity")) continue;
        WriteBodyError(verdict.Refusal.emplace(),
                       BodyError(415, fmt::format("request bodies with Content-Encoding {} are not "
                                                  "taken on this route; send the body unencoded",
                                                  coding)));
        return verdict;
      }
    }
  }
  return verdict;
}

// Pattern "/a/{id}" against "/a/x%2Fy?z=1" gives id = "x/y". A bad escape or an empty placeholder
// value is a mismatch rather than an error, and params is replaced on a match and left alone
// otherwise.
bool Router::Match(const std::vector<std::string>& segments, std::string_view path,
                   std::map<std::string, std::string>& params) {
  // Segments are split on the path as sent, then decoded, so an escaped "/" stays inside its
  // segment.
  auto parts = SplitPath(path.substr(0, path.find('?')));
  if (parts.size() != segments.size()) return false;
  std::map<std::string, std::string> got;
  for (size_t i = 0; i < parts.size(); ++i) {
    auto part = url::PathUnescape(parts[i]);
    if (!part) return false;
    const std::string& s = segments[i];
    // The size test makes a bare "{}" a literal segment, since it would have no name to store the
    // value under.
    if (s.size() > 2 && s.front() == '{' && s.back() == '}') {
      if (part->empty()) return false;
      got[s.substr(1, s.size() - 2)] = *part;
    } else if (s != *part) {
      return false;
    }
  }
  params = std::move(got);
  return true;
}

// Runs the first route that fits path and method, otherwise answers 405 with the methods the path
// does have, otherwise the not-found handler or a bare 404.
void Router::Serve(Request& req, Response& res) const {
  const Route* known = nullptr;
  std::map<std::string, std::string> params;
  std::vector<std::string> allowed;
  for (const Route& r : routes_) {
    if (!Match(r.segments, req.http.Target(), params)) continue;
    if (r.method == req.http.Method()) {
      req.params = std::move(params);
      Chain(r.mw, r.handler)(req, res);
      return;
    }
    if (known == nullptr) known = &r;
    allowed.push_back(r.method);
  }
  if (known != nullptr) {
    std::string allow = fmt::format("{}", fmt::join(allowed, ", "));
    Handler not_allowed = [allow](Request&, Response& r) {
      r.Status = 405;
      r.SetHeader("Allow", allow);
    };
    // The loop reuses params for every route it tries, so after several path matches it holds the
    // last one's values. Matching again restores those of the first, whose middleware may run
    // next.
    Match(known->segments, req.http.Target(), params);
    req.params = std::move(params);
    if (known->mw_before_405) not_allowed = Chain(known->mw, std::move(not_allowed));
    not_allowed(req, res);
    return;
  }
  if (not_found_) {
    not_found_(req, res);
  } else {
    res.Status = 404;
  }
}

// The JSON:API error carries the status as a string, so 413 appears as "413" in the body and as a
// number in the response. Callers that need a Content-Type set it afterwards.
void WriteErrorAnswer(Response& res, int status, std::string_view title,
                      std::string_view detail) {
  jsonapi::ErrorObject e;
  e.title = std::string(title);
  e.detail = std::string(detail);
  e.status = std::to_string(status);
  e.meta = jsonapi::Meta{};
  std::string body;
  (void)jsonapi::MarshalErrors(body, std::span<const jsonapi::ErrorObject>(&e, 1));
  res.Status = status;
  res.Body = std::move(body);
}

void StreamWriter::WriteError(std::string_view explanation, const Error& err) {
  // The lock is held to the end, past the stream write, so that concurrent errors cannot both show
  // the notice or put a message ahead of it.
  std::lock_guard lock(hasDisplayedNoticeLock);
  telemetry_.LogError(explanation, "error", err.Message());
  std::string msg = fmt::format("{}. The error was:\n{}", explanation, err.Message());
  if (!hasDisplayedNotice) {
    msg = std::string(
              "Notice: This workspace uses HYOK, which can produce some errors that are not able "
              "to be handled by older versions of \n"
              "the Zorvane CLI. For this reason, the run may timeout while Zorvane CLI continues "
              "to re-attempt the operation that\n"
              "failed. It's advised to wait until the run fails so that you can retrieve the "
              "errored.zvstate file to aid in the \n"
              "recovery process.\n\n") +
          msg;
    hasDisplayedNotice = true;
  }
  // Without a stream the error goes to the log alone.
  if (stream_) stream_->WriteSystemMessageText(msg);
}

// Keeps both errors as well as their joined text, with a's message first.
Error JoinErrors(const Error& a, const Error& b) {
  return Error(a.Message() + "\n" + b.Message(), {a, b});
}

// For secrets: CRYPTO_memcmp takes a time that depends on the length and not on where the bytes
// differ. It needs one length for both sides, so unequal sizes are settled first.
bool ConstantTimeEqual(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

// Names in drop are compared without regard to case. Add keeps repeated fields as separate values,
// where setting them would leave the last.
retryhttp::Header OutgoingHeaders(const httpserver::Request& req,
                                  const std::vector<std::string_view>& drop) {
  retryhttp::Header h;
  for (const auto& [name, value] : req.Fields()) {
    if (IsConnectionHeader(name)) continue;
    if (std::any_of(drop.begin(), drop.end(),
                    [&](std::string_view d) { return EqualFold(d, name); })) {
      continue;
    }
    h.Add(name, value);
  }
  return h;
}

ReverseProxy::ReverseProxy(url::URL target, telemetry::Telemetry tel)
    : target_(std::move(target)),
      telemetry_(std::move(tel)),
      transport_(retryhttp::DefaultPooledTransport()) {}

// Sends the request to the target and returns its answer with the body still unread, so the caller
// must read and close it. A null body sends none, and length is then ignored.
Result<retryhttp::ResponsePtr> ReverseProxy::Send(Request& req,
                                                  std::shared_ptr<retryhttp::Reader> body,
                                                  int64_t length) const {
  // The URL is the configured service's scheme and host with the request's path and query; the
  // server took only a plain origin-form path, checked here again since it chooses nothing else.
  const std::string& target = req.http.Target();
  if (!httpserver::OriginFormTarget(target)) {
    return Fail(fmt::format("request target {} is not a plain path", target));
  }
  const size_t q = target.find('?');
  url::URL u;
  u.Scheme = target_.Scheme;
  u.Host = target_.Host;
  // The path is set both as sent and decoded, so an escaped slash in "/a%2Fb" is not lost to the
  // decoded "/a/b".
  u.RawPath = target.substr(0, q);
  auto path = url::PathUnescape(u.RawPath);
  if (!path) return Fail(path.error());
  u.Path = std::move(*path);
  u.RawQuery = q == std::string::npos ? std::string() : target.substr(q + 1);
  // Tells "/x?" from "/x": both have an empty RawQuery, and this flag alone records that the
  // question mark was there.
  u.ForceQuery = q != std::string::npos && u.RawQuery.empty();
  auto out = retryhttp::NewHttpRequest(Background(), req.http.Method(), u.String());
  if (!out) return Fail(out.error());
  (*out)->Header = OutgoingHeaders(req.http);
  if (body) {
    (*out)->ContentLength = length;
    (*out)->Body = std::move(body);
  }
  return transport_->RoundTrip(**out);
}

// For answers that must be whole before they are passed on. Nothing is copied to res until the
// body is read and modify has succeeded, so a failure yields a clean 500 with no fields of the
// service's answer mixed in.
void ReverseProxy::Get(Request& req, Response& res, const AnswerModifier& modify) const {
  auto fail = [&](const Error& err) {
    WriteErrorAnswer(res, 500, "HYOK Proxy Error", err.Message());
  };
  auto resp = Send(req, nullptr, 0);
  if (!resp) return fail(resp.error());
  Answer a{.status = (*resp)->StatusCode, .header = (*resp)->Header, .body = {}};
  auto body = retryhttp::ReadAll(*(*resp)->Body);
  (void)(*resp)->Body->Close();
  if (!body) return fail(body.error());
  a.body = std::move(*body);
  if (modify) {
    if (auto m = modify(a); !m) return fail(m.error());
  }
  res.Status = a.status;
  for (const auto& [name, values] : a.header.Fields()) {
    // The service's Content-Length is skipped here as a connection field, which leaves modify free
    // to change the body's size. Content-Type waits until after the loop, where SetHeader gives it
    // a single value.
    if (IsConnectionHeader(name) || EqualFold(name, "Content-Type")) continue;
    for (const auto& v : values) res.AddHeader(name, v);
  }
  res.Body = std::move(a.body);
  if (std::string ct = a.header.Get("Content-Type"); !ct.empty()) {
    res.SetHeader("Content-Type", ct);
  }
}

// Passes a request through without holding its body or the answer in memory. A refused body gets
// its BodyFault status; a failure to reach the target gives a bare 502.
void ReverseProxy::Forward(Request& req, Response& res, uint64_t limit) const {
  telemetry_.LogTrace("proxy forwarding unhandled request", "method", req.http.Method(), "path",
                      std::string(req.http.Path()));
  auto declared = DeclaredBodyLength(req.http, limit);
  if (!declared) return WriteBodyError(res, declared.error());
  // A placeholder, since the result needs a value before the task assigns it; both branches below
  // overwrite it.
  Result<retryhttp::ResponsePtr> resp = Fail("request not sent");
  if (!req.http.HasBody()) {
    resp = Send(req, nullptr, 0);
  } else {
    // The body (received whole by the server already) streams to the target through a task
    // that sends the request, with the length the client declared (chunked when it declared
    // none). A body that grows too large fails the pipe, which aborts the request to the target:
    // it never receives it whole, and the transport closes that connection.
    auto pipe = std::make_shared<Pipe>();
    Result<void> fed;
    {
      // The jthread joins at the end of this block, so resp, which the task writes, is read just
      // after the task has ended.
      std::jthread task([&] {
        const int64_t length = *declared ? static_cast<int64_t>(**declared) : 0;
        resp = Send(req, pipe->Reader(), length);
        // Needed when the target answers early: it wakes a Push blocked on a full pipe and makes
        // it fail, which ends StreamBody. Without it this thread could wait forever for room.
        pipe->CloseRead();
      });
      fed = req.StreamBody(limit, [&](std::string_view b) { return pipe->Push(b).has_value(); });
      // Must come before the block ends and joins the task: the task may be waiting in Pull for
      // more bytes, and this call gives it the end of the body or the error.
      pipe->CloseWrite(fed ? std::nullopt : std::optional<Error>(fed.error()));
    }
    if (!fed && fed.error().As<BodyFault>() != nullptr) {
      // The target may have answered before the body failed. That answer is given up in favour of
      // the refusal, so its body is closed here.
      if (resp) (void)(*resp)->Body->Close();
      telemetry_.LogWarn("proxy refused a request body", "method", req.http.Method(), "path",
                         std::string(req.http.Path()), "err", fed.error().Message());
      return WriteBodyError(res, fed.error());
    }
    // Otherwise the target stopped taking the body: its answer, or its failure, goes back.
  }
  if (!resp) {
    telemetry_.LogError("proxy error forwarding request", "err", resp.error().Message());
    res.Status = 502;
    return;
  }
  res.Status = (*resp)->StatusCode;
  for (const auto& [name, values] : (*resp)->Header.Fields()) {
    if (IsConnectionHeader(name)) continue;
    for (const auto& v : values) res.AddHeader(name, v);
  }
  // The answer's body streams to the CLI as it arrives; a known length is kept, and a body
  // that ends short of it ends the connection instead of the answer.
  std::shared_ptr<retryhttp::HttpResponse> shared(std::move(*resp));
  // A negative length means unknown, and StreamLength then stays unset.
  if (shared->ContentLength >= 0) res.StreamLength = static_cast<uint64_t>(shared->ContentLength);
  // The lambda shares ownership of the response, keeping its body open after this method returns,
  // for as long as the server reads from it.
  res.Stream = [shared](std::span<char> buf) -> Result<size_t> { return shared->Body->Read(buf); };
}

// Blocks while the pipe holds max_ bytes and splits what does not fit: with max_ 10 and 7 held, a
// push of 5 stores 3, waits, then stores 2. The bytes are copied, so the caller may reuse its
// buffer. On failure a part may already have been taken.
Result<void> Pipe::Push(std::string_view bytes) {
  std::unique_lock lock(mu_);
  while (!bytes.empty()) {
    cv_.wait(lock, [&] { return read_closed_ || size_ < max_; });
    if (read_closed_) return Fail("pipe closed by its reader");
    // The wait guarantees room and the loop guarantees input, so n is at least 1 and no empty
    // chunk is queued; Pull depends on that, since a count of 0 means the end.
    size_t n = std::min(bytes.size(), max_ - size_);
    chunks_.emplace_back(bytes.substr(0, n));
    size_ += n;
    bytes.remove_prefix(n);
    cv_.notify_all();
  }
  return {};
}

void Pipe::CloseWrite(std::optional<Error> err) {
  std::lock_guard lock(mu_);
  // The first close wins: a later call cannot replace the error or turn a clean end into a
  // failure.
  if (write_closed_) return;
  write_closed_ = true;
  err_ = std::move(err);
  cv_.notify_all();
}

// Waits for data or a close, then returns what is there without waiting to fill buf. Queued bytes
// are delivered before the writer's error or the end, which is reported as 0.
Result<size_t> Pipe::Pull(std::span<char> buf) {
  std::unique_lock lock(mu_);
  cv_.wait(lock, [&] { return !chunks_.empty() || write_closed_ || read_closed_; });
  if (chunks_.empty()) {
    if (err_) return Fail(*err_);
    return size_t{0};
  }
  size_t n = 0;
  while (n < buf.size() && !chunks_.empty()) {
    const std::string& c = chunks_.front();
    size_t k = std::min(buf.size() - n, c.size() - offset_);
    std::memcpy(buf.data() + n, c.data() + offset_, k);
    n += k;
    offset_ += k;
    size_ -= k;
    // offset_ counts the bytes already taken from the front chunk. With "abcd" and "ef" queued and
    // room for 5, the first chunk is removed and "e" copied, leaving offset_ 1 and size_ 1.
    if (offset_ == c.size()) {
      chunks_.pop_front();
      offset_ = 0;
    }
  }
  // Room has been made, so a Push waiting on a full pipe can go on.
  cv_.notify_all();
  return n;
}

// Discards what is queued, since nobody will read it, and resets the counters with it so that
// size_ keeps matching chunks_. Writers that are waiting wake and fail.
void Pipe::CloseRead() {
  std::lock_guard lock(mu_);
  read_closed_ = true;
  chunks_.clear();
  size_ = 0;
  offset_ = 0;
  cv_.notify_all();
}

// Waits without taking anything. False means the writer closed with nothing left queued, whether
// cleanly or with an error; a following Pull tells which.
bool Pipe::WaitData() {
  std::unique_lock lock(mu_);
  cv_.wait(lock, [&] { return !chunks_.empty() || write_closed_; });
  return !chunks_.empty();
}

namespace {
// Shares ownership of the pipe, so it stays alive while the transport holds the reader. Destroying
// the adapter does not close the pipe; CloseRead must be called for that.
class PipeReader final : public retryhttp::Reader {
 public:
  explicit PipeReader(std::shared_ptr<Pipe> p) : p_(std::move(p)) {}
  Result<size_t> Read(std::span<char> buf) override { return p_->Pull(buf); }

 private:
  std::shared_ptr<Pipe> p_;
};
class PipeWriter final : public retryhttp::Writer {
 public:
  explicit PipeWriter(std::shared_ptr<Pipe> p) : p_(std::move(p)) {}
  Result<size_t> Write(std::string_view bytes) override {
    if (auto r = p_->Push(bytes); !r) return Fail(r.error());
    // Push either takes all the bytes or fails, so a success reports the full size and no short
    // writes occur.
    return bytes.size();
  }

 private:
  std::shared_ptr<Pipe> p_;
};
}  // namespace

// The pipe must already be owned by a shared_ptr, as in Forward's make_shared; otherwise
// shared_from_this throws std::bad_weak_ptr. The same holds for Writer.
std::unique_ptr<retryhttp::Reader> Pipe::Reader() {
  return std::make_unique<PipeReader>(shared_from_this());
}
std::unique_ptr<retryhttp::Writer> Pipe::Writer() {
  return std::make_unique<PipeWriter>(shared_from_this());
}

}  // namespace zvk::pellamproxy::proxyutil

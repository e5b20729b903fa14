#include "core/components/zorvane/pellamproxy/proxyutil/proxyutil.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <netinet/in.h>
#include <openssl/crypto.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <cstring>
#include <filesystem>
#include <thread>
#include <utility>

#include "lib/jsonapi/jsonapi.h"

namespace zvk::pellamproxy::proxyutil {

namespace {

std::vector<std::string> SplitPath(std::string_view path) {
  std::vector<std::string> out;
  size_t start = 0;
  if (!path.empty() && path.front() == '/') start = 1;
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
           return std::tolower(static_cast<unsigned char>(x)) ==
                  std::tolower(static_cast<unsigned char>(y));
         });
}

// Fields that belong to one connection, never forwarded.
constexpr std::array<std::string_view, 13> kConnectionHeaders = {
    "Host",        "Content-Length", "Connection",        "Keep-Alive", "Proxy-Connection",
    "Te",          "Trailer",        "Transfer-Encoding", "Upgrade",    "REMOTE_ADDR",
    "REMOTE_PORT", "LOCAL_ADDR",     "LOCAL_PORT"};

bool IsConnectionHeader(std::string_view name) {
  return std::any_of(kConnectionHeaders.begin(), kConnectionHeaders.end(),
                     [&](std::string_view h) { return EqualFold(h, name); });
}

}  // namespace

namespace {

// The text form of a socket address's host and its port.
std::pair<std::string, int> AddressOf(const sockaddr_storage& a) {
  char host[INET6_ADDRSTRLEN] = {};
  if (a.ss_family == AF_INET) {
    const auto& in = reinterpret_cast<const sockaddr_in&>(a);
    ::inet_ntop(AF_INET, &in.sin_addr, host, sizeof host);
    return {host, ntohs(in.sin_port)};
  }
  if (a.ss_family == AF_INET6) {
    const auto& in6 = reinterpret_cast<const sockaddr_in6&>(a);
    ::inet_ntop(AF_INET6, &in6.sin6_addr, host, sizeof host);
    return {host, ntohs(in6.sin6_port)};
  }
  return {"", -1};
}

// The descriptor of the connection that `req` came in on: the socket of this process whose own
// port and peer are those the server recorded for the request; -1 when none is.
int ServedSocket(const httplib::Request& req) {
  const int local_port = req.local_port;
  const std::string remote = req.remote_addr;
  const int remote_port = req.remote_port;
  std::error_code ec;
  for (std::filesystem::directory_iterator it("/proc/self/fd", ec), end; !ec && it != end;
       it.increment(ec)) {
    int fd = -1;
    const std::string name = it->path().filename();
    if (std::from_chars(name.data(), name.data() + name.size(), fd).ec != std::errc()) continue;
    sockaddr_storage own{}, peer{};
    socklen_t own_len = sizeof own, peer_len = sizeof peer;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&own), &own_len) != 0) continue;
    if (::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &peer_len) != 0) continue;
    if (AddressOf(own).second == local_port && AddressOf(peer) == std::pair(remote, remote_port)) {
      return fd;
    }
  }
  return -1;
}

Error BodyError(int status, std::string text) { return Error::Typed(BodyFault{status}, text); }

}  // namespace

Result<std::optional<uint64_t>> DeclaredBodyLength(const httplib::Request& req, uint64_t limit) {
  if (!req.has_header("Content-Length")) return std::optional<uint64_t>();
  const std::string v = req.get_header_value("Content-Length");
  uint64_t n = 0;
  const auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), n);
  if (ec != std::errc() || end != v.data() + v.size()) {
    return Fail(BodyError(400, "request body length is not a number"));
  }
  if (n > limit) {
    return Fail(BodyError(
        413, fmt::format("request body of {} bytes is larger than the {} bytes this route takes", n,
                         limit)));
  }
  return std::optional<uint64_t>(n);
}

Result<void> Request::StreamBody(uint64_t limit,
                                 const std::function<bool(std::string_view)>& sink) const {
  auto declared = DeclaredBodyLength(http, limit);
  if (!declared) return Fail(declared.error());
  if (body == nullptr) {
    if (http.body.size() > limit) {
      return Fail(BodyError(413, fmt::format("request body is larger than the {} bytes this "
                                             "route takes",
                                             limit)));
    }
    if (!http.body.empty() && !sink(http.body)) return Fail("the body's reader stopped");
    return {};
  }
  uint64_t got = 0;
  bool too_large = false, stopped = false;
  const bool complete = (*body)([&](const char* data, size_t len) {
    got += len;
    if (got > limit) {
      too_large = true;
      return false;
    }
    if (!sink(std::string_view(data, len))) {
      stopped = true;
      return false;
    }
    return true;
  });
  if (too_large) {
    return Fail(BodyError(
        413, fmt::format("request body is larger than the {} bytes this route takes", limit)));
  }
  if (stopped) return Fail("the body's reader stopped");
  // The library's reader fails when the connection ends before the declared length or the last
  // chunk (the bytes it hands on may be decompressed, so their count is no measure).
  if (!complete) {
    return Fail(BodyError(400, "request body ended early"));
  }
  return {};
}

Result<std::string> Request::ReadBody(uint64_t limit) const {
  std::string out;
  auto r = StreamBody(limit, [&](std::string_view b) {
    out.append(b);
    return true;
  });
  if (!r) return Fail(r.error());
  return out;
}

void WriteBodyError(const httplib::Request& req, httplib::Response& res, const Error& err) {
  const BodyFault* fault = err.As<BodyFault>();
  const int status = fault ? fault->status : 500;
  WriteErrorAnswer(res, status,
                   status == 413   ? "Payload Too Large"
                   : status == 400 ? "Bad Request"
                                   : "HYOK Proxy Error",
                   err.Message());
  res.set_header("Content-Type", "application/vnd.api+json");
  if (status != 413) return;
  // The body is still on its way: the answer goes out now and the connection ends, so that the
  // server library reads none of it, not even as the next request (it would take the body's
  // bytes for a request line and keep them all). The library then finds a descriptor that reads
  // as the end and writes nowhere.
  const int fd = ServedSocket(req);
  if (fd < 0) return;
  std::string answer = fmt::format(
      "HTTP/1.1 413 Payload Too Large\r\nContent-Type: application/vnd.api+json\r\n"
      "Content-Length: {}\r\nConnection: close\r\n\r\n",
      res.body.size());
  answer += res.body;
  for (std::string_view rest = answer; !rest.empty();) {
    const ssize_t n = ::send(fd, rest.data(), rest.size(), MSG_NOSIGNAL);
    if (n <= 0) break;
    rest.remove_prefix(static_cast<size_t>(n));
  }
  ::shutdown(fd, SHUT_WR);
  const int null = ::open("/dev/null", O_RDWR | O_CLOEXEC);
  if (null >= 0) {
    ::dup2(null, fd);
    ::close(null);
  } else {
    ::shutdown(fd, SHUT_RDWR);
  }
}

Handler Chain(const std::vector<Middleware>& mw, Handler h) {
  for (auto it = mw.rbegin(); it != mw.rend(); ++it) h = (*it)(std::move(h));
  return h;
}

void Router::Handle(std::string method, std::string pattern, Handler h, std::vector<Middleware> mw,
                    bool mw_before_405) {
  routes_.push_back(
      Route{std::move(method), SplitPath(pattern), std::move(h), std::move(mw), mw_before_405});
}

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

void Router::Serve(Request& req, httplib::Response& res) const {
  const Route* known = nullptr;
  std::map<std::string, std::string> params;
  std::vector<std::string> allowed;
  for (const Route& r : routes_) {
    if (!Match(r.segments, req.http.target, params)) continue;
    if (r.method == req.http.method) {
      req.params = std::move(params);
      Chain(r.mw, r.handler)(req, res);
      return;
    }
    if (known == nullptr) known = &r;
    allowed.push_back(r.method);
  }
  if (known != nullptr) {
    std::string allow = fmt::format("{}", fmt::join(allowed, ", "));
    Handler not_allowed = [allow](Request&, httplib::Response& r) {
      r.status = 405;
      r.set_header("Allow", allow);
    };
    Match(known->segments, req.http.target, params);
    req.params = std::move(params);
    if (known->mw_before_405) not_allowed = Chain(known->mw, std::move(not_allowed));
    not_allowed(req, res);
    return;
  }
  if (not_found_) {
    not_found_(req, res);
  } else {
    res.status = 404;
  }
}

void WriteErrorAnswer(httplib::Response& res, int status, std::string_view title,
                      std::string_view detail) {
  jsonapi::ErrorObject e;
  e.title = std::string(title);
  e.detail = std::string(detail);
  e.status = std::to_string(status);
  e.meta = jsonapi::Meta{};
  std::string body;
  (void)jsonapi::MarshalErrors(body, std::span<const jsonapi::ErrorObject>(&e, 1));
  res.status = status;
  res.body = std::move(body);
}

void StreamWriter::WriteError(std::string_view explanation, const Error& err) {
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
  if (stream_) stream_->WriteSystemMessageText(msg);
}

Error JoinErrors(const Error& a, const Error& b) {
  return Error(a.Message() + "\n" + b.Message(), {a, b});
}

bool ConstantTimeEqual(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

retryhttp::Header OutgoingHeaders(const httplib::Request& req,
                                  const std::vector<std::string_view>& drop) {
  retryhttp::Header h;
  for (const auto& [name, value] : req.headers) {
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

Result<retryhttp::ResponsePtr> ReverseProxy::Send(Request& req,
                                                  std::shared_ptr<retryhttp::Reader> body,
                                                  int64_t length) const {
  std::string raw = target_.Scheme + "://" + target_.Host + req.http.target;
  auto out = retryhttp::NewHttpRequest(Background(), req.http.method, raw);
  if (!out) return Fail(out.error());
  (*out)->Header = OutgoingHeaders(req.http);
  if (body) {
    (*out)->ContentLength = length;
    (*out)->Body = std::move(body);
  }
  return transport_->RoundTrip(**out);
}

void ReverseProxy::Get(Request& req, httplib::Response& res, const AnswerModifier& modify) const {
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
  res.status = a.status;
  for (const auto& [name, values] : a.header.Fields()) {
    if (IsConnectionHeader(name) || EqualFold(name, "Content-Type")) continue;
    for (const auto& v : values) res.headers.emplace(name, v);
  }
  res.body = std::move(a.body);
  if (std::string ct = a.header.Get("Content-Type"); !ct.empty()) {
    res.set_header("Content-Type", ct);
  }
}

void ReverseProxy::Forward(Request& req, httplib::Response& res, uint64_t limit) const {
  telemetry_.LogTrace("proxy forwarding unhandled request", "method", req.http.method, "path",
                      req.http.path);
  auto declared = DeclaredBodyLength(req.http, limit);
  if (!declared) return WriteBodyError(req.http, res, declared.error());
  Result<retryhttp::ResponsePtr> resp = Fail("request not sent");
  if (req.body == nullptr && req.http.body.empty()) {
    resp = Send(req, nullptr, 0);
  } else {
    // The body streams from the connection to the target as it arrives, through a task that
    // sends the request. A body that ends early or grows too large fails the pipe, which aborts
    // the request to the target: it never receives it whole.
    auto pipe = std::make_shared<Pipe>();
    Result<void> fed;
    {
      std::jthread task([&] {
        // The server library hands on an encoded body decoded: its length is then unknown.
        const bool encoded = req.http.has_header("Content-Encoding");
        const int64_t length = *declared && !encoded ? static_cast<int64_t>(**declared) : 0;
        resp = Send(req, pipe->Reader(), length);
        pipe->CloseRead();
      });
      fed = req.StreamBody(limit, [&](std::string_view b) { return pipe->Push(b).has_value(); });
      pipe->CloseWrite(fed ? std::nullopt : std::optional<Error>(fed.error()));
    }
    if (!fed && fed.error().As<BodyFault>() != nullptr) {
      if (resp) (void)(*resp)->Body->Close();
      telemetry_.LogWarn("proxy refused a request body", "method", req.http.method, "path",
                         req.http.path, "err", fed.error().Message());
      return WriteBodyError(req.http, res, fed.error());
    }
    // Otherwise the target stopped taking the body: its answer, or its failure, goes back.
  }
  if (!resp) {
    telemetry_.LogError("proxy error forwarding request", "err", resp.error().Message());
    res.status = 502;
    return;
  }
  res.status = (*resp)->StatusCode;
  std::string content_type;
  for (const auto& [name, values] : (*resp)->Header.Fields()) {
    if (IsConnectionHeader(name)) continue;
    if (EqualFold(name, "Content-Type")) {
      content_type = values.empty() ? "" : values.front();
      continue;
    }
    for (const auto& v : values) res.headers.emplace(name, v);
  }
  // The answer's body streams to the CLI as it arrives.
  std::shared_ptr<retryhttp::HttpResponse> shared(std::move(*resp));
  auto provide = [shared](size_t, httplib::DataSink& sink) {
    std::array<char, 32 * 1024> buf{};
    auto n = shared->Body->Read(buf);
    if (!n) return false;
    if (*n == 0) {
      sink.done();
      return true;
    }
    return sink.write(buf.data(), *n);
  };
  auto release = [shared](bool) { (void)shared->Body->Close(); };
  if (shared->ContentLength >= 0) {
    res.set_content_provider(
        static_cast<size_t>(shared->ContentLength), content_type,
        [shared](size_t, size_t, httplib::DataSink& sink) {
          std::array<char, 32 * 1024> buf{};
          auto n = shared->Body->Read(buf);
          if (!n || *n == 0) return false;
          return sink.write(buf.data(), *n);
        },
        release);
  } else {
    res.set_chunked_content_provider(content_type, provide, release);
  }
}

Result<void> Pipe::Push(std::string_view bytes) {
  std::unique_lock lock(mu_);
  while (!bytes.empty()) {
    cv_.wait(lock, [&] { return read_closed_ || size_ < max_; });
    if (read_closed_) return Fail("pipe closed by its reader");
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
  if (write_closed_) return;
  write_closed_ = true;
  err_ = std::move(err);
  cv_.notify_all();
}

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
    if (offset_ == c.size()) {
      chunks_.pop_front();
      offset_ = 0;
    }
  }
  cv_.notify_all();
  return n;
}

void Pipe::CloseRead() {
  std::lock_guard lock(mu_);
  read_closed_ = true;
  chunks_.clear();
  size_ = 0;
  offset_ = 0;
  cv_.notify_all();
}

bool Pipe::WaitData() {
  std::unique_lock lock(mu_);
  cv_.wait(lock, [&] { return !chunks_.empty() || write_closed_; });
  return !chunks_.empty();
}

namespace {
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
    return bytes.size();
  }

 private:
  std::shared_ptr<Pipe> p_;
};
}  // namespace

std::unique_ptr<retryhttp::Reader> Pipe::Reader() {
  return std::make_unique<PipeReader>(shared_from_this());
}
std::unique_ptr<retryhttp::Writer> Pipe::Writer() {
  return std::make_unique<PipeWriter>(shared_from_this());
}

}  // namespace zvk::pellamproxy::proxyutil

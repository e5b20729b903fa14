#include "core/components/zorvane/pellamproxy/pellamproxy.h"

#include <arpa/inet.h>
#include <fmt/format.h>
#include <netinet/in.h>
#include <openssl/rand.h>

#include <algorithm>
#include <atomic>
#include <cctype>

#include "core/components/zorvane/pellamproxy/handlers/handlers.h"
#include "core/components/zorvane/pellamproxy/proxyutil/proxyutil.h"
#include "lib/httpserver/httpserver.h"
#include "lib/retryhttp/client.h"

namespace zvk::pellamproxy {

using proxyutil::Handler;
using proxyutil::Middleware;
using proxyutil::Request;
using proxyutil::Response;

namespace {

// The largest request head the proxy reads: the CLI sends a few short fields.
constexpr size_t kHeadLimit = size_t{1} << 20;
constexpr size_t kMaxFields = 1000;

// "localhost" or a loopback address: the only hosts the run token may reach over plain HTTP.
bool LoopbackServiceHost(const std::string& host) {
  if (host == "localhost") return true;
  unsigned char addr[sizeof(in6_addr)];
  if (inet_pton(AF_INET, host.c_str(), addr) == 1) return addr[0] == 127;
  return inet_pton(AF_INET6, host.c_str(), addr) == 1 &&
         IN6_IS_ADDR_LOOPBACK(reinterpret_cast<const in6_addr*>(addr));
}

// Logs and times every request under a name made from its path.
Middleware Telemetry(telemetry::Telemetry tel) {
  return [tel](Handler next) -> Handler {
    return [tel, next = std::move(next)](Request& req, Response& res) {
      const std::string path(req.http.Path());
      std::string name = "proxy_request_handling.";
      for (char c : path) {
        if (std::isalnum(static_cast<unsigned char>(c)) || c == ' ') name += c;
      }
      tel.LogTrace("received request", "method", req.http.Method(), "path", path);
      auto timer = tel.StartTimer(name);
      next(req, res);
      timer.Record();
    };
  };
}

// Whether a request carries the run token as bearer or, with a secret given, the proxy's upload
// secret in its query. Both are compared in constant time.
bool Authorized(const httpserver::Request& req, const std::string& bearer,
                const std::string& secret) {
  if (proxyutil::ConstantTimeEqual(req.Header("Authorization"), bearer)) return true;
  if (secret.empty()) return false;
  auto given = proxyutil::QueryValue(req, handlers::kUploadSecretParam);
  return given && proxyutil::ConstantTimeEqual(*given, secret);
}

// Lets a request through when it is Authorized; otherwise answers 401.
Middleware Authentication(std::string token, telemetry::Telemetry tel, std::string secret = {}) {
  return [token = "Bearer " + token, tel, secret](Handler next) -> Handler {
    return [token, tel, secret, next = std::move(next)](Request& req, Response& res) {
      if (!Authorized(req.http, token, secret)) {
        tel.LogWarn("request unauthorized", "method", req.http.Method(), "path",
                    std::string(req.http.Path()));
        res.Status = 401;
        return;
      }
      next(req, res);
    };
  };
}

// The same check from the head, before the server reads any of the body: a request that is not
// Authorized is answered 401 and its body never taken. With `only_bodies`, a request without a
// body goes on unchecked.
proxyutil::Gate Credentials(std::string token, telemetry::Telemetry tel, std::string secret = {},
                            bool only_bodies = false) {
  return [token = "Bearer " + token, tel, secret, only_bodies](
             const httpserver::Request& req,
             const std::map<std::string, std::string>&) -> std::optional<Response> {
    if (only_bodies && !req.HasBody()) return std::nullopt;
    if (Authorized(req, token, secret)) return std::nullopt;
    tel.LogWarn("request unauthorized", "method", req.Method(), "path", std::string(req.Path()));
    Response res;
    res.Status = 401;
    return res;
  };
}

Result<std::string> RandomSecret() {
  unsigned char buf[32];
  if (RAND_bytes(buf, sizeof buf) != 1) return Fail("failed to make the proxy's upload secret");
  std::string out;
  for (unsigned char b : buf) out += fmt::format("{:02x}", b);
  return out;
}

}  // namespace

struct PellamProxy::Impl {
  telemetry::Telemetry telemetry;
  proxyutil::Router router;
  std::shared_ptr<handlers::StateVersions> stateVersions;
  std::shared_ptr<handlers::StowkeepProxy> stowkeep;
  std::shared_ptr<proxyutil::ReverseProxy> reverse;
  std::unique_ptr<httpserver::Server> server;  // declared last: stops before the routes go
  std::atomic<bool> ready{false};              // the routes are built
  std::atomic<bool> stopped{false};
};

PellamProxy::~PellamProxy() { (void)Stop(); }

Result<void> PellamProxy::Stop() {
  if (!impl_ || impl_->stopped.exchange(true)) return {};
  if (impl_->server) impl_->server->Stop();
  return {};
}

namespace {

// Builds the routes of the proxy over its shared objects.
void Router(PellamProxy::Impl& p, const std::string& addr, const Config& cfg,
            const std::string& secret) {
  auto client = retryhttp::NewClient();
  auto stream = std::make_shared<proxyutil::StreamWriter>(cfg.Stream, p.telemetry);
  handlers::HandlerConcerns c{.telemetry = p.telemetry,
                              .stream = stream,
                              .client = client,
                              .db = std::make_shared<handlers::Database>(),
                              .hyokManager = cfg.HyokManager,
                              .limits = cfg.Limits};
  p.stateVersions = std::make_shared<handlers::StateVersions>(
      c, addr, cfg.PellamURL, hyok::crypto::InitStowkeepReaderWriter(p.telemetry, client), secret);
  // The blob routes' transfers get a client of their own: an upload streams from the CLI's
  // request as the transfer reads it, and must not hold up the service calls while it waits.
  p.stowkeep = std::make_shared<handlers::StowkeepProxy>(
      c, hyok::crypto::InitStowkeepReaderWriter(p.telemetry, retryhttp::NewClient()));
  p.reverse = std::make_shared<proxyutil::ReverseProxy>(cfg.PellamURL, p.telemetry);

  auto sv = p.stateVersions;
  auto sk = p.stowkeep;
  auto rp = p.reverse;
  auto bearer = Authentication(cfg.AuthToken, p.telemetry);
  auto upload_auth = Authentication(cfg.AuthToken, p.telemetry, secret);
  Middleware ctx = [sk](Handler next) { return sk->StowkeepProxyCtx(std::move(next)); };
  // Every route checks its credentials (and the blob routes their state version) from the head,
  // before any of the body is read; the routes that read a body themselves refuse an encoded
  // one; a GET takes no body.
  auto bearer_gate = Credentials(cfg.AuthToken, p.telemetry);
  auto upload_gate = Credentials(cfg.AuthToken, p.telemetry, secret);
  proxyutil::Gate known = [sk](const httpserver::Request&,
                               const std::map<std::string, std::string>& params) {
    return sk->UnknownStateVersion(params);
  };
  const proxyutil::BodyRules creation{
      .BodyLimit = cfg.Limits.StateVersionCreation, .ReadsBody = true, .Gates = {bearer_gate}};
  const proxyutil::BodyRules upload{
      .BodyLimit = cfg.Limits.StateBlob, .ReadsBody = true, .Gates = {upload_gate, known}};
  const proxyutil::BodyRules download{.Gates = {bearer_gate, known}};
  auto& r = p.router;
  r.Handle(
      "POST", "/api/v2/workspaces/{workspaceName}/state-versions",
      [sv](Request& q, Response& s) { sv->Post(q, s); }, {bearer}, false, creation);
  r.Handle("GET", "/api/v2/workspaces/{workspaceName}/current-state-version",
           [sv, rp](Request& q, Response& s) {
             rp->Get(q, s, [sv](proxyutil::Answer& a) { return sv->Get(a); });
           });
  r.Handle(
      "GET", "/state-download/{stateVersionId}",
      [sk](Request& q, Response& s) { sk->GetStateVersion(q, s); }, {bearer, ctx}, true, download);
  r.Handle(
      "PUT", "/state-upload/{stateVersionId}",
      [sk](Request& q, Response& s) { sk->PutStateVersion(q, s); }, {upload_auth, ctx}, true,
      upload);
  r.Handle(
      "GET", "/json-state-download/{stateVersionId}",
      [sk](Request& q, Response& s) { sk->GetJsonStateVersion(q, s); }, {bearer, ctx}, true,
      download);
  r.Handle(
      "PUT", "/json-state-upload/{stateVersionId}",
      [sk](Request& q, Response& s) { sk->PutJsonStateVersion(q, s); }, {upload_auth, ctx}, true,
      upload);
  // What falls through goes to the service exactly as received, content codings included. The
  // service judges its own requests, but a body is spooled here first: only a request that
  // carries the run token has one taken.
  r.NotFound(
      [rp, limit = cfg.Limits.Forwarded](Request& q, Response& s) { rp->Forward(q, s, limit); },
      {.BodyLimit = cfg.Limits.Forwarded,
       .ReadsBody = false,
       .Gates = {Credentials(cfg.AuthToken, p.telemetry, {}, true)}});
}

}  // namespace

Result<std::shared_ptr<PellamProxy>> NewPellamProxy(Config cfg) {
  std::shared_ptr<PellamProxy> proxy(new PellamProxy());
  proxy->impl_ = std::make_unique<PellamProxy::Impl>();
  auto& p = *proxy->impl_;
  p.telemetry = cfg.Telemetry.NewChild("pellamproxy");
  auto secret = RandomSecret();
  if (!secret) return Fail(secret.error());

  // newLocalListener: IPv4 loopback, else IPv6 loopback, on a port the system chooses. The routes
  // are built first: they need the listener's address, so the server starts once they exist and
  // requests wait in the listen queue meanwhile.
  httpserver::Options opts{.Host = "127.0.0.1",
                           .HeadLimit = kHeadLimit,
                           .MaxFields = kMaxFields,
                           .HeadDeadline = cfg.Server.HeadDeadline,
                           .BodyStall = cfg.Server.BodyStall,
                           .WriteDeadline = cfg.Server.WriteDeadline,
                           .AnswerBuffer = cfg.Server.AnswerBuffer,
                           .SendBuffer = cfg.Server.SendBuffer,
                           .MaxConnections = cfg.Server.MaxConnections,
                           .Workers = cfg.Server.Workers,
                           .SpoolDir = cfg.SpoolDir,
                           .SpoolBudget = cfg.Server.SpoolBudget,
                           .SpoolReserve = cfg.Server.SpoolReserve};
  auto global = Telemetry(p.telemetry);
  auto serve = global([&p](Request& q, Response& s) { p.router.Serve(q, s); });
  static constexpr std::string_view kMethods[] = {"GET", "HEAD",  "OPTIONS", "POST",
                                                  "PUT", "PATCH", "DELETE"};
  auto known_method = [](const httpserver::Request& req) {
    return std::find(std::begin(kMethods), std::end(kMethods), req.Method()) != std::end(kMethods);
  };
  opts.OnRequest = [serve, &p, known_method](httpserver::Request& req, Response& res) {
    if (!p.ready) {
      res.Status = 503;
      return;
    }
    if (!known_method(req)) {
      res.Status = 400;
      return;
    }
    Request q{.http = req, .params = {}, .values = {}};
    serve(q, res);
  };
  // Everything that refuses a request is decided from its head, so that its body is never read.
  opts.Admit = [&p, known_method](const httpserver::Request& req) {
    httpserver::Admission verdict;
    if (!p.ready || !known_method(req)) {
      verdict.Refusal.emplace().Status = p.ready ? 400 : 503;
      return verdict;
    }
    return p.router.Admit(req);
  };
  auto server = httpserver::Server::Start(opts);
  if (!server) {
    opts.Host = "::1";
    server = httpserver::Server::Start(opts);
  }
  if (!server) {
    Error err = Errorf("failed to listen on a port: {}", server.error());
    p.telemetry.LogError("failed to launch listener for pellam proxy server", "cause",
                         err.Message());
    proxy->impl_.reset();
    return Fail(err);
  }
  p.server = std::move(*server);
  const int port = p.server->Port();
  proxy->addr_ =
      opts.Host == "::1" ? fmt::format("[::1]:{}", port) : fmt::format("{}:{}", opts.Host, port);
  p.telemetry.LogDebug("pellam proxy server launched", "addr", proxy->addr_);
  Router(p, proxy->addr_, cfg, *secret);
  p.ready = true;
  return proxy;
}

Result<std::shared_ptr<hyok::Manager>> InitHyok(const telemetry::Telemetry& tel, bool enabled,
                                                const hyok::Config& cfg, std::string_view pellamURL,
                                                std::string token,
                                                std::shared_ptr<retryhttp::Client> http) {
  auto u = url::Parse(pellamURL);
  if (!u) {
    tel.LogError("error occurred parsing pellam URL: %w", "EXTRA_VALUE_AT_END",
                 u.error().Message());
    return Fail(Errorf("invalid URL: {}", u.error()));
  }
  auto m = hyok::InitManagerWithEncryptionDataKey(tel, enabled, cfg);
  if (!m) {
    tel.LogError("error occurred initializing HYOK: %w", "EXTRA_VALUE_AT_END", m.error().Message());
    return Fail(Errorf("failed to initialize HYOK: {}", m.error()));
  }
  (*m)->WithDataKeyFetching(u->String(), std::move(token), std::move(http));
  tel.LogDebug("HYOK initialized.  Enabled: %t", "EXTRA_VALUE_AT_END", (*m)->Enabled());
  return *m;
}

Result<std::shared_ptr<PellamProxy>> StartProxy(const telemetry::Telemetry& tel,
                                                std::shared_ptr<hyok::Manager> manager,
                                                std::string token, std::string_view host,
                                                std::shared_ptr<stream::StreamWriter> out,
                                                std::string_view scheme, std::string spool_dir) {
  if (!manager || !manager->Enabled()) return std::shared_ptr<PellamProxy>();
  auto timer = tel.StartTimer("start_pellam_proxy");
  std::shared_ptr<PellamProxy> proxy;
  url::URL upstream;
  upstream.Scheme = "https";
  upstream.Host = std::string(host);
  if (scheme == "http" && LoopbackServiceHost(upstream.Hostname())) upstream.Scheme = "http";
  auto r = tel.Trace("Start pellam proxy", [&]() -> Result<void> {
    auto p = NewPellamProxy({.PellamURL = upstream,
                             .Telemetry = tel,
                             .AuthToken = std::move(token),
                             .HyokManager = manager,
                             .Stream = std::move(out),
                             .SpoolDir = std::move(spool_dir)});
    if (!p) return Fail(Errorf("failed initializing QRM Zorvane proxy: {}", p.error()));
    proxy = *p;
    return {};
  });
  timer.Record();
  if (!r) return Fail(r.error());
  tel.LogDebug("Started QRM Zorvane proxy", "proxy_address", proxy->Addr(), "proxy_forwarding_to",
               upstream.String());
  return proxy;
}

Result<void> StopProxy(const telemetry::Telemetry& tel, const std::shared_ptr<PellamProxy>& proxy) {
  if (!proxy) return {};
  auto timer = tel.StartTimer("stop_pellam_proxy");
  auto r = tel.Trace("Stopping Pellam proxy...", [&]() -> Result<void> {
    return tel.Trace("Stop pellam proxy", [&]() -> Result<void> { return proxy->Stop(); });
  });
  timer.Record();
  if (!r) {
    return Fail(
        Errorf("failed to shutdown QRM Zorvane proxy for HYOK, which could impact future runs: {}",
               r.error()));
  }
  return {};
}

}  // namespace zvk::pellamproxy

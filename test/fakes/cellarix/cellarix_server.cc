/*
 * Makes throwaway certificates with the openssl program and runs an httplib server that answers
 * from a table of test-supplied handlers. Every verb pattern leads to Serve, which logs the
 * request, looks up the exact method and path, and calls the handler or answers 404. The server
 * thread pool and the test share the routes and log under one mutex.
 */
#include "test/fakes/cellarix/cellarix_server.h"

#include <cstdlib>
#include <iostream>

namespace zvk::fakes {
namespace {

void Run(const std::string& cmd) {
  if (std::system((cmd + " >/dev/null 2>&1").c_str()) != 0) {
    std::cerr << "command failed: " << cmd << "\n";
    std::abort();
  }
}

}  // namespace

// Order matters: the CA comes first because its key signs both requests. -nodes leaves the keys
// unencrypted, so they load without a passphrase.
CellarixCerts MakeCellarixCerts(const std::string& dir, const std::string& extra_name) {
  CellarixCerts c{dir + "/ca.pem", dir + "/server.pem", dir + "/server.key", dir + "/client.pem",
                  dir + "/client.key"};
  const std::string ec = "-newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes";
  Run("openssl req -x509 " + ec + " -days 1 -subj /CN=cellarix-test-ca -keyout " + dir +
      "/ca.key -out " + c.CA);
  std::string san = "DNS:localhost,IP:127.0.0.1";
  if (!extra_name.empty()) san += ",DNS:" + extra_name;
  const std::string ext = dir + "/server.ext";
  // The inner sh keeps this redirect apart from the one Run appends; in a single command the later
  // >/dev/null would win and leave the file empty.
  Run("sh -c 'printf \"subjectAltName=" + san + "\\n\" > " + ext + "'");
  Run("openssl req " + ec + " -subj /CN=cellarix-server -keyout " + c.ServerKey + " -out " + dir +
      "/server.csr");
  Run("openssl x509 -req -days 1 -in " + dir + "/server.csr -CA " + c.CA + " -CAkey " + dir +
      "/ca.key -CAcreateserial -extfile " + ext + " -out " + c.ServerCert);
  Run("openssl req " + ec + " -subj /CN=cellarix-client -keyout " + c.ClientKey + " -out " + dir +
      "/client.csr");
  Run("openssl x509 -req -days 1 -in " + dir + "/client.csr -CA " + c.CA + " -CAkey " + dir +
      "/ca.key -CAcreateserial -out " + c.ClientCert);
  return c;
}

CellarixServer::CellarixServer(Options opts) {
  if (opts.tls != nullptr) {
    tls_ = true;
    // Passing a CA path makes the server demand a client certificate signed by it; null asks for
    // none.
    server_ = std::make_unique<httplib::SSLServer>(
        opts.tls->ServerCert.c_str(), opts.tls->ServerKey.c_str(),
        opts.require_client_cert ? opts.tls->CA.c_str() : nullptr);
  } else {
    server_ = std::make_unique<httplib::Server>();
  }
  server_->set_keep_alive_timeout(1);
  auto route = [this](const httplib::Request& req, httplib::Response& res) { Serve(req, res); };
  // httplib sends HEAD through the Get handlers too, but the method stays "HEAD", so it needs a
  // route of its own.
  server_->Get(".*", route);
  server_->Post(".*", route);
  server_->Put(".*", route);
  server_->Patch(".*", route);
  server_->Delete(".*", route);
  port_ = server_->bind_to_any_port("127.0.0.1");
  if (port_ <= 0) std::abort();
  // The port is bound before the thread starts, so it is known here. Waiting until the server runs
  // also matters for the destructor: stop() has no effect on a server not yet running, and join()
  // would then hang.
  thread_ = std::thread([this] { server_->listen_after_bind(); });
  while (!server_->is_running()) std::this_thread::yield();
}

CellarixServer::~CellarixServer() {
  server_->stop();
  thread_.join();
}

void CellarixServer::Handle(const std::string& method, const std::string& path, Handler h) {
  std::lock_guard lock(mu_);
  routes_[{method, path}] = std::move(h);
}

void CellarixServer::Reply(const std::string& method, const std::string& path, int status,
                           std::string body) {
  Handle(method, path, [status, body](const httplib::Request&, httplib::Response& res) {
    res.status = status;
    if (!body.empty()) res.set_content(body, "application/json");
  });
}

std::vector<CellarixServer::Logged> CellarixServer::Log() const {
  std::lock_guard lock(mu_);
  return log_;
}

void CellarixServer::ClearLog() {
  std::lock_guard lock(mu_);
  log_.clear();
}

std::string CellarixServer::URL(const std::string& path, const std::string& host) const {
  return std::string(tls_ ? "https://" : "http://") + host + ":" + std::to_string(port_) + path;
}

void CellarixServer::Serve(const httplib::Request& req, httplib::Response& res) {
  Handler h;
  {
    std::lock_guard lock(mu_);
    // httplib decodes `path` but not `target`: for "/a%20b?x=1" `path` is "/a b", `raw_path` is
    // "/a%20b" and `query` is "x=1".
    Logged l{req.method,     req.path, "", req.body, {}, req.target.substr(0, req.target.find('?')),
             req.remote_port};
    const auto q = req.target.find('?');
    if (q != std::string::npos) l.query = req.target.substr(q + 1);
    for (const auto& [k, v] : req.headers) l.headers.emplace(k, v);
    log_.push_back(std::move(l));
    auto it = routes_.find({req.method, req.path});
    if (it != routes_.end()) h = it->second;
  }
  // Runs on a copy and without the lock, so a handler may call Log or Handle itself, and a slow
  // one does not hold up other requests.
  if (h) {
    h(req, res);
    return;
  }
  res.status = 404;
  res.set_content(R"({"errors":[]})", "application/json");
}

}  // namespace zvk::fakes

// A stand-in Cellarix server for tests: plain HTTP or TLS (optionally requiring a client
// certificate signed by the test CA), routes registered by the test, and a log of every request
// it received. Unrouted requests get 404 {"errors":[]}.
#pragma once

#include <httplib.h>

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace zvk::fakes {

// A test CA with a server certificate (for 127.0.0.1, localhost and `extra_name`) and a client
// certificate, made with the openssl program in `dir`.
struct CellarixCerts {
  std::string CA;          // ca.pem
  std::string ServerCert;  // server.pem
  std::string ServerKey;   // server.key
  std::string ClientCert;  // client.pem
  std::string ClientKey;   // client.key
};
// Aborts the test program when openssl fails.
CellarixCerts MakeCellarixCerts(const std::string& dir, const std::string& extra_name = "");

struct CellarixServerOptions {
  const CellarixCerts* tls = nullptr;  // absent: plain HTTP
  bool require_client_cert = false;
};

class CellarixServer {
 public:
  using Options = CellarixServerOptions;
  using Handler = std::function<void(const httplib::Request&, httplib::Response&)>;

  // A request as the server saw it.
  struct Logged {
    std::string method;
    std::string path;
    std::string query;  // raw, as sent
    std::string body;
    std::multimap<std::string, std::string, httplib::detail::ci> headers;
    std::string raw_path;  // the path as sent, escapes kept
    int remote_port = 0;   // the client's port: one per connection
    std::string Header(const std::string& name) const {
      auto it = headers.find(name);
      return it == headers.end() ? "" : it->second;
    }
    bool Has(const std::string& name) const { return headers.count(name) != 0; }
  };

  explicit CellarixServer(Options opts = {});
  ~CellarixServer();
  CellarixServer(const CellarixServer&) = delete;
  CellarixServer& operator=(const CellarixServer&) = delete;

  // Routes `method` and exact `path` (e.g. "/v1/auth/jwt/login") to `h`; a later route for the
  // same pair replaces the earlier one.
  void Handle(const std::string& method, const std::string& path, Handler h);
  // Answers with `status` and the JSON `body`.
  void Reply(const std::string& method, const std::string& path, int status, std::string body);

  std::vector<Logged> Log() const;
  void ClearLog();
  int port() const { return port_; }
  std::string URL(const std::string& path = "", const std::string& host = "127.0.0.1") const;

 private:
  void Serve(const httplib::Request& req, httplib::Response& res);

  bool tls_ = false;
  std::unique_ptr<httplib::Server> server_;
  int port_ = 0;
  std::thread thread_;
  mutable std::mutex mu_;
  std::map<std::pair<std::string, std::string>, Handler> routes_;
  std::vector<Logged> log_;
};

}  // namespace zvk::fakes

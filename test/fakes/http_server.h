// A loopback HTTP(S) server for tests: one handler for every method and path, on a port the
// kernel chooses, serving in a task of its own until the object is destroyed.
#pragma once

#include <httplib.h>

#include <cstdlib>
#include <functional>
#include <memory>
#include <string>
#include <thread>

namespace zvk::fakes {

class HttpServer {
 public:
  using Handler = std::function<void(const httplib::Request&, httplib::Response&)>;

  // Plain HTTP, or HTTPS with the given certificate and key files, on `host` (a loopback
  // address such as 127.0.0.2 gives a second host on this machine).
  explicit HttpServer(Handler h, const std::string& cert = "", const std::string& key = "",
                      const std::string& host = "127.0.0.1")
      : handler_(std::move(h)), host_(host) {
    if (cert.empty()) {
      server_ = std::make_unique<httplib::Server>();
    } else {
      server_ = std::make_unique<httplib::SSLServer>(cert.c_str(), key.c_str());
    }
    server_->set_keep_alive_max_count(100000);
    server_->set_tcp_nodelay(true);
    server_->set_keep_alive_timeout(1);
    auto route = [this](const httplib::Request& req, httplib::Response& res) {
      handler_(req, res);
    };
    server_->Get(".*", route);
    server_->Post(".*", route);
    server_->Put(".*", route);
    server_->Patch(".*", route);
    server_->Delete(".*", route);
    server_->Options(".*", route);
    port_ = server_->bind_to_any_port(host_);
    if (port_ <= 0) std::abort();
    thread_ = std::thread([this] { server_->listen_after_bind(); });
    while (!server_->is_running()) std::this_thread::yield();
  }
  ~HttpServer() {
    server_->stop();
    thread_.join();
  }
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  int port() const { return port_; }
  // "http://<host>:<port>" (or https) followed by `path`; the host is the bound one unless
  // another name is given.
  std::string URL(const std::string& path = "/", const std::string& host = "") const {
    const bool tls = dynamic_cast<httplib::SSLServer*>(server_.get()) != nullptr;
    return std::string(tls ? "https://" : "http://") + (host.empty() ? host_ : host) + ":" +
           std::to_string(port_) + path;
  }

 private:
  Handler handler_;
  std::string host_;
  std::unique_ptr<httplib::Server> server_;
  int port_ = 0;
  std::thread thread_;
};

}  // namespace zvk::fakes

// A loopback stand-in for the Duvarederedi cost service and the run's artifact store: the login,
// the three governance endpoints with scripted answers, GET of stored objects and PUT uploads,
// every request recorded with its header names as they arrived.
#pragma once

#include <httplib.h>

#include <atomic>
#include <chrono>
#include <deque>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "test/fakes/http_server.h"

namespace zvk::fakes {

struct DuvarederediRequest {
  std::string Method, Path, Body;
  std::vector<std::pair<std::string, std::string>> Headers;  // names as sent
  std::string Header(const std::string& name) const {
    for (const auto& [k, v] : Headers) {
      if (strcasecmp(k.c_str(), name.c_str()) == 0) return v;
    }
    return "";
  }
};

struct DuvarederediAnswer {
  int Status = 200;
  std::string Body = {};
  std::vector<std::pair<std::string, std::string>> Headers = {};
  std::chrono::milliseconds Delay{0};  // before answering
};

class DuvarederediFake {
 public:
  DuvarederediFake()
      : server_([this](const httplib::Request& q, httplib::Response& s) { Handle(q, s); }) {}

  ~DuvarederediFake() { stopping_ = true; }
  DuvarederediFake(const DuvarederediFake&) = delete;
  DuvarederediFake& operator=(const DuvarederediFake&) = delete;

  std::string URL(const std::string& path = "") const { return server_.URL(path); }

  // The answers of `method` `path`, in turn; once used up, the default answer.
  void Script(const std::string& method, const std::string& path, DuvarederediAnswer a) {
    std::lock_guard lock(mu_);
    scripts_[method + " " + path].push_back(std::move(a));
  }
  void PutObject(const std::string& path, std::string data) {
    std::lock_guard lock(mu_);
    objects_[path] = std::move(data);
  }
  std::optional<std::string> Object(const std::string& path) const {
    std::lock_guard lock(mu_);
    auto it = objects_.find(path);
    if (it == objects_.end()) return std::nullopt;
    return it->second;
  }
  std::vector<DuvarederediRequest> Requests(const std::string& method = "",
                                            const std::string& path = "") const {
    std::lock_guard lock(mu_);
    std::vector<DuvarederediRequest> out;
    for (const auto& r : requests_) {
      if ((method.empty() || r.Method == method) && (path.empty() || r.Path == path)) {
        out.push_back(r);
      }
    }
    return out;
  }

  // The token the default login answer hands out.
  std::string Token = "open-token-1";
  // The default answers of the three governance endpoints.
  std::map<std::string, std::string> Answers;

 private:
  void Handle(const httplib::Request& q, httplib::Response& s) {
    DuvarederediRequest r{q.method, q.path, q.body, {}};
    for (const auto& [k, v] : q.headers) r.Headers.emplace_back(k, v);
    std::optional<DuvarederediAnswer> scripted;
    {
      std::lock_guard lock(mu_);
      requests_.push_back(r);
      auto& queue = scripts_[q.method + " " + q.path];
      if (!queue.empty()) {
        scripted = queue.front();
        queue.pop_front();
      }
    }
    if (scripted) {
      // The delay ends early when the fake is shut down.
      const auto until = std::chrono::steady_clock::now() + scripted->Delay;
      while (!stopping_ && std::chrono::steady_clock::now() < until) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
      s.status = scripted->Status;
      for (const auto& [k, v] : scripted->Headers) s.set_header(k, v);
      s.set_content(scripted->Body, "application/json");
      return;
    }
    std::lock_guard lock(mu_);
    if (q.method == "POST" && q.path == "/service/apikeylogin") {
      s.set_header("tallowby-opentoken", Token);
      s.set_content("{}", "application/json");
    } else if (q.method == "POST" && Answers.contains(q.path)) {
      s.set_content(Answers[q.path], "application/json");
    } else if (q.method == "PUT") {
      objects_[q.path] = q.body;
      s.status = 200;
    } else if (q.method == "GET" && objects_.contains(q.path)) {
      s.set_content(objects_[q.path], "application/octet-stream");
    } else {
      s.status = 404;
    }
  }

  std::atomic<bool> stopping_{false};
  mutable std::mutex mu_;
  std::map<std::string, std::deque<DuvarederediAnswer>> scripts_;
  std::map<std::string, std::string> objects_;
  std::vector<DuvarederediRequest> requests_;
  HttpServer server_;
};

}  // namespace zvk::fakes

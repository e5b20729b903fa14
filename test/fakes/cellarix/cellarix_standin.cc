/*
 * Plays a Cellarix server in tests by registering HTTP handlers that keep a small token ledger. A
 * login appends a new token to issued_, and the renew, revoke and secret handlers then check the
 * request's token through Live, answering 403 when it fails. Handlers and test-side getters share
 * that ledger under mu_, and the getters return copies, so a test can inspect them while requests
 * still arrive. A login path or secret exists once AllowLogin or SetSecret has registered its
 * route.
 */
#include "test/fakes/cellarix/cellarix_standin.h"

#include <nlohmann/json.hpp>

namespace zvk::fakes {
namespace {

void Deny(httplib::Response& res) {
  res.status = 403;
  res.set_content(R"({"errors":["permission denied"]})", "application/json");
}

}  // namespace

CellarixStandIn::CellarixStandIn(CellarixServer::Options opts) : server_(opts) {
  server_.Handle(
      "PUT", "/v1/auth/token/renew-self",
      [this](const httplib::Request& req, httplib::Response& res) {
        const std::string token = req.get_header_value("X-Cellarix-Token");
        std::lock_guard lock(mu_);
        if (!Live(token)) return Deny(res);
        // Counted after the Live check, so refused renewals leave no trace. The reply carries the
        // lease set at this moment, which may differ from the one the token was issued with.
        ++renewals_[token];
        nlohmann::json out = {
            {"auth",
             {{"client_token", token}, {"lease_duration", lease_}, {"renewable", renewable_}}}};
        res.set_content(out.dump(), "application/json");
      });
  server_.Handle("PUT", "/v1/auth/token/revoke-self",
                 [this](const httplib::Request& req, httplib::Response& res) {
                   const std::string token = req.get_header_value("X-Cellarix-Token");
                   std::lock_guard lock(mu_);
                   if (!Live(token)) return Deny(res);
                   // The token stays in issued_, so Issued() still lists it, while Live now fails:
                   // a second revoke of the same token gets 403.
                   revoked_.insert(token);
                   res.status = 204;
                 });
}

void CellarixStandIn::AllowLogin(const std::string& authPath) {
  server_.Handle(
      "PUT", "/v1/auth/" + authPath + "/login",
      [this, authPath](const httplib::Request& req, httplib::Response& res) {
        // With exceptions off, malformed JSON yields a discarded value that is no object, so it
        // gets the same 400 as a body without a jwt.
        auto body = nlohmann::json::parse(req.body, nullptr, false);
        if (!body.is_object() || !body.contains("jwt") || !body["jwt"].is_string()) {
          res.status = 400;
          res.set_content(R"({"errors":["missing jwt"]})", "application/json");
          return;
        }
        std::lock_guard lock(mu_);
        logins_.push_back({authPath, body["jwt"].get<std::string>(),
                           body.value("role", std::string()),
                           req.get_header_value("X-Cellarix-Namespace")});
        // issued_ only grows and the lock is held, so numbers don't repeat: the first login gets
        // cx-token-1, the second cx-token-2.
        const std::string token = "cx-token-" + std::to_string(issued_.size() + 1);
        issued_.push_back(token);
        nlohmann::json out = {
            {"auth",
             {{"client_token", token}, {"lease_duration", lease_}, {"renewable", renewable_}}}};
        res.set_content(out.dump(), "application/json");
      });
}

void CellarixStandIn::SetLease(int seconds, bool renewable) {
  std::lock_guard lock(mu_);
  lease_ = seconds;
  renewable_ = renewable;
}

void CellarixStandIn::SetSecret(const std::string& path, const std::string& dataJSON,
                                int leaseSeconds) {
  server_.Handle(
      "GET", "/v1/" + path,
      [this, path, dataJSON, leaseSeconds](const httplib::Request& req, httplib::Response& res) {
        {
          std::lock_guard lock(mu_);
          if (!Live(req.get_header_value("X-Cellarix-Token"))) return Deny(res);
        }
        // Built from captured copies, so the lock is no longer needed. A lease of 900 makes the
        // secret renewable, 0 does not.
        nlohmann::json out = {{"lease_id", path + "/lease-1"},
                              {"lease_duration", leaseSeconds},
                              {"renewable", leaseSeconds > 0},
                              {"data", nlohmann::json::parse(dataJSON)}};
        res.set_content(out.dump(), "application/json");
      });
}

std::vector<CellarixStandIn::Login> CellarixStandIn::Logins() const {
  std::lock_guard lock(mu_);
  return logins_;
}

std::vector<std::string> CellarixStandIn::Issued() const {
  std::lock_guard lock(mu_);
  return issued_;
}

std::set<std::string> CellarixStandIn::Revoked() const {
  std::lock_guard lock(mu_);
  return revoked_;
}

int CellarixStandIn::Renewals(const std::string& token) const {
  std::lock_guard lock(mu_);
  auto it = renewals_.find(token);
  return it == renewals_.end() ? 0 : it->second;
}

// Must not lock mu_ itself: std::mutex is not recursive and the handlers already hold it.
bool CellarixStandIn::Live(const std::string& token) const {
  for (const std::string& t : issued_) {
    if (t == token) return !revoked_.contains(token);
  }
  return false;
}

}  // namespace zvk::fakes

// A scripted Cellarix server for the agent's credential steps, on top of CellarixServer: JWT
// logins issue tokens with a chosen lease, renew-self and revoke-self act on those tokens, and
// secrets-engine reads answer scripted data only to a live token.
//
//   fakes::CellarixStandIn cx({.tls = &certs});
//   cx.SetLease(3, true);
//   cx.SetSecret("aws/creds/deploy", R"({"access_key":"AK","secret_key":"SK"})", 900);
//   ... run the steps against cx.server().URL() ...
//   EXPECT_EQ(cx.Revoked().size(), 1);
#pragma once

#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "test/fakes/cellarix/cellarix_server.h"

namespace zvk::fakes {

class CellarixStandIn {
 public:
  // A JWT login as the server received it.
  struct Login {
    std::string authPath;  // the mount between "auth/" and "/login"
    std::string jwt, role, nameSpace;
  };

  explicit CellarixStandIn(CellarixServer::Options opts = {});

  CellarixServer& server() { return server_; }

  // Accepts JWT logins at "/v1/auth/<authPath>/login".
  void AllowLogin(const std::string& authPath);
  // The lease of tokens issued from now on, and whether they are renewable.
  void SetLease(int seconds, bool renewable);
  // GET "/v1/<path>" answers {"lease_id":..., "lease_duration":lease, "data":<dataJSON>} to a live
  // token, 403 "permission denied" to any other.
  void SetSecret(const std::string& path, const std::string& dataJSON, int leaseSeconds = 0);

  std::vector<Login> Logins() const;
  // Tokens in the order they were issued.
  std::vector<std::string> Issued() const;
  std::set<std::string> Revoked() const;
  // Successful renew-self calls of `token`.
  int Renewals(const std::string& token) const;

 private:
  // Whether `token` was issued and is not revoked (caller holds mu_).
  bool Live(const std::string& token) const;

  CellarixServer server_;
  mutable std::mutex mu_;
  int lease_ = 86400;
  bool renewable_ = false;
  std::vector<Login> logins_;
  std::vector<std::string> issued_;
  std::set<std::string> revoked_;
  std::map<std::string, int> renewals_;
};

}  // namespace zvk::fakes

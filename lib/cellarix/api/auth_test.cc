/*
 * Runs the token and login calls against a fake server and a canned login method, checking the
 * recorded requests, the returned secrets and errors, and the client's token afterwards. Replies
 * are registered per verb and path before the call that needs them.
 */
#include "lib/cellarix/api/auth.h"

#include <gtest/gtest.h>

#include "lib/cellarix/api/testing.h"
#include "test/fakes/cellarix/cellarix_server.h"

namespace zvk::cellarix::api {
namespace {

using fakes::CellarixServer;

TEST(TokenAuth, EndpointsSendWhatTheyShould) {
  CellarixServer srv;
  auto c = testing::ClientOf(srv);
  TokenAuth t(c);

  // No token on the client: revoke-self goes without one and its failure comes back as is.
  auto revoke = t.RevokeSelfWithContext(Background(), "unused");
  ASSERT_FALSE(revoke);
  EXPECT_EQ(revoke.error().As<ResponseError>()->StatusCode, 404);
  EXPECT_FALSE(srv.Log().back().Has("X-Cellarix-Token"));
  EXPECT_EQ(srv.Log().size(), 1u);  // not retried

  // An empty body with status 200 is a success without a secret, so the result holds but its
  // optional does not.
  srv.Reply("PUT", "/v1/auth/token/renew-self", 200, "");
  c->SetToken("s.mine");
  auto renewed = t.RenewSelf(60);
  ASSERT_TRUE(renewed);
  EXPECT_FALSE(renewed->has_value());
  EXPECT_EQ(srv.Log().back().Header("X-Cellarix-Token"), "s.mine");
  EXPECT_EQ(srv.Log().back().body, R"({"increment":60})");

  srv.Reply("POST", "/v1/auth/token/create", 200, R"({"auth":{"client_token":"s.child"}})");
  TokenCreateRequest req;
  req.Policies = {"p"};
  req.TTL = "1h";
  auto created = t.Create(req);
  ASSERT_TRUE(created) << created.error().Message();
  EXPECT_EQ((*created)->Auth->ClientToken, "s.child");
  // Unset omitempty fields are absent, while the four fields without that tag appear with their
  // zero values.
  EXPECT_EQ(
      srv.Log().back().body,
      R"({"display_name":"","entity_alias":"","num_uses":0,"policies":["p"],"ttl":"1h","type":""})");
}

// Returns the same canned result on each login and ignores the context and the client, so the
// tests cover only what Auth does with it.
class FixedLogin final : public AuthMethod {
 public:
  explicit FixedLogin(SecretOrNone s) : s_(std::move(s)) {}
  SecretOrNone Login(const Context&, Client&) override { return s_; }

 private:
  SecretOrNone s_;
};

TEST(Auth, LoginSetsTheTokenOrSaysWhyNot) {
  CellarixServer srv;
  auto c = testing::ClientOf(srv);
  Secret ok;
  ok.Auth.emplace();
  ok.Auth->ClientToken = "s.login";
  FixedLogin good{std::optional<Secret>(ok)};
  EXPECT_FALSE(c->Auth().Login(Background(), &good).err);
  EXPECT_EQ(c->Token(), "s.login");

  // The secret exists but has no Auth, so it comes back with a warning beside the error.
  FixedLogin no_token{std::optional<Secret>(Secret{})};
  SecretResult missing = c->Auth().Login(Background(), &no_token);
  EXPECT_EQ(missing.err->Message(), "response did not return ClientToken, client token not set");
  EXPECT_EQ(missing.secret->Warnings->back(), "expected secret to contain ClientToken");

  FixedLogin failing(Fail("boom"));
  EXPECT_EQ(c->Auth().Login(Background(), &failing).err->Message(),
            "unable to log in to auth method: boom");
  EXPECT_EQ(c->Auth().Login(Background(), nullptr).err->Message(),
            "no auth method provided for login");
  // `good` supplies a token but no MFA requirement; empty credentials choose the two-phase path,
  // which rejects that.
  SecretResult two = c->Auth().MFALogin(Background(), &good, {});
  EXPECT_EQ(two.err->Message(),
            "assumed two-phase MFA login, returned secret is missing MFARequirements");
}

}  // namespace
}  // namespace zvk::cellarix::api

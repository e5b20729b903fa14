/*
 * Pins the text and JSON forms of the plugin and renewal types, the matching of sudo paths, and
 * the Sys calls for leases, audit, capabilities, replication and MFA. The first two tests call
 * their functions directly. The others each start a fake server, set replies, make calls and look
 * at the results and the last logged request. Order matters inside those tests: replies and the
 * client's token carry over from step to step, and Log().back() refers to the latest request.
 */
#include "lib/cellarix/api/sys.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "lib/cellarix/api/auth.h"
#include "lib/cellarix/api/testing.h"
#include "test/fakes/cellarix/cellarix_server.h"

namespace zvk::cellarix::api {
namespace {

using fakes::CellarixServer;

TEST(PluginType, TextAndJSONForms) {
  EXPECT_EQ(ParsePluginType("auth")->value, 1u);
  // Names match by exact case, so "Auth" is refused where "auth" is accepted.
  EXPECT_EQ(ParsePluginType("Auth").error().Message(), "\"Auth\" is not a supported plugin type");
  PluginType t;
  EXPECT_TRUE(t.UnmarshalJSON("2"));
  EXPECT_EQ(t.value, 2u);
  // An unsupported number is stored even though the call fails, leaving 7 in t, whereas an
  // unsupported name sets it to 0. Callers cannot count on t keeping its earlier value after an
  // error.
  EXPECT_EQ(t.UnmarshalJSON("7").error().Message(), "7 is not a supported plugin type");
  EXPECT_EQ(t.value, 7u);
  EXPECT_EQ(t.UnmarshalJSON(R"("bogus")").error().Message(),
            "\"bogus\" is not a supported plugin type");
  EXPECT_EQ(t.value, 0u);
  EXPECT_TRUE(t.UnmarshalJSON(R"("secret")"));
  EXPECT_EQ(t.value, 3u);
  // Writing an unknown value does not fail: 9 becomes the string "unsupported", so the number is
  // lost in JSON. String() of the two types below keeps it in the text.
  EXPECT_EQ(PluginType{9}.MarshalJSON(), R"("unsupported")");
  EXPECT_EQ(PluginRuntimeType{5}.String(), "PluginRuntimeType(5)");
  EXPECT_EQ(RenewBehavior{3}.String(), "RenewBehavior(3)");
  EXPECT_EQ(RenewBehaviorNames().at("ErrorOnErrors").value, 2u);
  EXPECT_FALSE(RenewBehavior{3}.IsARenewBehavior());
}

TEST(IsSudoPath, TemplatesAndPatterns) {
  // The list mixes fixed paths, concrete values for a variable part, and the template text
  // "/sys/audit/{path}" itself. A lease lookup matches with or without a tail, and the tail may
  // span segments, as aws/creds does.
  for (const char* p :
       {"/sys/seal", "/sys/auth/jwt/tune", "/sys/leases/lookup", "/sys/leases/lookup/aws/creds",
        "/sys/audit/{path}", "/sys/plugins/catalog/secret/foo", "/auth/token/accessors/"}) {
    EXPECT_TRUE(IsSudoPath(p)) << p;
  }
  // The whole path has to match: a trailing slash or extra letters make "/sys/seal/" and
  // "/sys/sealed" different paths, and a catalog name covers one segment, so foo/bar falls
  // outside.
  for (const char* p :
       {"/sys/seal/", "/sys/mounts", "/sys/sealed", "/sys/plugins/catalog/secret/foo/bar"}) {
    EXPECT_FALSE(IsSudoPath(p)) << p;
  }
}

TEST(Sys, LeasesAndRenewal) {
  CellarixServer srv;
  srv.Reply("PUT", "/v1/sys/leases/renew", 200,
            R"({"lease_id":"aws/creds/1","lease_duration":3600,"renewable":true})");
  auto c = testing::ClientOf(srv);
  auto renewed = BindRenew(c)("aws/creds/1", 3600);
  ASSERT_TRUE(renewed) << renewed.error().Message();
  // There are two layers to open, the Result and then the optional secret inside it, which the 204
  // case below leaves empty.
  EXPECT_EQ((*renewed)->LeaseDuration, 3600);
  EXPECT_EQ(srv.Log().back().body, R"({"increment":3600,"lease_id":"aws/creds/1"})");

  srv.Reply("PUT", "/v1/sys/leases/renew", 204, "");
  auto empty = c->Sys().Renew("x", 1);
  ASSERT_TRUE(empty);
  EXPECT_FALSE(empty->has_value());
  srv.Reply("PUT", "/v1/sys/leases/renew", 403, R"({"errors":["permission denied"]})");
  EXPECT_THAT(c->Sys().Renew("x", 1).error().Message(), ::testing::HasSubstr("permission denied"));

  for (const char* p : {"/v1/sys/leases/revoke-force/aws/creds", "/v1/sys/leases/revoke/id1",
                        "/v1/sys/leases/revoke-prefix"}) {
    srv.Reply("PUT", p, 204, "");
  }
  // Options are given by position. With the first two flags set the call goes to revoke-force
  // without a body; with all three off it goes to revoke and sends the sync flag.
  RevokeOptions force{"aws/creds", true, true, false};
  ASSERT_TRUE(c->Sys().RevokeWithOptionsWithContext(Background(), &force));
  EXPECT_EQ(srv.Log().back().path, "/v1/sys/leases/revoke-force/aws/creds");
  EXPECT_EQ(srv.Log().back().body, "");
  RevokeOptions plain{"id1", false, false, false};
  ASSERT_TRUE(c->Sys().RevokeWithOptionsWithContext(Background(), &plain));
  EXPECT_EQ(srv.Log().back().path, "/v1/sys/leases/revoke/id1");
  EXPECT_EQ(srv.Log().back().body, R"({"sync":false})");
  // Null options must fail before anything is sent. The count taken here proves it: the null call
  // and the prefix call after it together add just one request.
  const size_t sent = srv.Log().size();
  EXPECT_EQ(c->Sys().RevokeWithOptionsWithContext(Background(), nullptr).error().Message(),
            "nil options provided");
  // An empty prefix must not leave a trailing slash on the path.
  ASSERT_TRUE(c->Sys().RevokePrefixWithContext(Background(), ""));
  EXPECT_EQ(srv.Log().size(), sent + 1);
  EXPECT_EQ(srv.Log().back().path, "/v1/sys/leases/revoke-prefix");
}

TEST(Sys, DataEnvelopeReads) {
  CellarixServer srv;
  auto c = testing::ClientOf(srv);
  srv.Reply("GET", "/v1/sys/audit", 200, R"({"x":1,"errors":null})");
  srv.Reply("GET", "/v1/sys/audit", 200, "");
  // A reply without data is an error, while "data":{} further down is a success with an empty map.
  EXPECT_EQ(c->Sys().ListAuditWithContext(Background()).error().Message(),
            "data from server response is empty");
  srv.Reply("GET", "/v1/sys/audit", 200,
            R"({"data":{"file/":{"type":"file","options":{"path":"/x"},"extra":1}}})");
  auto audits = c->Sys().ListAuditWithContext(Background());
  ASSERT_TRUE(audits) << audits.error().Message();
  EXPECT_EQ(audits->at("file/").Type, "file");
  EXPECT_EQ(audits->at("file/").Options.at("path"), "/x");
  srv.Reply("GET", "/v1/sys/audit", 200, R"({"data":{}})");
  EXPECT_TRUE(c->Sys().ListAuditWithContext(Background())->empty());

  // The hash must be a string; the number 5 is refused and not turned into text.
  srv.Reply("PUT", "/v1/sys/audit-hash/file", 200, R"({"data":{"hash":5}})");
  EXPECT_EQ(c->Sys().AuditHashWithContext(Background(), "file", "in").error().Message(),
            "could not parse hash in response data");

  // Path arguments stay within their segments: "?" and "#" cannot start a query.
  srv.Reply("PUT", "/v1/sys/audit-hash/a?b#c", 200, R"({"data":{"hash":"h"}})");
  EXPECT_EQ(*c->Sys().AuditHashWithContext(Background(), "a?b#c", "in"), "h");
  EXPECT_EQ(srv.Log().back().query, "");
  // A dot-dot segment could climb out of audit-hash to another endpoint, so this call has to fail.
  EXPECT_FALSE(c->Sys().AuditHashWithContext(Background(), "../seal", "in"));

  c->SetToken("s.own");
  // The two capability replies differ in shape: this one lists the rights under the path asked
  // for, the next under "capabilities", and both must be readable.
  srv.Reply("POST", "/v1/sys/capabilities-self", 200, R"({"data":{"kv/x":["read"]}})");
  EXPECT_EQ(*c->Sys().CapabilitiesSelfWithContext(Background(), "kv/x"),
            std::vector<std::string>{"read"});
  srv.Reply("POST", "/v1/sys/capabilities", 200, R"({"data":{"capabilities":["deny"]}})");
  EXPECT_EQ(*c->Sys().CapabilitiesWithContext(Background(), "", "kv/x"),
            std::vector<std::string>{"deny"});

  (void)c->Sys().BillingOverviewWithContext(Background(), false);
  // Passing false leaves refresh_data out of the query altogether and does not send
  // refresh_data=false.
  EXPECT_EQ(srv.Log().back().query, "");
  (void)c->Sys().BillingOverviewWithContext(Background(), true);
  EXPECT_EQ(srv.Log().back().query, "refresh_data=true");

  srv.Reply("GET", "/v1/sys/replication/dr/status", 200,
            R"({"data":{"mode":"primary","state":"running","last_wal":12}})");
  auto dr = c->Sys().ReplicationDRStatusWithContext(Background());
  ASSERT_TRUE(dr) << dr.error().Message();
  EXPECT_EQ(dr->Mode, "primary");
  EXPECT_EQ(dr->LastWAL, 12u);
  srv.Reply("GET", "/v1/sys/replication/status", 200, R"({"x":1})");
  EXPECT_EQ(c->Sys().ReplicationStatusWithContext(Background(), "").error().Message(),
            "empty data in replication status response");
}

TEST(Sys, MFAValidate) {
  CellarixServer srv;
  auto c = testing::ClientOf(srv);
  srv.Reply("POST", "/v1/sys/mfa/validate", 200, "");
  EXPECT_EQ(c->Sys().MFAValidateWithContext(Background(), "id", {}).error().Message(),
            "data from server response is empty");
  // An empty payload must be written as {} and not as null.
  EXPECT_EQ(srv.Log().back().body, R"({"mfa_payload":{},"mfa_request_id":"id"})");
  srv.Reply("POST", "/v1/sys/mfa/validate", 200, R"({"auth":{"client_token":"s.mfa"}})");
  Secret pending;
  // Auth must hold a value before its MFARequirement can be reached, so these two lines cannot be
  // swapped.
  pending.Auth.emplace();
  pending.Auth->MFARequirement.emplace();
  pending.Auth->MFARequirement->MFARequestID = "id";
  auto done = c->Auth().MFAValidate(Background(), pending, {});
  // Here a set err means failure, the reverse of testing a Result.
  ASSERT_FALSE(done.err) << done.err->Message();
  // A successful validation also puts the returned token into the client.
  EXPECT_EQ(c->Token(), "s.mfa");
  // The route would still answer with a token, so this error comes from the secret itself.
  EXPECT_EQ(c->Auth().MFAValidate(Background(), Secret{}, {}).err->Message(),
            "secret does not contain MFARequirements");
}

}  // namespace
}  // namespace zvk::cellarix::api

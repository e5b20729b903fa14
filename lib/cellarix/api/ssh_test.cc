/*
 * Checks the SSH front ends against a fake server that gives canned replies and logs the requests.
 * One test covers the mount point in the paths and the error for a 400 status; the other runs a
 * table of verification replies, with a new server and client for each row.
 */
#include "lib/cellarix/api/ssh.h"

#include <gtest/gtest.h>

#include "lib/cellarix/api/testing.h"
#include "test/fakes/cellarix/cellarix_server.h"

namespace zvk::cellarix::api {
namespace {

using fakes::CellarixServer;

TEST(SSH, CredentialAndSignKeyPaths) {
  CellarixServer srv;
  // The two replies sit under different mounts, so both the custom mount and the default "ssh" of
  // SSH() are exercised.
  srv.Reply("PUT", "/v1/ssh-prod/creds/dev", 200, R"({"data":{"key":"otp-1"}})");
  srv.Reply("PUT", "/v1/ssh/sign/dev", 400, R"({"errors":["bad key"]})");
  auto c = testing::ClientOf(srv);

  auto cred = c->SSHWithMountPoint("ssh-prod").Credential("dev", {{"ip", JSONString("10.0.0.5")}});
  ASSERT_TRUE(cred) << cred.error().Message();
  ASSERT_TRUE(*cred);
  EXPECT_EQ((*cred)->DataValue("key")->AsString(), "otp-1");
  EXPECT_EQ(srv.Log().back().body, R"({"ip":"10.0.0.5"})");

  auto signed_key = c->SSH().SignKey("dev", {});
  ASSERT_FALSE(signed_key);
  // Must hold before the next line, which dereferences the pointer.
  ASSERT_NE(signed_key.error().As<ResponseError>(), nullptr);
  EXPECT_EQ(signed_key.error().As<ResponseError>()->StatusCode, 400);
  EXPECT_EQ(srv.Log().back().path, "/v1/ssh/sign/dev");
}

TEST(SSHHelper, VerifyDecodesTheRecord) {
  struct Case {
    const char* name;
    std::string body;
    bool result;
    std::string error;
  };
  for (const Case& k : std::initializer_list<Case>{
           {"empty", "", false, ""},
           {"no data", R"({"lease_id":"x"})", false, ""},
           {"fields", R"({"data":{"username":"alice","ip":"10.0.0.5","port":22}})", true, ""},
           {"bad ip", R"({"data":{"username":"alice","ip":true}})", false,
            "'ip' expected type 'string', got unconvertible type"},
       }) {
    SCOPED_TRACE(k.name);
    CellarixServer srv;
    srv.Reply("PUT", "/v1/ssh/verify", 200, k.body);
    auto c = testing::ClientOf(srv);
    auto v = c->SSHHelper().Verify("otp-1");
    // Stands before the error branch, whose continue would otherwise skip the check of the request
    // body for failing rows.
    EXPECT_EQ(srv.Log().back().body, R"({"otp":"otp-1"})");
    if (!k.error.empty()) {
      ASSERT_FALSE(v);
      EXPECT_EQ(v.error().Message(), k.error);
      continue;
    }
    ASSERT_TRUE(v) << v.error().Message();
    ASSERT_EQ(v->has_value(), k.result);
    if (k.result) {
      EXPECT_EQ((*v)->Username, "alice");
      EXPECT_EQ((*v)->IP, "10.0.0.5");
      // The reply has no message, so the field stays empty; its "port" is not one of the decoded
      // keys and is ignored.
      EXPECT_EQ((*v)->Message, "");
    }
  }
}

}  // namespace
}  // namespace zvk::cellarix::api

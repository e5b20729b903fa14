/*
 * Checks the Sys status members against a fake server in both directions: the requests they send
 * and the way they read replies. The first test sets no replies and compares the method, path,
 * query and body of each call. The second sets a reply, makes the call and inspects the decoded
 * record or the error. Each test has its own server and client, and in the second a reply must be
 * set before the call that reads it, since later steps set new replies for the same paths.
 */
#include "lib/cellarix/api/sys_status.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>

#include "lib/cellarix/api/testing.h"
#include "test/fakes/cellarix/cellarix_server.h"

namespace zvk::cellarix::api {
namespace {

using fakes::CellarixServer;

// Each member's method, path, query and body bytes.
TEST(SysStatus, RequestsAndBodies) {
  CellarixServer srv;
  auto c = testing::ClientOf(srv);
  auto s = c->Sys();
  InitRequest init;
  // Set and unset members are mixed here, counts of 5 and 3 beside untouched zeros and one key
  // list filled beside one left null, so the expected body shows how each is written.
  init.SecretShares = 5;
  init.SecretThreshold = 3;
  init.RecoveryPGPKeys = std::vector<std::string>{"k"};
  // The results are discarded because the calls get no useful reply; only the request counts. One
  // log entry is demanded per call, so a retry or an extra request would fail the case. The root
  // flow runs all four actions and the other two flows run two each.
  testing::ExpectRequests(
      srv,
      {
          {[&] { (void)s.GenerateRootStatus(); }, "GET", "/v1/sys/generate-root/attempt", "", ""},
          {[&] { (void)s.GenerateRootInit("otp1", ""); }, "PUT", "/v1/sys/generate-root/attempt",
           "", R"({"otp":"otp1","pgp_key":""})"},
          {[&] { (void)s.GenerateRootCancel(); }, "DELETE", "/v1/sys/generate-root/attempt", "",
           ""},
          {[&] { (void)s.GenerateRootUpdate("shard", "n1"); }, "PUT",
           "/v1/sys/generate-root/update", "", R"({"key":"shard","nonce":"n1"})"},
          {[&] { (void)s.GenerateDROperationTokenInit("", "pgp"); }, "PUT",
           "/v1/sys/replication/dr/secondary/generate-operation-token/attempt", "",
           R"({"otp":"","pgp_key":"pgp"})"},
          {[&] { (void)s.GenerateDROperationTokenUpdate("s", ""); }, "PUT",
           "/v1/sys/replication/dr/secondary/generate-operation-token/update", "",
           R"({"key":"s","nonce":""})"},
          {[&] { (void)s.GenerateRecoveryOperationTokenStatus(); }, "GET",
           "/v1/sys/generate-recovery-token/attempt", "", ""},
          {[&] { (void)s.GenerateRecoveryOperationTokenCancel(); }, "DELETE",
           "/v1/sys/generate-recovery-token/attempt", "", ""},
          {[&] { (void)s.HAStatus(); }, "GET", "/v1/sys/ha-status", "", ""},
          {[&] { (void)s.Health(); }, "GET", "/v1/sys/health",
           "drsecondarycode=299&haunhealthycode=299&performancestandbycode=299&removedcode=299&"
           "sealedcode=299&standbycode=299&uninitcode=299",
           ""},
          {[&] { (void)s.InitStatus(); }, "GET", "/v1/sys/init", "", ""},
          {[&] { (void)s.Init(init); }, "PUT", "/v1/sys/init", "",
           R"({"secret_shares":5,"secret_threshold":3,"stored_shares":0,"pgp_keys":null,)"
           R"("recovery_shares":0,"recovery_threshold":0,"recovery_pgp_keys":["k"],)"
           R"("root_token_pgp_key":""})"},
          {[&] { (void)s.Leader(); }, "GET", "/v1/sys/leader", "", ""},
      });
}

TEST(SysStatus, WholeBodyReadings) {
  CellarixServer srv;
  auto c = testing::ClientOf(srv);
  auto s = c->Sys();
  // A standby, sealed or uninitialised server answers 299: a success whose body is read.
  srv.Reply(
      "GET", "/v1/sys/health", 299,
      R"({"initialized":true,"sealed":true,"version":"1.2.3","last_wal":18446744073709551615,)"
      R"("removed_from_cluster":false})");
  auto health = s.Health();
  ASSERT_TRUE(health) << health.error().Message();
  EXPECT_TRUE(health->Sealed);
  // The largest unsigned 64-bit number must come through exactly; a detour through a double would
  // round it up to 2^64.
  EXPECT_EQ(health->LastWAL, 18446744073709551615u);
  // Presence is checked before the value, as false and nothing sent are different answers;
  // ha_connection_healthy is absent from this reply and stays without a value.
  ASSERT_TRUE(health->RemovedFromCluster.has_value());
  EXPECT_FALSE(*health->RemovedFromCluster);
  EXPECT_FALSE(health->HAConnectionHealthy.has_value());
  srv.Reply("GET", "/v1/sys/health", 400, R"({"errors":["down"]})");
  EXPECT_THAT(s.Health().error().Message(), ::testing::HasSubstr("down"));

  srv.Reply("GET", "/v1/sys/init", 200, R"({"initialized":true})");
  // The star takes the bool out of the Result; without it the check would only prove that the call
  // succeeded.
  EXPECT_TRUE(*s.InitStatus());
  srv.Reply("GET", "/v1/sys/init", 200, R"({"initialized":"yes"})");
  // There is no star here: this asserts that the call failed, not that the server is
  // uninitialised.
  EXPECT_FALSE(s.InitStatus());

  srv.Reply("GET", "/v1/sys/ha-status", 200,
            R"({"nodes":[{"hostname":"a","active_node":true,"last_echo":null},)"
            R"({"hostname":"b","last_echo":"2024-01-02T03:04:05.5+01:00"}]})");
  auto ha = s.HAStatus();
  ASSERT_TRUE(ha) << ha.error().Message();
  ASSERT_EQ(ha->Nodes.size(), 2u);
  EXPECT_TRUE(ha->Nodes[0].ActiveNode);
  EXPECT_FALSE(ha->Nodes[0].LastEcho.has_value());
  ASSERT_TRUE(ha->Nodes[1].LastEcho.has_value());
  // 03:04:05.5 at +01:00 is 02:04:05.5 UTC. In whole seconds that is 1704153600 for midnight plus
  // 7445, or 1704161045; ignoring the offset would give 3600 more.
  EXPECT_EQ(std::chrono::system_clock::to_time_t(ha->Nodes[1].LastEcho->Time), 1704161045);

  // An empty body under status 200 must be an error, or the caller would take a blank record for a
  // real answer.
  srv.Reply("GET", "/v1/sys/leader", 200, "");
  EXPECT_FALSE(s.Leader());
  srv.Reply("GET", "/v1/sys/leader", 200, R"({"ha_enabled":true,"active_time":"yesterday"})");
  EXPECT_FALSE(s.Leader());
  srv.Reply("GET", "/v1/sys/leader", 200,
            R"({"ha_enabled":true,"is_self":true,"active_time":"2024-01-02T03:04:05Z",)"
            R"("leader_address":"https://a:8200","raft_applied_index":9})");
  auto leader = s.Leader();
  ASSERT_TRUE(leader) << leader.error().Message();
  EXPECT_TRUE(leader->IsSelf);
  EXPECT_EQ(leader->LeaderAddress, "https://a:8200");
  EXPECT_EQ(leader->RaftAppliedIndex, 9u);

  srv.Reply("PUT", "/v1/sys/generate-root/update", 200,
            R"({"nonce":"n1","progress":2,"required":3,"complete":true,"encoded_token":"e",)"
            R"("otp_length":28})");
  auto gen = s.GenerateRootUpdate("k", "n1");
  ASSERT_TRUE(gen) << gen.error().Message();
  EXPECT_TRUE(gen->Complete);
  EXPECT_EQ(gen->Progress, 2);
  EXPECT_EQ(gen->EncodedToken, "e");
  EXPECT_EQ(gen->OTPLength, 28);
  // A cancel decodes no record, yet a refused one still has to bring back the server's reason.
  srv.Reply("DELETE", "/v1/sys/generate-root/attempt", 403, R"({"errors":["permission denied"]})");
  EXPECT_THAT(s.GenerateRootCancel().error().Message(), ::testing::HasSubstr("permission denied"));
}

}  // namespace
}  // namespace zvk::cellarix::api

/*
 * Checks the seal, rekey, rotation, report and custom-message calls of Sys from both sides of the
 * wire. A fake server records what the client sends, so methods, paths, queries and body bytes can
 * be compared, and it plays back prepared replies, so the decoded records and error texts can be
 * checked too. Listings are the exception: a request callback captures them in the client. The
 * order of steps matters within a test, because a reply must be set before the call that reads it
 * and the log must be cleared before it is tested for emptiness.
 */
#include "lib/cellarix/api/sys_seal.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>

#include "lib/cellarix/api/testing.h"
#include "test/fakes/cellarix/cellarix_server.h"

namespace zvk::cellarix::api {
namespace {

using fakes::CellarixServer;
using ::testing::HasSubstr;

// Each member's method, path, query and body bytes.
TEST(SysSeal, RequestsAndBodies) {
  // Declared before the client that talks to it, so it is destroyed after that client.
  CellarixServer srv;
  auto c = testing::ClientOf(srv);
  auto s = c->Sys();
  // StoredShares and PGPKeys are left at their defaults on purpose of the comparison: the expected
  // body must show them as 0 and null rather than leave them out.
  RekeyInitRequest rekey;
  rekey.SecretShares = 5;
  rekey.SecretThreshold = 3;
  rekey.Backup = true;
  UICustomMessageRequest msg;
  msg.Title = "t";
  msg.Message = "m";
  msg.StartTime = "2024-01-01T00:00:00Z";
  // Copied before the link and options are set, so msg still shows that an empty end time, link
  // and options are absent from the body, while the copy shows the latter two present.
  UICustomMessageRequest linked = msg;
  // WithLink returns a reference to linked, so the assignment to Options changes linked itself and
  // not a copy.
  linked.WithLink("Docs", "https://x/docs").Options = {{"k", JSONInt(1)}};
  // The results are discarded because these rows judge what reached the server, not what came
  // back. The rows also pin the escaping: "team/a" becomes team%2Fa in the query, and "id 1"
  // becomes id%201 in the path. Empty arguments are kept, so RekeyUpdate("k", "") still sends
  // "nonce":"".
  testing::ExpectRequests(
      srv,
      {
          {[&] { (void)s.RekeyStatus(); }, "GET", "/v1/sys/rekey/init", "", ""},
          {[&] { (void)s.RekeyRecoveryKeyVerificationStatus(); }, "GET",
           "/v1/sys/rekey-recovery-key/verify", "", ""},
          {[&] { (void)s.RekeyInit(rekey); }, "PUT", "/v1/sys/rekey/init", "",
           R"({"secret_shares":5,"secret_threshold":3,"stored_shares":0,"pgp_keys":null,)"
           R"("Backup":true,"require_verification":false})"},
          {[&] { (void)s.RekeyCancel(); }, "DELETE", "/v1/sys/rekey/init", "", ""},
          {[&] { (void)s.RekeyCancelWithNonce("n1"); }, "DELETE", "/v1/sys/rekey/init", "",
           R"({"nonce":"n1"})"},
          {[&] { (void)s.RekeyRecoveryKeyCancel(); }, "DELETE", "/v1/sys/rekey-recovery-key/init",
           "", ""},
          {[&] { (void)s.RekeyRecoveryKeyCancelWithNonce("n2"); }, "DELETE",
           "/v1/sys/rekey-recovery-key/init", "", R"({"nonce":"n2"})"},
          {[&] { (void)s.RekeyVerificationCancel(); }, "DELETE", "/v1/sys/rekey/verify", "", ""},
          {[&] { (void)s.RekeyUpdate("k", ""); }, "PUT", "/v1/sys/rekey/update", "",
           R"({"key":"k","nonce":""})"},
          {[&] { (void)s.RekeyRecoveryKeyVerificationUpdate("", "n"); }, "PUT",
           "/v1/sys/rekey-recovery-key/verify", "", R"({"key":"","nonce":"n"})"},
          {[&] { (void)s.RekeyRetrieveRecoveryBackup(); }, "GET",
           "/v1/sys/rekey/recovery-key-backup", "", ""},
          {[&] { (void)s.RekeyDeleteBackup(); }, "DELETE", "/v1/sys/rekey/backup", "", ""},
          {[&] { (void)s.Rotate(); }, "POST", "/v1/sys/rotate", "", ""},
          {[&] { (void)s.KeyStatus(); }, "GET", "/v1/sys/key-status", "", ""},
          {[&] { (void)s.SealStatus(); }, "GET", "/v1/sys/seal-status", "", ""},
          {[&] { (void)s.Seal(); }, "PUT", "/v1/sys/seal", "", ""},
          {[&] { (void)s.ResetUnsealProcess(); }, "PUT", "/v1/sys/unseal", "", R"({"reset":true})"},
          {[&] { (void)s.Unseal("k"); }, "PUT", "/v1/sys/unseal", "", R"({"key":"k"})"},
          {[&] {
             (void)s.UnsealWithOptions({"k", false, true});
           },
           "PUT", "/v1/sys/unseal", "", R"({"key":"k","reset":false,"migrate":true})"},
          {[&] { (void)s.StepDown(); }, "PUT", "/v1/sys/step-down", "", ""},
          {[&] { (void)s.ReportingScan({true}); }, "POST", "/v1/sys/reporting/scan", "",
           R"({"async":true})"},
          {[&] { (void)s.UtilizationReport(); }, "GET", "/v1/sys/utilization-report", "", ""},
          {[&] { (void)s.UtilizationReportWithNamespace("team/a"); }, "GET",
           "/v1/sys/utilization-report", "namespace=team%2Fa", ""},
          {[&] { (void)s.CreateUICustomMessage(msg); }, "POST", "/v1/sys/config/ui/custom-messages",
           "",
           R"({"title":"t","message":"m","authenticated":false,"type":"",)"
           R"("start_time":"2024-01-01T00:00:00Z"})"},
          {[&] { (void)s.UpdateUICustomMessage("id 1", linked); }, "POST",
           "/v1/sys/config/ui/custom-messages/id%201", "",
           R"({"title":"t","message":"m","authenticated":false,"type":"",)"
           R"("start_time":"2024-01-01T00:00:00Z","link":{"Docs":"https://x/docs"},"options":{"k":1}})"},
          {[&] { (void)s.ReadUICustomMessage("abc"); }, "GET",
           "/v1/sys/config/ui/custom-messages/abc", "", ""},
          {[&] { (void)s.DeleteUICustomMessage("abc"); }, "DELETE",
           "/v1/sys/config/ui/custom-messages/abc", "", ""},
      });
  // The fake's HTTP server refuses the LIST method, so listings are checked as the client sends
  // them.
  std::vector<Request> sent;
  // The callback stores a copy of each request, since the checks run after the calls have
  // returned. The vector is captured by reference and so has to outlive the calls made through
  // lister.
  auto lister = c->WithRequestCallbacks({[&](Request& r) { sent.push_back(r); }})->Sys();
  (void)lister.ListUICustomMessages(UICustomMessageListRequest{}.WithActive(false));
  (void)lister.ListUICustomMessages(
      UICustomMessageListRequest{}.WithType("banner").WithAuthenticated(true));
  // An assertion that ends the test, because the lines below index both elements.
  ASSERT_EQ(sent.size(), 2u);
  for (const Request& r : sent) {
    EXPECT_EQ(r.Method, "LIST");
    // The listing path ends with a slash, unlike the path used for creating a message.
    EXPECT_EQ(r.URL.Path, "/v1/sys/config/ui/custom-messages/");
    EXPECT_FALSE(r.BodyBytes);
  }
  // A filter set to false must still appear. The second request sets its type before its
  // authentication flag, yet the expected value names them the other way round, as parameters are
  // matched by key.
  EXPECT_EQ(sent[0].Params, (url::Values{{"active", {"false"}}}));
  EXPECT_EQ(sent[1].Params, (url::Values{{"authenticated", {"true"}}, {"type", {"banner"}}}));

  // Clears the requests of the table above, so that an empty log at the end speaks for the two
  // calls below alone. Both identifiers, a parent-directory segment and one with a line break,
  // must be refused before anything is sent.
  srv.ClearLog();
  EXPECT_FALSE(s.DeleteUICustomMessage(".."));
  EXPECT_FALSE(s.ReadUICustomMessage("a\nb"));
  EXPECT_TRUE(srv.Log().empty());
}

// KeyStatus checks its members singly, so this covers a good reply first and then one reply for
// each way a member can be absent or malformed.
TEST(SysSeal, KeyStatusMembers) {
  CellarixServer srv;
  auto c = testing::ClientOf(srv);
  auto s = c->Sys();
  // Leaves out "encryptions" to show that it is optional, and gives nanoseconds to show that a
  // fraction is accepted.
  srv.Reply("GET", "/v1/sys/key-status", 200,
            R"({"data":{"term":3,"install_time":"2024-01-02T03:04:05.123456789Z"}})");
  auto ok = s.KeyStatus();
  ASSERT_TRUE(ok) << ok.error().Message();
  EXPECT_EQ(ok->Term, 3);
  EXPECT_EQ(ok->Encryptions, 0);
  // In whole seconds: 1704067200 for the start of 2024, plus 86400 for one day, plus 11045 for
  // 03:04:05, gives 1704164645.
  EXPECT_EQ(std::chrono::system_clock::to_time_t(ok->InstallTime.Time), 1704164645);

  struct Case {
    std::string body, error;
  };
  // Apart from the first body, which has no data at all, each has a single fault and otherwise
  // valid members, so the message must come from the intended check. A term of 1.5 is a JSON
  // number but not an integer, hence its different error from the text "3".
  for (const Case& k : std::initializer_list<Case>{
           {R"({"warnings":["w"]})", "data from server response is empty"},
           {R"({"data":{"install_time":"2024-01-02T03:04:05Z"}})", "term not found in response"},
           {R"({"data":{"term":"3","install_time":"2024-01-02T03:04:05Z"}})",
            "could not convert term to a number"},
           {R"({"data":{"term":1.5,"install_time":"2024-01-02T03:04:05Z"}})", "invalid syntax"},
           {R"({"data":{"term":3}})", "install_time not found in response"},
           {R"({"data":{"term":3,"install_time":7}})",
            "could not convert install_time to a string"},
           {R"({"data":{"term":3,"install_time":"2024-01-02T03:04:05"}})", "as RFC 3339"},
           {R"({"data":{"term":3,"install_time":"2024-01-02T03:04:05Z","encryptions":"9"}})",
            "could not convert encryptions to a number"},
       }) {
    // Every case fails on the same lines below, so the trace adds the body that tells them apart.
    SCOPED_TRACE(k.body);
    srv.Reply("GET", "/v1/sys/key-status", 200, k.body);
    auto got = s.KeyStatus();
    // Stops before error() is read from a result that holds a value.
    ASSERT_FALSE(got);
    EXPECT_THAT(got.error().Message(), HasSubstr(k.error));
  }
}

TEST(SysSeal, Readings) {
  CellarixServer srv;
  auto c = testing::ClientOf(srv);
  auto s = c->Sys();
  // The members stand at the top level, without "data", since that is where the seal status is
  // read.
  srv.Reply("PUT", "/v1/sys/unseal", 200,
            R"({"type":"shamir","initialized":true,"sealed":true,"t":3,"n":5,"progress":1,)"
            R"("qrm_link_resource_ID":"r","removed_from_cluster":true})");
  auto seal = s.Unseal("k");
  ASSERT_TRUE(seal) << seal.error().Message();
  EXPECT_EQ(seal->T, 3);
  EXPECT_EQ(seal->QRMLinkResourceID, "r");
  EXPECT_TRUE(seal->RemovedFromCluster.value_or(false));

  srv.Reply("GET", "/v1/sys/rekey/backup", 200,
            R"({"data":{"nonce":"n","keys":{"fp":["a","b"]}}})");
  auto backup = s.RekeyRetrieveBackup();
  ASSERT_TRUE(backup) << backup.error().Message();
  EXPECT_EQ(backup->Keys["fp"], (std::vector<std::string>{"a", "b"}));
  // The same route now answers without "data". Warnings alone do not count as content, so the call
  // must fail.
  srv.Reply("GET", "/v1/sys/rekey/backup", 200, R"({"warnings":["w"]})");
  EXPECT_EQ(s.RekeyRetrieveBackup().error().Message(), "data from server response is empty");

  srv.Reply("GET", "/v1/sys/utilization-report", 200,
            R"({"data":{"namespaces":2,"auth_methods":{"jwt":1},)"
            R"("lease_count_quotas":{"total_lease_count_quotas":1,)"
            R"("global_lease_count_quota":{"name":"g","capacity":10,"count":4}}}})");
  auto report = s.UtilizationReport();
  ASSERT_TRUE(report) << report.error().Message();
  EXPECT_EQ(report->AuthMethods["jwt"], 1);
  // The reply has no "pki" member, and the absence has to remain visible as null instead of
  // becoming a record of zeros.
  EXPECT_FALSE(report->PKI.has_value());
  // Both levels are nullable, so both must be present before the count is read through them.
  ASSERT_TRUE(report->LeaseCountQuotas &&
              report->LeaseCountQuotas->GlobalLeaseCountQuotaInformation);
  EXPECT_EQ(report->LeaseCountQuotas->GlobalLeaseCountQuotaInformation->Count, 4);

  // Custom messages wrap their errors.
  const std::string base = "/v1/sys/config/ui/custom-messages";
  srv.Reply("GET", base + "/abc", 200, R"({"warnings":["w"]})");
  EXPECT_EQ(s.ReadUICustomMessage("abc").error().Message(), "data from server response is empty");
  // A refusal by the server gets a prefix on its message, but the original ResponseError must
  // still be reachable through As, so that callers can inspect it.
  srv.Reply("GET", base + "/abc", 403, R"({"errors":["permission denied"]})");
  auto denied = s.ReadUICustomMessage("abc");
  ASSERT_FALSE(denied);
  EXPECT_THAT(denied.error().Message(), ::testing::StartsWith("error sending request to server: "));
  EXPECT_TRUE(denied.error().As<ResponseError>() != nullptr);
  // Cut-off JSON with status 200: the request itself succeeded, so the prefix must name parsing
  // rather than sending.
  srv.Reply("GET", base + "/abc", 200, "{");
  EXPECT_THAT(s.ReadUICustomMessage("abc").error().Message(),
              ::testing::StartsWith("could not parse secret from server response: "));
  srv.Reply("POST", base, 200, R"({"data":{"id":"x"}})");
  // A default request is enough, as the fake returns the prepared reply whatever the body holds.
  auto created = s.CreateUICustomMessage({});
  ASSERT_TRUE(created) << created.error().Message();
  EXPECT_EQ(created->Data->at("id").AsString(), "x");
  srv.Reply("DELETE", base + "/abc", 400, R"({"errors":["no"]})");
  EXPECT_THAT(s.DeleteUICustomMessage("abc").error().Message(),
              ::testing::StartsWith("error sending request to server: "));
}

// Starts from a filled link, so that a decode which wrongly cleared it would show. The title is
// checked after both "{}" and null, then "Home" must replace title and href together.
TEST(SysSeal, LinkJSONForm) {
  uiCustomMessageLink link{"Docs", "https://x"};
  EXPECT_EQ(*link.MarshalJSON(), R"({"Docs":"https://x"})");
  EXPECT_EQ(*uiCustomMessageLink{}.MarshalJSON(), R"({"":""})");
  ASSERT_TRUE(link.UnmarshalJSON("{}"));
  ASSERT_TRUE(link.UnmarshalJSON("null"));
  EXPECT_EQ(link.Title, "Docs");
  ASSERT_TRUE(link.UnmarshalJSON(R"({"Home":"/"})"));
  EXPECT_EQ(link.Title, "Home");
  EXPECT_EQ(link.Href, "/");
  // The href has to be a text, so a number is an error, and so is an array in place of the object.
  EXPECT_FALSE(link.UnmarshalJSON(R"({"Home":1})"));
  EXPECT_FALSE(link.UnmarshalJSON(R"(["x"])"));
}

}  // namespace
}  // namespace zvk::cellarix::api

/*
 * Runs the plugin members of Sys against a fake server and checks both directions: the method,
 * path, query and body that go out, and the reading of prepared replies. Each test has its own
 * server and a client made for it, so neither the request log nor the replies leak from one test
 * to the next. A reply has to be set before the call that reads it, and setting another for the
 * same method and path replaces the one before.
 */
#include "lib/cellarix/api/sys_plugins.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>

#include "lib/cellarix/api/testing.h"
#include "test/fakes/cellarix/cellarix_server.h"

namespace zvk::cellarix::api {
namespace {

using fakes::CellarixServer;

// Each member's method, path as sent, query and body bytes.
TEST(SysPlugins, RequestsAndBodies) {
  CellarixServer srv;
  auto c = testing::ClientOf(srv);
  auto s = c->Sys();
  // Members left unset here, such as Version and Env, must not show up in the expected body, and
  // Name must appear in the path alone.
  RegisterPluginInput reg;
  reg.Name = "my-plugin";
  reg.Type = PluginTypeSecrets;
  reg.Command = "run";
  reg.SHA256 = "abc";
  ReloadPluginInput reload{"kv", std::nullopt, ""};
  // The odd rows fix the edge cases: an unknown type drops its path segment, type 7 is written as
  // "unsupported", a slash in a name becomes %2F, and a space in the query becomes a plus sign. An
  // empty version is left out by GetPlugin but sent as "version=" by DeregisterPlugin.
  testing::ExpectRequests(
      srv,
      {
          {[&] { (void)s.RegisterPlugin(reg); }, "PUT", "/v1/sys/plugins/catalog/secret/my-plugin",
           "", R"({"type":"secret","command":"run","sha256":"abc"})"},
          {[&] {
             (void)s.GetPlugin({"x", PluginTypeUnknown, ""});
           },
           "GET", "/v1/sys/plugins/catalog/x", "", ""},
          {[&] {
             (void)s.GetPlugin({"a/b", PluginTypeCredential, "v1"});
           },
           "GET", "/v1/sys/plugins/catalog/auth/a%2Fb", "version=v1", ""},
          {[&] {
             (void)s.DeregisterPlugin({"x", PluginType{7}, ""});
           },
           "DELETE", "/v1/sys/plugins/catalog/unsupported/x", "version=", ""},
          {[&] { (void)s.ReloadPlugin(reload); }, "PUT", "/v1/sys/plugins/reload/backend", "",
           R"({"plugin":"kv","mounts":null,"scope":""})"},
          {[&] {
             (void)s.RootReloadPlugin(Background(), {"kv", PluginTypeSecrets, ""});
           },
           "PUT", "/v1/sys/plugins/reload/secret/kv", "", "{}"},
          {[&] {
             (void)s.RootReloadPlugin(Background(), {"kv", PluginTypeSecrets, "global"});
           },
           "PUT", "/v1/sys/plugins/reload/secret/kv", "", R"({"scope":"global"})"},
          {[&] { (void)s.ReloadPluginStatus({"r 1"}); }, "GET",
           "/v1/sys/plugins/reload/backend/status", "reload_id=r+1", ""},
      });
  // Forgets the requests above, so the empty log at the end speaks for the refused calls alone.
  srv.ClearLog();
  RegisterPluginInput dots;
  // As a path segment ".." would name the parent, so it has to fail before anything is sent, as
  // does a name with a line break.
  dots.Name = "..";
  EXPECT_FALSE(s.RegisterPlugin(dots));
  EXPECT_FALSE(s.GetPlugin({"a\nb", PluginTypeSecrets, ""}));
  EXPECT_FALSE(s.RootReloadPlugin(Background(), {"..", PluginTypeSecrets, "global"}));
  EXPECT_TRUE(srv.Log().empty());
}

TEST(SysPlugins, ListingByType) {
  CellarixServer srv;
  auto c = testing::ClientOf(srv);
  auto s = c->Sys();
  // The second entry spells its key "Version" with a capital, yet the value must still reach the
  // Version field.
  const std::string detailed =
      R"("detailed":[{"type":"auth","name":"jwt","builtin":true,"deprecation_status":"supported"},)"
      R"({"type":"secret","name":"kv","oci_image":"img","Version":"v2"}])";
  // The number 5 among the secret plugins is skipped without failing the listing, which leaves
  // "kv" and "pki".
  srv.Reply("GET", "/v1/sys/plugins/catalog", 200,
            R"({"data":{"auth":["a","b"],"secret":["kv",5,"pki"],)" + detailed + "}}");
  auto auth = s.ListPlugins({PluginTypeCredential});
  ASSERT_TRUE(auth) << auth.error().Message();
  ASSERT_EQ(auth->PluginsByType.size(), 1u);
  EXPECT_EQ(auth->PluginsByType[PluginTypeCredential], (std::vector<std::string>{"a", "b"}));
  // The type filter applies to Details too: of the two detailed entries only "jwt" has type
  // "auth".
  ASSERT_EQ(auth->Details.size(), 1u);
  EXPECT_EQ(auth->Details[0].Name, "jwt");
  EXPECT_TRUE(auth->Details[0].Builtin);
  EXPECT_EQ(auth->Details[0].DeprecationStatus, "supported");

  auto all = s.ListPlugins({PluginTypeUnknown});
  ASSERT_TRUE(all) << all.error().Message();
  EXPECT_EQ(all->PluginsByType.size(), 2u);  // no "unknown" or "database" member
  EXPECT_EQ(all->PluginsByType[PluginTypeSecrets], (std::vector<std::string>{"kv", "pki"}));
  ASSERT_EQ(all->Details.size(), 2u);
  EXPECT_EQ(all->Details[1].OCIImage, "img");
  EXPECT_EQ(all->Details[1].Version, "v2");

  struct Case {
    int status;
    std::string body;
    PluginType type;
    std::string error;
  };
  // A missing type is an error only when it was asked for by name. The 403 row shows that the
  // server's own message is not passed on: its body has no data, and that is what gets reported.
  for (const Case& k : std::initializer_list<Case>{
           {200, R"({"data":{"auth":[]}})", PluginTypeDatabase,
            "no database entry in returned data"},
           {200, R"({"data":{"secret":"kv"}})", PluginTypeUnknown,
            R"(unable to parse plugins for "secret" type)"},
           {403, R"({"errors":["permission denied"]})", PluginTypeUnknown,
            "data from server response is empty"},
           {200, R"({"data":{"auth":"a"}})", PluginTypeCredential, "expected"},
       }) {
    SCOPED_TRACE(k.body);
    srv.Reply("GET", "/v1/sys/plugins/catalog", k.status, k.body);
    auto got = s.ListPlugins({k.type});
    ASSERT_FALSE(got);
    EXPECT_THAT(got.error().Message(), ::testing::HasSubstr(k.error));
  }
}

TEST(SysPlugins, ReadingsOfReplies) {
  CellarixServer srv;
  auto c = testing::ClientOf(srv);
  auto s = c->Sys();
  srv.Reply("GET", "/v1/sys/plugins/catalog/secret/kv", 200,
            R"({"data":{"args":["-x"],"builtin":false,"command":"kv","name":"kv","sha256":"ab"}})");
  auto got = s.GetPlugin({"kv", PluginTypeSecrets, ""});
  // Two levels are checked: the call succeeded, and the reply held a plugin.
  ASSERT_TRUE(got && *got);
  EXPECT_EQ((*got)->Args, std::vector<std::string>{"-x"});
  EXPECT_EQ((*got)->SHA256, "ab");
  // A reply without "data" is a success that holds no plugin, not an error.
  srv.Reply("GET", "/v1/sys/plugins/catalog/secret/kv", 200, R"({"warnings":[]})");
  got = s.GetPlugin({"kv", PluginTypeSecrets, ""});
  ASSERT_TRUE(got);
  EXPECT_FALSE(*got);

  // This warning is expected on ordinary calls, because the name travels in the path, so it is
  // dropped while the others keep their order.
  const std::string warn =
      "Endpoint replaced the value of these parameters with the values captured from the "
      "endpoint's path: [name]";
  srv.Reply("PUT", "/v1/sys/plugins/catalog/secret/kv", 200,
            R"({"warnings":["first",")" + warn + R"(","last"]})");
  RegisterPluginInput kv;
  kv.Name = "kv";
  kv.Type = PluginTypeSecrets;
  auto detailed = s.RegisterPluginDetailed(kv);
  ASSERT_TRUE(detailed) << detailed.error().Message();
  EXPECT_EQ(detailed->Warnings, (std::vector<std::string>{"first", "last"}));
  // A 204 has no body to decode and must read as success without warnings.
  srv.Reply("PUT", "/v1/sys/plugins/catalog/secret/kv", 204, "");
  detailed = s.RegisterPluginDetailed(kv);
  ASSERT_TRUE(detailed) << detailed.error().Message();
  EXPECT_TRUE(detailed->Warnings.empty());

  // Only a scope of exactly "global" reads the reload identifier.
  srv.Reply("PUT", "/v1/sys/plugins/reload/backend", 200, R"({"data":{"reload_id":"r1"}})");
  EXPECT_EQ(*s.ReloadPlugin({"kv", std::nullopt, "global"}), "r1");
  EXPECT_EQ(*s.ReloadPlugin({"kv", std::nullopt, "Global"}), "");
  // An identifier that is not a string gives an empty result rather than a failure.
  srv.Reply("PUT", "/v1/sys/plugins/reload/backend", 200, R"({"data":{"reload_id":7}})");
  EXPECT_EQ(*s.ReloadPlugin({"kv", std::nullopt, "global"}), "");

  srv.Reply("GET", "/v1/sys/plugins/reload/backend/status", 200,
            R"({"data":{"reload_id":"r1","results":{"n1":{"timestamp":"2024-01-02T03:04:05Z",)"
            R"("error":"boom"}}}})");
  auto status = s.ReloadPluginStatus({"r1"});
  ASSERT_TRUE(status) << status.error().Message();
  EXPECT_EQ(status->ReloadID, "r1");
  EXPECT_EQ(status->Results["n1"].Error, "boom");
  // 1704164645 is 2024-01-02T03:04:05Z in Unix seconds: 1704153600 for midnight plus 11045.
  EXPECT_EQ(std::chrono::system_clock::to_time_t(status->Results["n1"].Timestamp.Time), 1704164645);
  // With a space for the "T" and no seconds or zone this is not RFC 3339, and one such timestamp
  // fails the whole call.
  srv.Reply("GET", "/v1/sys/plugins/reload/backend/status", 200,
            R"({"data":{"results":{"n1":{"timestamp":"2024-01-02 03:04"}}}})");
  EXPECT_FALSE(s.ReloadPluginStatus({"r1"}));
  srv.Reply("GET", "/v1/sys/plugins/reload/backend/status", 200, "");
  EXPECT_FALSE(s.ReloadPluginStatus({"r1"}));
}

}  // namespace
}  // namespace zvk::cellarix::api

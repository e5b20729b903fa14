/*
 * Checks the mount, auth and remount members of Sys against a fake server that logs each request
 * and gives prepared replies. Requests are compared with the logged method, raw path and body
 * bytes, and replies are read back through the client into the output records. The remount test
 * scripts a sequence of statuses to steer the polling, including a cancel from a second thread.
 * The path test checks that bad arguments fail before anything is sent. Each test builds its own
 * server and client, so replies and log do not carry over between tests.
 */
#include "lib/cellarix/api/sys_mounts.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <functional>

#include "lib/cellarix/api/testing.h"
#include "test/fakes/cellarix/cellarix_server.h"

namespace zvk::cellarix::api {
namespace {

using fakes::CellarixServer;

// A full reply for one mount. It mixes keys matched by member name, such as uuid, with keys that
// need a tag, such as running_plugin_version, and nests a lockout record that sets only one of its
// values.
constexpr const char* kMount =
    R"({"data":{"uuid":"u1","type":"kv","accessor":"kv_1","local":true,"description":"d",)"
    R"("config":{"default_lease_ttl":60,"max_lease_ttl":120,"force_no_cache":true,)"
    R"("user_lockout_config":{"lockout_threshold":3}},"options":{"version":"2"},)"
    R"("seal_wrap":true,"running_plugin_version":"v1.0.0+builtin","plugin_version":""}})";

// Each member's method, path as sent, and body bytes.
TEST(SysMounts, RequestsAndBodies) {
  CellarixServer srv;
  auto c = testing::ClientOf(srv);
  auto s = c->Sys();
  MountConfigInput full;
  full.DefaultLeaseTTL = "1h";
  // Present but empty: the expected body below must contain "description":"", whereas the
  // untouched record must not have the key.
  full.Description = "";
  full.TokenType = "batch";
  full.AuditNonHMACRequestKeys = {"a"};
  // Filled by position: threshold, duration, counter reset, flag. The two empty texts must not
  // show up in the body.
  full.UserLockoutConfig = UserLockoutConfigInput{"5", "", "", true};
  TuneMountConfigInput only_desc;
  only_desc.Description = "";
  MountInput mount;
  mount.Type = "kv";
  mount.Options = StringMap{{"version", "2"}};
  mount.PluginName = "kv";
  struct Case {
    std::function<Result<void>()> call;
    std::string method, path, body;
  };
  // What an untouched MountConfigInput writes. It is spliced into the bodies of EnableAuth and
  // Mount, which carry such a record as "config".
  const std::string four =
      R"({"options":null,"default_lease_ttl":"","max_lease_ttl":"","force_no_cache":false})";
  // The paths show the escaping: a space becomes %20 and a percent sign %25, while the slash in a
  // mount path stays, so "a%b/c" is sent as a%25b/c. The two tune calls given {} differ in type,
  // and so the first sends four keys and the second none.
  const Case cases[] = {
      {[&] { return s.EnableAuth("my/jwt", "jwt", ""); }, "POST", "/v1/sys/auth/my/jwt",
       R"({"type":"jwt","description":"","config":)" + four +
           R"(,"local":false,"seal_wrap":false,"external_entropy_access":false,"options":null})"},
      {[&] { return s.DisableAuth("my jwt"); }, "DELETE", "/v1/sys/auth/my%20jwt", ""},
      {[&] { return s.Mount("kv", mount); }, "POST", "/v1/sys/mounts/kv",
       R"({"type":"kv","description":"","config":)" + four +
           R"(,"local":false,"seal_wrap":false,"external_entropy_access":false,)"
           R"("options":{"version":"2"},"plugin_name":"kv"})"},
      {[&] { return s.Unmount("a%b/c"); }, "DELETE", "/v1/sys/mounts/a%25b/c", ""},
      {[&] { return s.TuneMount("kv", {}); }, "POST", "/v1/sys/mounts/kv/tune",
       R"({"options":null,"default_lease_ttl":"","max_lease_ttl":"","force_no_cache":false})"},
      {[&] { return s.TuneMount("kv", full); }, "POST", "/v1/sys/mounts/kv/tune",
       R"({"options":null,"default_lease_ttl":"1h","description":"","max_lease_ttl":"",)"
       R"("force_no_cache":false,"audit_non_hmac_request_keys":["a"],"token_type":"batch",)"
       R"("user_lockout_config":{"lockout_threshold":"5","lockout_disable":true}})"},
      {[&] { return s.TuneMountAllowNil("kv", {}); }, "POST", "/v1/sys/mounts/kv/tune", "{}"},
      {[&] { return s.TuneMountAllowNil("kv", only_desc); }, "POST", "/v1/sys/mounts/kv/tune",
       R"({"description":""})"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.path);
    srv.ClearLog();
    (void)k.call();  // unrouted: the fake answers 404
    // Exactly one entry also shows that the 404 is not retried.
    ASSERT_EQ(srv.Log().size(), 1u);
    const auto got = srv.Log().back();
    EXPECT_EQ(got.method, k.method);
    // The raw path is compared because a decoded one would hide whether the escaping was right.
    EXPECT_EQ(got.raw_path, k.path);
    EXPECT_EQ(got.body, k.body);
  }
}

TEST(SysMounts, ReadsMountsAndErrors) {
  CellarixServer srv;
  auto c = testing::ClientOf(srv);
  auto s = c->Sys();
  srv.Reply("GET", "/v1/sys/mounts/kv", 200, kMount);
  auto m = s.GetMount("kv");
  ASSERT_TRUE(m) << m.error().Message();
  EXPECT_EQ(m->UUID, "u1");
  EXPECT_EQ(m->Type, "kv");
  EXPECT_EQ(m->Accessor, "kv_1");
  EXPECT_TRUE(m->Local);
  EXPECT_TRUE(m->SealWrap);
  EXPECT_EQ(m->RunningVersion, "v1.0.0+builtin");
  EXPECT_EQ(m->Options.at("version"), "2");
  EXPECT_EQ(m->Config.MaxLeaseTTL, 120);
  ASSERT_TRUE(m->Config.UserLockoutConfig);
  EXPECT_EQ(m->Config.UserLockoutConfig->LockoutThreshold, 3u);

  // An auth method is read below the mounts path, at auth/ plus its name. The status must survive
  // as a ResponseError inside the error, and the server's text must appear in the message.
  srv.Reply("GET", "/v1/sys/mounts/auth/jwt", 403, R"({"errors":["permission denied"]})");
  auto denied = s.GetAuth("jwt");
  ASSERT_FALSE(denied);
  ASSERT_NE(denied.error().As<ResponseError>(), nullptr);
  EXPECT_EQ(denied.error().As<ResponseError>()->StatusCode, 403);
  EXPECT_THAT(denied.error().Message(), ::testing::HasSubstr("permission denied"));

  struct Case {
    const char* body;
    std::string error;  // empty: success
    size_t size = 0;
  };
  // A reply without "data" is an error with a fixed text, but an empty "data" is a valid list of
  // no mounts. "decoder" is a marker, not a message: for a mount that is no object the test asks
  // only for a failure.
  for (const Case& k : std::initializer_list<Case>{
           {R"({"warnings":["w"]})", "data from server response is empty"},
           {R"({"data":{}})", "", 0},
           {R"({"data":{"kv/":{"type":"kv"},"sys/":{"type":"system"}}})", "", 2},
           {R"({"data":{"kv/":"x"}})", "decoder"}}) {
    SCOPED_TRACE(k.body);
    // The same route gets a new reply on each pass, so the latest one has to win.
    srv.Reply("GET", "/v1/sys/mounts", 200, k.body);
    auto l = s.ListMounts();
    if (k.error.empty()) {
      ASSERT_TRUE(l) << l.error().Message();
      EXPECT_EQ(l->size(), k.size);
    } else if (k.error == "decoder") {
      EXPECT_FALSE(l);
    } else {
      ASSERT_FALSE(l);
      EXPECT_EQ(l.error().Message(), k.error);
    }
  }
  srv.Reply("GET", "/v1/sys/mounts/kv/tune", 200, R"({"data":{"default_lease_ttl":30}})");
  auto cfg = s.MountConfig("kv");
  ASSERT_TRUE(cfg) << cfg.error().Message();
  EXPECT_EQ(cfg->DefaultLeaseTTL, 30);
}

TEST(SysMounts, RemountPollsUntilTheOutcome) {
  CellarixServer srv;
  auto c = testing::ClientOf(srv);
  srv.Reply("POST", "/v1/sys/remount", 200, R"({"data":{"migration_id":"m1"}})");
  std::vector<std::string> statuses;
  std::mutex mu;
  // Each status request uses up the front of the list, and an empty list answers "success". "none"
  // stands for a reply that has the identifier but no migration_info.
  srv.Handle("GET", "/v1/sys/remount/status/m1", [&](const auto&, httplib::Response& res) {
    std::lock_guard lock(mu);
    std::string st = statuses.empty() ? "success" : statuses.front();
    if (!statuses.empty()) statuses.erase(statuses.begin());
    res.set_content(st == "none" ? R"({"data":{"migration_id":"m1"}})"
                                 : R"({"data":{"migration_info":{"status":")" + st + R"("}}})",
                    "application/json");
  });
  ASSERT_TRUE(c->Sys().Remount("a", "b"));
  // One POST to start the remount and one status request, as the empty list reports success at
  // once.
  EXPECT_EQ(srv.Log().size(), 2u);
  EXPECT_EQ(srv.Log().front().body, R"({"from":"a","to":"b"})");

  // Three statuses make three polls: neither the missing info nor "in-progress" may end the loop.
  // With the POST that gives the four log entries expected below. The failing reply itself has no
  // migration_id, yet the message must name m1.
  statuses = {"none", "in-progress", "failure"};
  srv.ClearLog();
  EXPECT_EQ(c->Sys().Remount("a", "b").error().Message(),
            "Failure! Error encountered moving mount a to b, with migration ID m1");
  EXPECT_EQ(srv.Log().size(), 4u);

  // A cancelled context ends the waits; the next status request reports the cancellation. The
  // cancel comes once the first status request is in, so that it finds the remount polling.
  statuses = {"in-progress", "in-progress", "in-progress", "in-progress"};
  srv.ClearLog();
  auto [ctx, cancel] = WithCancel(Background());
  std::atomic<std::chrono::steady_clock::time_point> cancelled_at{};
  // The binding is copied into the lambda by an init capture, so the thread holds its own cancel.
  std::jthread canceller([&srv, &cancelled_at, cancel = cancel] {
    auto polled = [&srv] {
      for (const auto& l : srv.Log()) {
        if (l.path == "/v1/sys/remount/status/m1") return true;
      }
      return false;
    };
    // The limit keeps the test from hanging if no status request ever arrives: the thread then
    // cancels anyway.
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!polled() && std::chrono::steady_clock::now() < give_up) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    // Taken before the cancel, so that the measured time covers all of the reaction to it.
    cancelled_at = std::chrono::steady_clock::now();
    cancel();
  });
  // Four "in-progress" entries are queued so that the polling does not run into the "success" of
  // an empty list before the cancel arrives.
  EXPECT_FALSE(c->Sys().RemountWithContext(ctx, "a", "b"));
  const auto returned_at = std::chrono::steady_clock::now();
  canceller.join();
  // The bound shows that the cancel cuts the wait short and that the call does not go on through
  // the remaining statuses.
  EXPECT_LT(returned_at - cancelled_at.load(), std::chrono::seconds(3));
}

TEST(SysPaths, DotSegmentsAndControlCharactersAreRefusedBeforeSending) {
  CellarixServer srv;
  auto c = testing::ClientOf(srv);
  auto s = c->Sys();
  // Covers dot segments at the start, in the middle and alone, and two control characters, newline
  // and 0x7f. Three members are tried so that both mount paths and names are checked.
  for (const char* path : {"..", "kv/../../seal", "./kv", "kv\n", "a\x7f", "../../seal"}) {
    SCOPED_TRACE(path);
    EXPECT_THAT(s.Unmount(path).error().Message(), ::testing::HasSubstr("invalid path argument"));
    EXPECT_FALSE(s.DisableAudit(path));
    EXPECT_FALSE(s.RemountStatus(path));
  }
  EXPECT_TRUE(srv.Log().empty());
  // A name is one segment: its slashes stay escaped inside it.
  EXPECT_FALSE(s.RemountStatus("a/b"));
  // This call fails as well, but only after sending: the one log entry tells it apart from the
  // refusals above.
  ASSERT_EQ(srv.Log().size(), 1u);
  EXPECT_EQ(srv.Log().back().raw_path, "/v1/sys/remount/status/a%2Fb");
}

}  // namespace
}  // namespace zvk::cellarix::api

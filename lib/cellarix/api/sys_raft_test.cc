/*
 * Runs the Sys calls for policies, plugin runtimes, raft snapshots and autopilot against an
 * in-process CellarixServer. A test scripts a reply for a method and path with Reply, makes the
 * call through a client bound to that server, then checks the decoded result, the error text or
 * the request kept in the server's log. Scripting the same method and path again replaces the
 * earlier reply, so one test walks through several server answers in order. Checks on Log().back()
 * must therefore come right after the call they are about. MakeArchive and Noise build the
 * snapshot bodies in memory, and FailingWriter stands in for a sink that cannot accept data.
 */
#include "lib/cellarix/api/sys_raft.h"

#include <archive.h>
#include <archive_entry.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <random>

#include "lib/cellarix/api/testing.h"
#include "test/fakes/cellarix/cellarix_server.h"

namespace zvk::cellarix::api {
namespace {

using fakes::CellarixServer;
using ::testing::HasSubstr;

TEST(SysPolicies, RequestsAndReadings) {
  CellarixServer srv;
  auto c = testing::ClientOf(srv);
  auto s = c->Sys();
  // A reply whose data holds no "keys" member has to give an empty list, not an error.
  srv.Reply("GET", "/v1/sys/policies/acl", 200, R"({"data":{}})");
  auto none = s.ListPolicies();
  ASSERT_TRUE(none) << none.error().Message();
  EXPECT_TRUE(none->empty());
  // The listing goes out as a GET with list=true in the query, which is why the replies here are
  // scripted under GET.
  EXPECT_EQ(srv.Log().back().query, "list=true");
  srv.Reply("GET", "/v1/sys/policies/acl", 200, R"({"data":{"keys":["default","root"]}})");
  EXPECT_EQ(*s.ListPolicies(), (std::vector<std::string>{"default", "root"}));

  // An empty error means the call must succeed with the given policy; otherwise the error text
  // must match exactly.
  struct Case {
    int status;
    const char* body;
    std::string policy, error;
  };
  // The 404 row has both texts empty, so a policy that does not exist reads as success with an
  // empty string. The last three rows keep apart a missing policy member, missing data and a
  // policy of the wrong type.
  for (const Case& k : std::initializer_list<Case>{
           {200, R"({"data":{"policy":"path \"*\" {}"}})", "path \"*\" {}", ""},
           {404, R"({"errors":[]})", "", ""},
           {200, R"({"data":{"name":"p"}})", "", "no policy found in response"},
           {200, R"({"warnings":["w"]})", "", "data from server response is empty"},
           {200, R"({"data":{"policy":5}})", "", "policy in response is not a string"}}) {
    SCOPED_TRACE(k.body);
    srv.Reply("GET", "/v1/sys/policies/acl/p", k.status, k.body);
    auto got = s.GetPolicy("p");
    if (k.error.empty()) {
      ASSERT_TRUE(got) << got.error().Message();
      EXPECT_EQ(*got, k.policy);
    } else {
      EXPECT_EQ(got.error().Message(), k.error);
    }
  }
  // Clearing the log lets the count of 2 below cover just the two writes. Their results are
  // discarded because only the requests matter here.
  srv.ClearLog();
  (void)s.PutPolicy("dev/ops", "rules");
  (void)s.DeletePolicy("dev");
  auto log = srv.Log();
  ASSERT_EQ(log.size(), 2u);
  EXPECT_EQ(log[0].method, "PUT");
  // The slash in "dev/ops" must arrive as %2F, so that the name stays one path segment and does
  // not address a nested path.
  EXPECT_EQ(log[0].raw_path, "/v1/sys/policies/acl/dev%2Fops");
  EXPECT_EQ(log[0].body, R"({"policy":"rules"})");
  EXPECT_EQ(log[1].method, "DELETE");
  EXPECT_EQ(log[1].raw_path, "/v1/sys/policies/acl/dev");
  // A name of ".." is refused before anything is sent: the log still holds the two earlier
  // requests.
  EXPECT_FALSE(s.PutPolicy("..", "x"));
  EXPECT_EQ(srv.Log().size(), 2u);
}

TEST(SysPluginRuntimes, RequestsAndFilter) {
  CellarixServer srv;
  auto c = testing::ClientOf(srv);
  auto s = c->Sys();
  const Context ctx = Background();
  RegisterPluginRuntimeInput reg;
  reg.Name = "gvisor";
  // Type 1 is spelled "container" in the request path and in replies, but goes out as the number 1
  // in the JSON body.
  reg.Type = PluginRuntimeType{1};
  reg.OCIRuntime = "runsc";
  reg.Memory = 5;
  (void)s.RegisterPluginRuntime(ctx, reg);
  EXPECT_EQ(srv.Log().back().method, "PUT");
  EXPECT_EQ(srv.Log().back().raw_path, "/v1/sys/plugins/runtimes/catalog/container/gvisor");
  // The name travels in the path alone, and fields left unset in the input do not appear in the
  // body.
  EXPECT_EQ(srv.Log().back().body, R"({"type":1,"oci_runtime":"runsc","memory_bytes":5})");
  (void)s.DeregisterPluginRuntime(ctx, {"gvisor", PluginRuntimeType{1}});
  EXPECT_EQ(srv.Log().back().method, "DELETE");

  srv.Reply("GET", "/v1/sys/plugins/runtimes/catalog/container/gvisor", 200,
            R"({"data":{"name":"gvisor","type":"container","cpu_nanos":7}})");
  auto got = s.GetPluginRuntime(ctx, {"gvisor", PluginRuntimeType{1}});
  // Two layers are checked: the call succeeded, and it holds a value. The message reads "absent"
  // when only the second one fails.
  ASSERT_TRUE(got && *got) << (got ? "absent" : got.error().Message());
  EXPECT_EQ((*got)->CPU, 7);

  srv.Reply("GET", "/v1/sys/plugins/runtimes/catalog", 200,
            R"({"data":{"runtimes":[{"name":"a","type":"container"},{"name":"b","type":"other"},)"
            R"({"name":"c","type":"container"}]}})");
  // Remembering the log size shows that the unsupported type below is turned down without a
  // request.
  const size_t sent = srv.Log().size();
  ListPluginRuntimesInput unsupported{PluginRuntimeType{0}};
  EXPECT_EQ(s.ListPluginRuntimes(ctx, &unsupported).error().Message(),
            "\"unsupported\" is not a supported runtime type");
  EXPECT_EQ(srv.Log().size(), sent);
  // A null input means no filter, so the entry of type "other" is kept as well and all three come
  // back.
  auto all = s.ListPluginRuntimes(ctx, nullptr);
  ASSERT_TRUE(all && *all);
  EXPECT_EQ((*all)->Runtimes.size(), 3u);
  ListPluginRuntimesInput containers{PluginRuntimeType{1}};
  auto some = s.ListPluginRuntimes(ctx, &containers);
  ASSERT_TRUE(some && *some);
  // The server's reply is the same three entries, so the narrowing happens in the client: a and c
  // remain in their order, which puts c at index 1.
  ASSERT_EQ((*some)->Runtimes.size(), 2u);
  EXPECT_EQ((*some)->Runtimes[1].Name, "c");

  srv.Reply("GET", "/v1/sys/plugins/runtimes/catalog", 500, R"({"errors":["boom"]})");
  EXPECT_EQ(s.ListPluginRuntimes(ctx, nullptr).error().Message(),
            "data from server response is empty");
  // Data that is present but lacks "runtimes" has its own message, distinct from the one for
  // missing data.
  srv.Reply("GET", "/v1/sys/plugins/runtimes/catalog", 200, R"({"data":{}})");
  EXPECT_EQ(s.ListPluginRuntimes(ctx, nullptr).error().Message(),
            "data from server response does not contain runtimes");
}

// A tar archive of (name, content) entries, gzip-compressed unless `gzip` is false.
std::string MakeArchive(const std::vector<std::pair<std::string, std::string>>& entries,
                        bool gzip = true) {
  std::string out;
  struct archive* a = archive_write_new();
  archive_write_set_format_pax_restricted(a);
  if (gzip) archive_write_add_filter_gzip(a);
  // A last block size of 1 turns off padding of the final block, so no filler bytes follow the end
  // of the archive.
  archive_write_set_bytes_in_last_block(a, 1);
  // The output string is passed as the callback's client data. The callback reports n bytes taken,
  // since libarchive treats a negative count as a failure.
  archive_write_open(
      a, &out, nullptr,
      [](struct archive*, void* o, const void* buf, size_t n) -> la_ssize_t {
        static_cast<std::string*>(o)->append(static_cast<const char*>(buf), n);
        return static_cast<la_ssize_t>(n);
      },
      nullptr);
  for (const auto& [name, content] : entries) {
    struct archive_entry* e = archive_entry_new();
    archive_entry_set_pathname(e, name.c_str());
    // The size has to be known before the header is written, because tar stores it ahead of the
    // content.
    archive_entry_set_size(e, static_cast<la_int64_t>(content.size()));
    archive_entry_set_filetype(e, AE_IFREG);
    archive_entry_set_perm(e, 0644);
    archive_write_header(a, e);
    archive_write_data(a, content.data(), content.size());
    archive_entry_free(e);
  }
  // Closing flushes what the tar and gzip layers still hold, so the string is complete only after
  // this call.
  archive_write_close(a);
  archive_write_free(a);
  return out;
}

// Incompressible bytes, so that the archive spans many chunks.
std::string Noise(size_t n) {
  // The fixed seed gives the same bytes on each run, so a failure can be reproduced.
  std::mt19937 gen(7);
  std::string s(n, '\0');
  for (char& ch : s) ch = static_cast<char>(gen());
  return s;
}

// Refuses the first write already, so an error seen by the caller can be traced to the sink and
// not to the snapshot's content.
class FailingWriter final : public retryhttp::Writer {
 public:
  Result<size_t> Write(std::string_view) override { return Fail("disk full"); }
};

TEST(SysRaft, SnapshotSaveWritesEverythingAndChecksTheSeal) {
  CellarixServer srv;
  auto c = testing::ClientOf(srv);
  // 3 << 20 is 3145728 bytes, or 3 MiB.
  const std::string state = Noise(3 << 20);
  struct Case {
    std::string name, body;
    bool verified;
  };
  // A body counts as verified when it is a gzip-compressed tar with a non-empty SHA256SUMS.sealed
  // entry. The entry may stand first or last; a missing or empty one, plain tar, random bytes and
  // an empty body all fail.
  const Case cases[] = {
      {"sealed",
       MakeArchive({{"meta.json", "{}"}, {"state.bin", state}, {"SHA256SUMS.sealed", "x"}}), true},
      {"sealed first", MakeArchive({{"SHA256SUMS.sealed", "sum"}, {"state.bin", state}}), true},
      {"no seal", MakeArchive({{"meta.json", "{}"}, {"state.bin", state}}), false},
      {"empty seal", MakeArchive({{"state.bin", state}, {"SHA256SUMS.sealed", ""}}), false},
      {"not gzip", MakeArchive({{"SHA256SUMS.sealed", "x"}}, false), false},
      {"noise", state, false},
      {"empty", "", false},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    srv.Reply("GET", "/v1/sys/storage/raft/snapshot", 200, k.body);
    retryhttp::StringWriter sink;
    auto r = c->Sys().RaftSnapshot(sink);
    // The sink must hold the whole body even when verification fails, so callers have to look at
    // the result before they trust what was written. Comparing inside EXPECT_TRUE keeps megabytes
    // of binary data out of the failure output.
    EXPECT_TRUE(sink.out == k.body) << sink.out.size() << " of " << k.body.size();
    if (k.verified) {
      EXPECT_TRUE(r) << r.error().Message();
    } else {
      ASSERT_FALSE(r);
      EXPECT_TRUE(r.error().Is(ErrIncompleteSnapshot)) << r.error().Message();
    }
  }
  // The first case is a body that verifies, so the only thing left to fail is the writer. Its own
  // message must come through in place of ErrIncompleteSnapshot.
  srv.Reply("GET", "/v1/sys/storage/raft/snapshot", 200, cases[0].body);
  FailingWriter broken;
  auto r = c->Sys().RaftSnapshot(broken);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "disk full");
}

TEST(SysRaft, RestoreJoinAndErrors) {
  CellarixServer srv;
  auto c = testing::ClientOf(srv);
  const std::string body = Noise(1 << 20);
  // Forcing changes only the path; both rounds must deliver the full 1 MiB body unchanged. A new
  // reader is made per round, as reading uses it up.
  for (bool force : {false, true}) {
    const std::string path =
        force ? "/v1/sys/storage/raft/snapshot-force" : "/v1/sys/storage/raft/snapshot";
    srv.Reply("POST", path, 204, "");
    auto r = c->Sys().RaftSnapshotRestore(std::make_shared<retryhttp::BytesReader>(body), force);
    ASSERT_TRUE(r) << r.error().Message();
    EXPECT_EQ(srv.Log().back().path, path);
    EXPECT_TRUE(srv.Log().back().body == body);
  }
  // A refusal by the server must surface with the server's own text, not as an incomplete
  // snapshot.
  srv.Reply("GET", "/v1/sys/storage/raft/snapshot", 403, R"({"errors":["denied"]})");
  retryhttp::StringWriter sink;
  EXPECT_THAT(c->Sys().RaftSnapshot(sink).error().Message(), HasSubstr("denied"));

  srv.Reply("POST", "/v1/sys/storage/raft/join", 200, R"({"joined":true})");
  RaftJoinRequest join;
  join.LeaderAPIAddr = "https://10.0.0.1:8200";
  join.Retry = true;
  auto joined = c->Sys().RaftJoin(join);
  ASSERT_TRUE(joined) << joined.error().Message();
  EXPECT_TRUE(joined->Joined);
  // Unset fields are sent as empty strings, zero or false instead of being dropped, and the exact
  // comparison also fixes their order.
  EXPECT_EQ(srv.Log().back().body,
            R"({"auto_join":"","auto_join_scheme":"","auto_join_port":0,)"
            R"("leader_api_addr":"https://10.0.0.1:8200","leader_ca_cert":"",)"
            R"("leader_client_cert":"","leader_client_key":"","retry":true,"non_voter":false})");
}

TEST(SysAutopilot, ConfigurationDurationsAndJSONForm) {
  CellarixServer srv;
  auto c = testing::ClientOf(srv);
  const std::string path = "/v1/sys/storage/raft/autopilot/configuration";
  using std::chrono::seconds;
  struct Case {
    const char* value;
    std::optional<seconds> want;  // none: fails
  };
  // A bare number and a quoted one both count as seconds, "2d" is 2 * 86400 = 172800 seconds, and
  // empty text is zero. A fraction such as 1.5 is refused on this path.
  for (const Case& k : std::initializer_list<Case>{{"10", seconds(10)},
                                                   {R"("10")", seconds(10)},
                                                   {R"("2d")", seconds(2 * 86400)},
                                                   {R"("1m")", seconds(60)},
                                                   {R"("")", seconds(0)},
                                                   {R"("abc")", std::nullopt},
                                                   {"1.5", std::nullopt}}) {
    SCOPED_TRACE(k.value);
    srv.Reply("GET", path, 200,
              std::string(R"({"data":{"min_quorum":3,"last_contact_threshold":)") + k.value + "}}");
    auto cfg = c->Sys().RaftAutopilotConfiguration();
    if (k.want) {
      ASSERT_TRUE(cfg && *cfg) << (cfg ? "absent" : cfg.error().Message());
      EXPECT_EQ((*cfg)->LastContactThreshold, *k.want);
      EXPECT_EQ((*cfg)->MinQuorum, 3u);
    } else {
      EXPECT_FALSE(cfg);
    }
  }
  // A 404 is a success that holds no configuration, whereas a 200 without data, further down,
  // gives a configuration with zero fields.
  srv.Reply("GET", path, 404, R"({"errors":[]})");
  auto none = c->Sys().RaftAutopilotConfiguration();
  ASSERT_TRUE(none);
  EXPECT_FALSE(none->has_value());
  srv.Reply("GET", path, 200, R"({"warnings":["w"]})");
  auto zero = c->Sys().RaftAutopilotConfiguration();
  ASSERT_TRUE(zero && *zero);
  EXPECT_EQ((*zero)->MinQuorum, 0u);

  AutopilotConfig cfg;
  // Keys come out in alphabetical order and durations as text, with zero written as "0s".
  EXPECT_EQ(*cfg.MarshalJSON(),
            R"({"cleanup_dead_servers":false,"dead_server_last_contact_threshold":"0s",)"
            R"("disable_upgrade_migration":false,"last_contact_threshold":"0s",)"
            R"("max_trailing_logs":0,"min_quorum":0,"server_stabilization_time":"0s"})");
  // UnmarshalJSON is more lenient than the reply decoding above: 1.5 is cut to 1 second, and the
  // quoted "5" and "true" are taken as a number and a boolean.
  ASSERT_TRUE(cfg.UnmarshalJSON(
      R"({"last_contact_threshold":1.5,"server_stabilization_time":"1m30s",)"
      R"("dead_server_last_contact_threshold":"24h","min_quorum":"5","cleanup_dead_servers":"true"})"));
  EXPECT_EQ(cfg.LastContactThreshold, seconds(1));
  EXPECT_EQ(cfg.MinQuorum, 5u);
  EXPECT_TRUE(cfg.CleanupDeadServers);
  srv.Reply("POST", path, 204, "");
  ASSERT_TRUE(c->Sys().PutRaftAutopilotConfiguration(cfg));
  // Durations are written with their lower units filled in, so "24h" goes back out as "24h0m0s"
  // and the shortened 1.5 as "1s".
  EXPECT_EQ(srv.Log().back().body,
            R"({"cleanup_dead_servers":true,"dead_server_last_contact_threshold":"24h0m0s",)"
            R"("disable_upgrade_migration":false,"last_contact_threshold":"1s",)"
            R"("max_trailing_logs":0,"min_quorum":5,"server_stabilization_time":"1m30s"})");
  EXPECT_FALSE(cfg.UnmarshalJSON("[1]"));
}

TEST(SysAutopilot, StateDRTokenAndSnapshotLoads) {
  CellarixServer srv;
  auto c = testing::ClientOf(srv);
  const std::string path = "/v1/sys/storage/raft/autopilot/state";
  srv.Reply(
      "GET", path, 200,
      R"({"data":{"healthy":true,"failure_tolerance":1,"leader":"n1","voters":["n1"],)"
      R"("servers":{"n1":{"id":"n1","last_term":4,"healthy":true}},)"
      R"("redundancy_zones":{"z":{"servers":["n1"],"voters":["n1"],"failure_tolerance":0}}}})");
  auto st = c->Sys().RaftAutopilotStateWithDRToken("dr-secret");
  ASSERT_TRUE(st && *st) << (st ? "absent" : st.error().Message());
  EXPECT_EQ(srv.Log().back().Header("X-Cellarix-Token"), "dr-secret");
  // The token given to this call stays on the client afterwards, so later requests from the same
  // client carry it too.
  EXPECT_EQ(c->Token(), "dr-secret");
  EXPECT_EQ((*st)->Servers.at("n1").LastTerm, 4u);
  // The text keeps a fixed layout: missing strings leave a gap before the full stop, missing
  // numbers print as 0, and an absent upgrade prints as <nil>.
  EXPECT_EQ((*st)->String(),
            "Healthy: true. FailureTolerance: 1. Leader: n1. OptimisticFailureTolerance: 0\n"
            "Server: ID: n1. Name: . Address: . NodeStatus: . LastContact: . LastTerm: 4. "
            "LastIndex: 0. Healthy: true. StableSince: . Status: . Version: . UpgradeVersion: . "
            "RedundancyZone: . NodeType: \nVoters: [n1]\nNonVoters: []\n"
            "RedundancyZone z: Servers: [n1]. Voters: [n1]. FailureTolerance: 0\nUpgrade: <nil>");
  // Unlike the configuration call, a 200 without data is an error for the state, while a 404 again
  // means no value.
  srv.Reply("GET", path, 200, R"({"warnings":["w"]})");
  EXPECT_EQ(c->Sys().RaftAutopilotState().error().Message(), "data from server response is empty");
  srv.Reply("GET", path, 404, "");
  EXPECT_FALSE(c->Sys().RaftAutopilotState()->has_value());

  srv.ClearLog();
  (void)c->Sys().RaftUnloadSnapshot("");
  (void)c->Sys().RaftForceUnloadSnapshot("s/1");
  auto u = url::Parse("https://blob.example/snap?sig=1");
  (void)c->Sys().RaftLoadCloudSnapshot("daily", *u);
  auto log = srv.Log();
  ASSERT_EQ(log.size(), 3u);
  // An empty snapshot id leaves the bare collection path, with no trailing slash.
  EXPECT_EQ(log[0].raw_path, "/v1/sys/storage/raft/snapshot-load");
  EXPECT_EQ(log[0].method, "DELETE");
  // Forced unloading differs by the force=true query, and the slash in the id is escaped.
  EXPECT_EQ(log[1].raw_path, "/v1/sys/storage/raft/snapshot-load/s%2F1");
  EXPECT_EQ(log[1].query, "force=true");
  EXPECT_EQ(log[2].raw_path, "/v1/sys/storage/raft/snapshot-auto/snapshot-load/daily");
  EXPECT_EQ(log[2].body, R"({"url":"https://blob.example/snap?sig=1"})");
}

}  // namespace
}  // namespace zvk::cellarix::api

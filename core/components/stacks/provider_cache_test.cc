// Dependency locks, the provider cache build and schema gathering against the stand-in core RPC
// server (a real child process speaking gRPC), scripted per test.
#include "core/components/stacks/provider_cache.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <mutex>
#include <nlohmann/json.hpp>

#include "core/components/stacks/diagnostics_test_util.h"
#include "core/components/stacks/framework.h"
#include "core/components/stacks/zvcorerpc/run.h"
#include "test/fakes/corerpc/corerpc.h"
#include "test/fakes/fake_cli.h"
#include "test/fakes/scoped_env.h"

namespace zvk::stacks {
namespace {

using ::testing::ElementsAre;
using ::testing::StartsWith;
namespace corerpc = fakes::corerpc;

// Reduces each diagnostic to a string such as "E broken lock", so a test can compare severity,
// text and order at once. Any severity other than 'E' shows as "W".
std::vector<std::string> Summaries(const sourcebundle::Diagnostics& diags) {
  std::vector<std::string> out;
  for (const auto& d : diags) {
    out.push_back(std::string(d->Severity() == 'E' ? "E " : "W ") + d->Description().Summary);
  }
  return out;
}

// Each test scripts the core's answers through Start, calls the code under test with `svc_`, and
// then reads back what the server received. Script and request log share `dir_`.
class CoreTest : public ::testing::Test {
 protected:
  void Start(const nlohmann::json& dependencies) {
    // The script has to be in the directory before Run starts the child process there.
    dir_.Write(corerpc::kScriptFile, nlohmann::json{{"dependencies", dependencies}}.dump());
    auto c = zvcorerpc::Run(Background(), fakes::FakeCLIPath(), dir_.path(), nullptr, {});
    ASSERT_TRUE(c.has_value()) << c.error().Message();
    client_ = *c;
    svc_ = client_->Dependencies();
  }
  void TearDown() override {
    // `client_` is null if Start failed or the test has already closed and reset it. The result is
    // dropped because tests that care about closing check it themselves.
    if (client_) (void)client_->Close();
  }
  // The recorded requests of one method, in order.
  std::vector<nlohmann::json> Requests(const std::string& method) const {
    std::vector<nlohmann::json> out;
    std::ifstream in(dir_.path() + "/" + corerpc::kRequestsFile);
    // The log holds one JSON object per line, with the method name and the request body.
    for (std::string line; std::getline(in, line);) {
      nlohmann::json j = nlohmann::json::parse(line);
      if (j["method"] == method) out.push_back(j["request"]);
    }
    return out;
  }

  fakes::TempDir dir_;
  std::shared_ptr<zvcorerpc::Client> client_;
  std::shared_ptr<zvcorerpc::DependenciesClient> svc_;
  telemetry::Telemetry tel_;
};

// Opens the lock file twice with the same scripted handle, 7. Only the added error diagnostic
// makes the second attempt return no handle.
TEST_F(CoreTest, LockFileDiagnostics) {
  const nlohmann::json warning = {{"severity", "WARNING"}, {"summary", "old lock"}};
  const nlohmann::json error = {{"severity", "ERROR"}, {"summary", "broken lock"}};
  auto cfg = *sourceaddrs::ParseSource("git::https://example.test/stack.git//deploy");

  Start({{"locks_handle", 7}, {"lock_file_diagnostics", {warning}}});
  auto ok = openDependencyLockFile(Background(), tel_, cfg, ">= 1.0", 3, svc_);
  ASSERT_FALSE(ok.err.has_value()) << ok.err->Message();
  EXPECT_EQ(ok.value.hnd, 7);
  EXPECT_THAT(Summaries(ok.diags), ElementsAre("W old lock"));
  // The protobuf JSON mapping writes 64-bit integers as strings, hence "3" for handle 3. The
  // source shows the lock file resolved inside the configuration's directory.
  EXPECT_EQ(
      Requests("OpenDependencyLockFile").at(0),
      nlohmann::json({{"sourceBundleHandle", "3"},
                      {"sourceAddress",
                       {{"source", "git::https://example.test/stack.git//deploy/.zorvane.lock.vsk"},
                        {"versions", ">= 1.0"}}}}));
  ASSERT_TRUE(ok.value.Close(Background()).has_value());
  EXPECT_EQ(Requests("CloseDependencyLocks").at(0),
            nlohmann::json({{"dependencyLocksHandle", "7"}}));
  // The first child is closed before Start replaces `client_`; value() throws if closing fails,
  // which fails the test.
  client_->Close().value();

  Start({{"locks_handle", 7}, {"lock_file_diagnostics", {warning, error}}});
  auto bad = openDependencyLockFile(Background(), tel_, cfg, "", 3, svc_);
  ASSERT_TRUE(bad.err.has_value());
  EXPECT_TRUE(bad.err->SameAs(errDiagnostics));
  // The script still offers handle 7, so 0 proves that the code discards it when there are error
  // diagnostics.
  EXPECT_EQ(bad.value.hnd, 0);
  EXPECT_THAT(Summaries(bad.diags), ElementsAre("W old lock", "E broken lock"));
  // A lock with no handle closes without a call.
  EXPECT_TRUE(bad.value.Close(Background()).has_value());
}

TEST_F(CoreTest, CacheBuildEventsAndDiagnostics) {
  // Eleven events lead to only six lines below. The empty "pending", "alreadyInstalled", the
  // "queryWarnings" without warnings and the two diagnostics send nothing to the user interface.
  const nlohmann::json events = nlohmann::json::array({
      {{"pending", nlohmann::json::object()}},
      {{"pending", {{"expected", {{{"sourceAddr", "a/b"}}, {{"sourceAddr", "c/d"}}}}}}},
      {{"alreadyInstalled", {{"sourceAddr", "x/y"}}}},
      {{"queryBegin", {{"sourceAddr", "a/b"}, {"versions", "~> 1.0"}}}},
      {{"querySuccess", {{"sourceAddr", "a/b"}, {"version", "1.0.2"}}}},
      {{"queryWarnings", {{"sourceAddr", "a/b"}}}},
      {{"queryWarnings", {{"sourceAddr", "a/b"}, {"warnings", {"deprecated"}}}}},
      {{"diagnostic", {{"severity", "WARNING"}, {"summary", "first"}}}},
      {{"fetchBegin", {{"location", "https://r.test/a"}}}},
      {{"fetchComplete",
        {{"providerVersion", {{"sourceAddr", "a/b"}, {"version", "1.0.2"}}},
         {"authResult", "PARTNER_SIGNED"},
         {"keyIdForDisplay", "K1"}}}},
      {{"diagnostic", {{"severity", "ERROR"}, {"summary", "second"}}}},
  });
  const std::vector<std::string> lines = {
      R"({"type":"providerinst_begin","providers":["a/b","c/d"]})",
      R"({"type":"providerinst_query_begin","provider":"a/b","versions":"~\u003e 1.0"})",
      R"({"type":"providerinst_query_complete","provider":"a/b","version":"1.0.2"})",
      R"({"type":"providerinst_warnings","provider":"a/b","warnings":["deprecated"]})",
      R"({"type":"providerinst_fetch_begin","provider":"","version":""})",
      R"({"type":"providerinst_fetch_complete","auth":"PARTNER_SIGNED","provider":"a/b",)"
      R"("signing_key":"K1","version":"1.0.2"})",
  };
  // The same events run twice, with and without a failure at the end of the stream, to show that
  // what arrived earlier is kept in both cases.
  for (const bool fails : {false, true}) {
    SCOPED_TRACE(fails);
    nlohmann::json script = {{"build_events", events}};
    if (fails) script["build_error"] = "boom";
    Start(script);
    const dependencyLocksInZVCore locks{5, svc_};
    testutil::RecordingSender sender;
    auto r = buildProviderCacheDir(Background(), tel_, dir_.path() + "/providers", locks, sender);
    // The expectation is the same in both rounds: the ERROR diagnostic comes back in order but
    // does not set `err` by itself.
    EXPECT_THAT(Summaries(r.diags), ElementsAre("W first", "E second"));
    std::vector<std::string> want;
    for (const std::string& l : lines) want.push_back(l + "\n");
    // The closing event is sent only when the stream finished without an error.
    if (!fails) want.push_back("{\"type\":\"providerinst_complete\"}\n");
    EXPECT_EQ(sender.lines, want);
    if (fails) {
      ASSERT_TRUE(r.err.has_value());
      EXPECT_EQ(r.err->Message(),
                "failed to build provider plugin cache: rpc error: code = Internal desc = boom");
    } else {
      EXPECT_FALSE(r.err.has_value()) << r.err->Message();
    }
    EXPECT_EQ(Requests("BuildProviderPluginCache").at(0),
              nlohmann::json({{"cacheDir", dir_.path() + "/providers"},
                              {"dependencyLocksHandle", "5"},
                              {"installationMethods", {{{"direct", false}}}}}));
    client_->Close().value();
    // Leaves nothing for TearDown to close a second time after the last round.
    client_.reset();
  }
}

// Follows a recorded provider through both calls: its address, version and hashes must reach the
// lock request, and the new handle must reach the build.
TEST_F(CoreTest, RebuildRecreatesLocksFromRecordedProviders) {
  Start({{"locks_handle", 11}});
  ProviderPackage p;
  p.set_source_addr("a/b");
  p.set_version("1.0.0");
  p.add_hashes("h1:x");
  testutil::RecordingSender sender;
  auto r = rebuildProviderCacheDir(Background(), tel_, "/cache", svc_, {p}, sender);
  ASSERT_FALSE(r.err.has_value()) << r.err->Message();
  EXPECT_EQ(r.value.hnd, 11);
  // No build events are scripted, so the completion line is the only one.
  EXPECT_THAT(sender.lines, ElementsAre("{\"type\":\"providerinst_complete\"}\n"));
  EXPECT_EQ(
      Requests("CreateDependencyLocks").at(0),
      nlohmann::json({{"providerSelections",
                       {{{"sourceAddr", "a/b"}, {"version", "1.0.0"}, {"hashes", {"h1:x"}}}}}}));
  // Handle 11 comes from the lock creation reply; finding it here shows that the build used the
  // new locks.
  EXPECT_EQ(Requests("BuildProviderPluginCache").at(0)["dependencyLocksHandle"], "11");
}

TEST_F(CoreTest, GathersSchemasTwoAtATime) {
  // Puts a description in four places, namely the provider block, one of its attributes, a nested
  // block and a resource type's block, so that each can be checked for removal.
  auto schema = [](const std::string& name) {
    return nlohmann::json{
        {"schema",
         {{"providerConfig",
           {{"block",
             {{"description", {{"description", "provider docs"}}},
              {"attributes", {{{"name", "region"}, {"description", {{"description", "d"}}}}}},
              {"blockTypes",
               {{{"typeName", "nested"},
                 {"block", {{"description", {{"description", "nested docs"}}}}}}}}}}}},
          {"managedResourceTypes",
           {{name, {{"block", {{"description", {{"description", "r"}}}}}}}}}}}};
  };
  auto pkg = [](const std::string& addr) {
    return nlohmann::json{{"sourceAddr", addr}, {"version", "1.0.0"}};
  };
  nlohmann::json schemas = {{"p/a", schema("a_thing")},
                            {"p/b", schema("b_thing")},
                            {"p/c", schema("c_thing")},
                            {"builtin/d", schema("d_thing")},
                            {"p/big", schema("big_thing")}};
  // Just over the 64 MiB bound for one reply.
  schemas["p/big"]["padding"] = (64u << 20) + 1;
  // The 100 ms delay gives fetches time to overlap, so more than two at once would show in the
  // recorded maximum. The oversized package stands between good ones to show that later fetches
  // still run.
  Start({{"cache_handle", 4},
         {"cached_providers", {pkg("p/a"), pkg("p/big"), pkg("p/b"), pkg("p/c")}},
         {"builtin_providers", {pkg("builtin/d")}},
         {"schemas", schemas},
         {"schema_delay_ms", 100}});

  auto got = gatherZorvaneProviderSchemas(Background(), tel_, "/plugins", svc_, client_->Conn());
  std::vector<std::string> addrs;
  for (const auto& [addr, s] : got.schemas) addrs.push_back(addr);
  // Four of the five providers are expected, cached and built-in together; the large one is
  // missing without costing the others their schemas.
  EXPECT_THAT(addrs, ElementsAre("builtin/d", "p/a", "p/b", "p/c"));
  ASSERT_TRUE(got.err.has_value());
  EXPECT_THAT(got.err->Message(), StartsWith("with p/big: rpc error: code = ResourceExhausted"));

  // Documentation is gone from blocks, attributes and nested blocks.
  const auto& a = got.schemas.at("p/a");
  EXPECT_EQ(a.provider_config().block().description().description(), "");
  EXPECT_EQ(a.provider_config().block().attributes(0).description().description(), "");
  EXPECT_EQ(a.provider_config().block().block_types(0).block().description().description(), "");
  EXPECT_EQ(a.managed_resource_types().at("a_thing").block().description().description(), "");

  std::ifstream in(dir_.path() + "/" + corerpc::kSchemaConcurrencyFile);
  int most = 0;
  in >> most;
  // The lower bound is only 1, so the test does not depend on the machine really overlapping the
  // fetches; the upper bound is the one that checks the worker count.
  EXPECT_GE(most, 1);
  EXPECT_LE(most, 2);
  EXPECT_EQ(Requests("OpenProviderPluginCache").at(0), nlohmann::json({{"cacheDir", "/plugins"}}));
  // The cache is closed although one fetch failed, and with the handle that opening it returned.
  EXPECT_EQ(Requests("CloseProviderPluginCache").at(0),
            nlohmann::json({{"providerCacheHandle", "4"}}));
}

// With an empty work list the first index, 0, is already past the end, so both workers stop at
// once and no schema call is made.
TEST_F(CoreTest, NoProvidersGiveNoSchemasAndNoError) {
  Start({{"builtin_providers", nlohmann::json::array()}});
  auto got = gatherZorvaneProviderSchemas(Background(), tel_, "/plugins", svc_, client_->Conn());
  EXPECT_TRUE(got.schemas.empty());
  EXPECT_FALSE(got.err.has_value());
}

}  // namespace
}  // namespace zvk::stacks

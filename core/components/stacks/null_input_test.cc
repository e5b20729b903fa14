// A null among a deployment's inputs, in each way a configuration can give one (a literal, inside
// a map or list, a local, an upstream's JSON null, a store value): a plan job run in process
// against the stand-in core RPC server ends "finished", and the core receives each null as null.
#include <google/protobuf/util/json_util.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "core/components/stacks/cli_install.h"
#include "core/components/stacks/plan_component.h"
#include "core/components/stacks/zvcorerpc/panic_logger.h"
#include "core/components/stacks/zvcorerpc/panics.h"
#include "core/components/stacks/zvdeploycfg/zvdeploycfg_test_util.h"
#include "core/components/zorvane/prep_test_util.h"
#include "internal/feature/feature.h"
#include "lib/dynval/msgpack.h"
#include "proto/zvcorerpc/stacks/stacks.pb.h"
#include "proto/zvcorerpc/zvstacksagent1.pb.h"
#include "test/fakes/blob_store.h"
#include "test/fakes/corerpc/corerpc.h"
#include "test/fakes/fake_cli.h"
#include "test/fakes/scoped_env.h"

namespace zvk::stacks {
namespace {

namespace fs = std::filesystem;

// Six inputs, each reaching null by another route. The names must agree with `names` and `want` in
// the test, the label "net" with the job's upstreams, and the store's path with the values file
// written beside this configuration. The null in the map and in the list sits next to an "x",
// which shows that neighbouring values survive as well.
constexpr std::string_view kDeployConfig = R"(
store "zvvars" "file" {
  path = "./values.zvvars.vsk"
}
upstream_input "net" {
  type   = "stack"
  source = "app.host.test/org/proj/net"
}
locals {
  nothing = null
}
deployment "web" {
  inputs = {
    tags     = null
    in_map   = { a = null, b = "x" }
    in_list  = [null, "x"]
    local    = local.nothing
    upstream = upstream_input.net.gone
    store    = store.zvvars.file.nothing
  }
}
)";

TEST(NullDeploymentInput, ReachesTheCoreAsNull) {
  fakes::TempDir dir;
  const fs::path core_dir = fs::path(dir.path()) / "core";
  fs::create_directories(core_dir);
  fakes::ScopedEnv core_dir_env{fakes::corerpc::kRPCAPIDirEnv, core_dir.string()};
  // Keeps proxy settings of the surrounding environment from diverting the job's HTTP requests,
  // for as long as these objects live.
  fakes::ScopedEnv no_proxy[4] = {{"http_proxy", std::nullopt},
                                  {"https_proxy", std::nullopt},
                                  {"HTTP_PROXY", std::nullopt},
                                  {"HTTPS_PROXY", std::nullopt}};
  auto st = fakes::BlobStore::Start();
  ASSERT_TRUE(st) << st.error().Message();
  fakes::BlobStore& store = **st;

  // The configuration's source bundle, packed as the service hands it out.
  dir.Write("tree/main.zvdeploy.vsk", std::string(kDeployConfig));
  dir.Write("tree/values.zvvars.vsk", "nothing = null\n");
  (void)zvdeploycfg::testutil::MakeBundle(dir.path() + "/tree", dir.path() + "/bundle");
  const std::string archive = dir.path() + "/bundle.tar.gz";
  // With -C and "." the archive holds the bundle's contents at its root, not inside a bundle/
  // directory.
  auto tar = slug::slugtest::RunCmd("tar -czf " + archive + " -C " + dir.path() + "/bundle .");
  ASSERT_EQ(tar.status, 0) << tar.out;
  store.Put("/bundle.tar.gz", zorvane::preptest::Slurp(archive));
  zvstacksagent1::StackConfig raw;
  raw.set_format_version(1);
  store.Put("/raw-config", raw.SerializeAsString());
  // The upstream's published output `gone` is present with a JSON null as its value, which is a
  // different case from an output that is absent.
  store.Put(
      "/net",
      R"({"version":"v1","type":"stack_outputs","published_outputs":{"gone":{"value":null}}})");
  const std::string zip = dir.path() + "/cli.zip";
  ASSERT_TRUE(zorvane::preptest::MakeZip(
      zip, {{"zorvane", zorvane::preptest::Slurp(fakes::FakeCLIPath()), 0755}}, /*stored=*/true));
  // The bytes are kept because they are needed twice: as the download and as the input of the
  // checksum in the job data. Both must come from the same zip.
  const std::string cli = zorvane::preptest::Slurp(zip);
  store.Put("/cli.zip", cli);

  const std::vector<std::string> names = {"tags",  "in_map",   "in_list",
                                          "local", "upstream", "store"};
  nlohmann::json vars = nlohmann::json::object();
  for (const auto& n : names) vars[n] = nlohmann::json::object();
  std::ofstream(core_dir / fakes::corerpc::kScriptFile)
      << nlohmann::json{{"stacks", {{"components", {{"inputVariables", vars}}}}}}.dump();

  const std::string pkg(zvdeploycfg::testutil::kPkg);
  // The job as the component receives it. Its download and upload URLs point at the blob store,
  // "net" ties the stored summary to the upstream_input block of that label, and "web" picks the
  // deployment block to plan.
  const nlohmann::json data = {
      {"stack_plan_operation_id", "op-null"},
      {"job_api_token", "job-token"},
      {"config",
       {{"source_bundle_url", store.URL("/bundle.tar.gz?sig=s")},
        {"stack_config", {{"source", pkg}}},
        {"deploy_config", {{"source", pkg}}},
        {"raw_config_url", store.URL("/raw-config?sig=s")}}},
      {"upstreams", {{"net", {{"output_summary_url", store.URL("/net?sig=s")}}}}},
      {"state", nlohmann::json::object()},
      {"deployment", {{"name", "web"}}},
      {"zorvane_cli",
       {{"version", "1.9.0"},
        {"install",
         {{"version", "1.9.0"},
          {"packages",
           {{zorvanePlatformKey(),
             {{"url", store.URL("/cli.zip?sig=s")},
              {"checksums", {"zh:" + zorvane::preptest::Sha256Hex(cli)}}}}}}}}}},
      {"outputs", {{"raw_plan_url", store.URL("/plans/op-null?sig=s")}}},
      {"replans", 0}};

  // Crashes that other tests of this process recorded would be reported by this job too: the
  // recorder is process-wide. Registering a name again clears its lines.
  for (const zvcorerpc::Panic& p : zvcorerpc::Panics()) (void)zvcorerpc::registerPlugin(p.Name);

  config::Config cfg;
  cfg.Address = "http://127.0.0.1:1";
  cfg.DataDir = dir.path() + "/data";
  cfg.CacheDir = dir.path() + "/cache";
  auto component = newPlanComponent(cfg);
  ASSERT_TRUE(component) << component.error().Message();
  // Execute runs to its end before anything is received, so the channel needs room for all
  // statuses of the job. Two are expected.
  components::JobStatusChan statuses(8);
  const structs::Job job{.Version = 1,
                         .Type = "stack_plan",
                         .Features = *feature::Flags::FromJSON(nlohmann::json::object()),
                         .Data = *structs::JSONMap::FromJSON(data)};
  EXPECT_TRUE((*component)->Execute(job, statuses, {}));
  std::vector<std::string> got;
  std::string last;
  // Drains what was sent without blocking. `last` keeps the data of the final status, so that a
  // mismatch below prints what the job reported.
  while (auto s = statuses.TryReceive()) {
    got.push_back((*s)->Status);
    last = (*s)->Data.JSON().dump();
  }
  EXPECT_EQ(got, (std::vector<std::string>{"running", "finished"})) << last;

  // What the core received: each input decodes, under the dynamic type, with its nulls.
  std::vector<nlohmann::json> plans;
  // The request log holds one JSON object per line. Calls to other methods are skipped.
  std::ifstream in(core_dir / fakes::corerpc::kRequestsFile);
  for (std::string line; std::getline(in, line);) {
    if (line.empty()) continue;
    nlohmann::json r = nlohmann::json::parse(line);
    if (r["method"] == "PlanStackChanges") plans.push_back(r["request"]);
  }
  // Must be an ASSERT, since plans[0] is read next and would be out of range if no plan request
  // had arrived.
  ASSERT_EQ(plans.size(), 1u);
  ::zorvane1::stacks::PlanStackChanges::Request req;
  ASSERT_TRUE(google::protobuf::util::JsonStringToMessage(plans[0].dump(), &req).ok());
  // A bare null carries no type of its own, so it is expected as a null of the dynamic type.
  const dynval::Value null = dynval::NullVal(dynval::Type::Dynamic());
  // The expected values are an object and a tuple, not a map and a list: each input is decoded
  // under the dynamic type, and the literals mix a null with a string.
  const std::map<std::string, dynval::Value> want = {
      {"tags", null},
      {"in_map", dynval::ObjectVal({{"a", null}, {"b", dynval::StringVal("x")}})},
      {"in_list", dynval::TupleVal({null, dynval::StringVal("x")})},
      {"local", null},
      {"upstream", null},
      {"store", null}};
  // Equal sizes here, together with the lookup of each wanted name below, rule out extra inputs as
  // well as missing ones.
  ASSERT_EQ(req.input_values_size(), static_cast<int>(want.size()));
  for (const auto& [name, value] : want) {
    SCOPED_TRACE(name);
    ASSERT_TRUE(req.input_values().contains(name));
    auto v = dynval::UnmarshalMsgpack(req.input_values().at(name).value().msgpack(),
                                      dynval::Type::Dynamic());
    ASSERT_TRUE(v) << v.error().Message();
    EXPECT_TRUE(v->RawEquals(value)) << v->GoString();
  }
}

}  // namespace
}  // namespace zvk::stacks

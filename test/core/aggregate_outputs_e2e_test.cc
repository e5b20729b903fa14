// Output aggregation jobs through the real zvk-agent-core against the fake service and the
// loopback blob store: the deployments' output documents and the previous summary give create,
// update and delete entries and a new uploaded summary; destroy mode deletes every previous output;
// the job's second type name reports under the first.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "core/components/stacks/zvdeploycfg/zvdeploycfg_test_util.h"
#include "internal/feature/feature.h"
#include "test/core/stack_job_env.h"
#include "test/fakes/blob_store.h"
#include "test/fakes/scoped_env.h"

namespace zvk::coretest {
namespace {

// `sum` needs the output documents of both deployments, `name` only that of `a`, and `same`
// neither. The text opens with a newline, which the line number checked in the source range
// depends on.
constexpr std::string_view kAggE2EDeployConfig = R"(
publish_output "sum" {
  value = deployment.a.x + deployment.b.y
}
publish_output "name" {
  value = deployment.a.name
}
publish_output "same" {
  value = 1
}
)";

// Runs the agent core against a local blob store that serves the bundle and the input documents
// and receives the summary. A test puts its documents first, then runs a job, then reads the
// statuses and the upload.
class AggregateOutputsThroughCore : public ::testing::Test {
 protected:
  // Virtual so that a derived fixture can swap the configuration; SetUp runs after construction,
  // so its call reaches the override.
  virtual std::string_view DeployConfig() const { return kAggE2EDeployConfig; }
  void SetUp() override {
    auto st = fakes::BlobStore::Start();
    ASSERT_TRUE(st) << st.error().Message();
    store = std::move(*st);
    // A fatal assertion inside a helper returns only from that helper; this macro makes SetUp stop
    // as well.
    ASSERT_NO_FATAL_FAILURE(
        stackjobenv::PutStackBundle(dir.path(), {{"main.zvdeploy.vsk", DeployConfig()}}, *store));
    ASSERT_NO_FATAL_FAILURE(core.Start(dir.path()));
  }

  // Both output URLs are sent in every mode, so it is the core that must decide not to fetch them.
  // `previous` only adds the URL: the test still has to put the document at `/prev`. Objects are
  // stored under the bare path, without the query.
  nlohmann::json JobData(const std::string& mode, bool previous) const {
    nlohmann::json inputs = {
        {"deployment_output_download_urls",
         nlohmann::json::array({store->URL("/outputs/a?sig=s"), store->URL("/outputs/b?sig=s")})}};
    if (previous) inputs["previous_stack_output_summary_download_url"] = store->URL("/prev?sig=s");
    const std::string pkg(zvdeploycfg::testutil::kPkg);
    return {{"stack_plan_operation_id", "agg-1"},
            {"stack_id", "st-1"},
            {"plan_mode", mode},
            {"job_api_token", "job-token"},
            {"config",
             {{"source_bundle_url", store->URL("/bundle.tar.gz?sig=s")},
              {"stack_config", {{"source", pkg}}},
              {"deploy_config", {{"source", pkg}}},
              {"raw_config_url", store->URL("/raw?sig=s")}}},
            {"outputs", {{"stack_output_summary_upload_url", store->URL("/summary?sig=s")}}},
            {"inputs", inputs}};
  }

  static structs::Job Job(const std::string& type, const nlohmann::json& data) {
    return structs::Job{.Version = 1,
                        .Type = type,
                        .Features = *feature::Flags::FromJSON(nlohmann::json::object()),
                        .Data = *structs::JSONMap::FromJSON(data)};
  }

  // The uploaded summary, or null when none was uploaded.
  nlohmann::json Summary() const {
    auto body = store->Object("/summary");
    return body ? nlohmann::json::parse(*body) : nlohmann::json();
  }
  // The raw text shows how a number was written, which parsing loses: as JSON values, 1 and 1.0
  // compare equal.
  std::string SummaryText() const { return store->Object("/summary").value_or(""); }

  // Members are destroyed in reverse order, so `core` goes first, while the store, the proxy
  // settings and the directory still exist. Keep `core` last.
  slug::slugtest::TempDir dir;
  // Keeps proxy settings of the surrounding environment from diverting requests meant for the
  // loopback store.
  fakes::ScopedEnv no_proxy[4] = {{"http_proxy", std::nullopt},
                                  {"https_proxy", std::nullopt},
                                  {"HTTP_PROXY", std::nullopt},
                                  {"HTTPS_PROXY", std::nullopt}};
  std::unique_ptr<fakes::BlobStore> store;
  StackJobCore core;
};

TEST_F(AggregateOutputsThroughCore, PublishesTheChangesAndUploadsTheSummary) {
  store->Put("/outputs/a", R"({"deployment_name":"a","values":{"x":1,"name":"web"}})");
  store->Put("/outputs/b", R"({"deployment_name":"b","values":{"y":41}})");
  // Against this summary, `sum` goes from 40 to 1 + 41 = 42 and is an update, `name` is new and is
  // a create, and `gone` is no longer configured and is a delete. `same` was 1.0 and is now 1,
  // which counts as unchanged, so it has no entry in the diff.
  store->Put("/prev", R"({"version":"v1","type":"stack_outputs","stack_id":"st-1",
      "published_outputs":{"sum":{"name":"sum","value":40},"same":{"name":"same","value":1.0},
      "gone":{"name":"gone","value":["bye"]}}})");

  // Sent under its second name, the job reports under the first.
  auto got = core.Run(Job("stack_output_aggregation", JobData("normal", true)), nullptr,
                      /*any_fetch=*/true);
  ASSERT_EQ(got.size(), 2u) << (got.empty() ? "" : got[0].Status + ": " + got[0].Error);
  EXPECT_EQ(got[0].Type, "stack_aggregate_outputs");
  EXPECT_EQ(got[0].Status, "running");
  EXPECT_EQ(got[0].Data.JSON(), nlohmann::json({{"stack_aggregate_outputs_id", "agg-1"}}));
  EXPECT_EQ(got[1].Type, "stack_aggregate_outputs");
  EXPECT_EQ(got[1].Status, "finished") << got[1].Error << got[1].Data.JSON().dump();
  // The count of 3 covers `sum`, `name` and `same`: an unchanged output is counted though the diff
  // leaves it out, and a deleted one is not.
  EXPECT_EQ(got[1].Data.JSON(), nlohmann::json::parse(R"({
      "stack_aggregate_outputs_id": "agg-1", "published_output_count": 3,
      "published_output_diff": {
        "sum": {"Action": "update", "Before": 40.0, "After": 42.0},
        "name": {"Action": "create", "Before": null, "After": "web"},
        "gone": {"Action": "delete", "Before": ["bye"], "After": null}}})"));

  const nlohmann::json summary = Summary();
  // Summary() gives null when nothing was uploaded, so this stops the test before members are
  // looked up.
  ASSERT_TRUE(summary.is_object());
  EXPECT_EQ(summary["version"], "v1");
  EXPECT_EQ(summary["type"], "stack_outputs");
  EXPECT_EQ(summary["stack_id"], "st-1");
  const nlohmann::json& outs = summary["published_outputs"];
  EXPECT_EQ(outs.size(), 3u) << outs.dump();
  EXPECT_EQ(outs["sum"]["value"], 42.0);
  EXPECT_EQ(outs["name"]["value"], "web");
  EXPECT_EQ(outs["same"]["value"], 1.0);
  EXPECT_EQ(outs["sum"]["source_range"]["Start"]["Line"], 3);
}

TEST_F(AggregateOutputsThroughCore, DestroyModeDeletesEveryPreviousOutput) {
  // The entries carry no `name`, and the summary no version, type or stack id; their values alone
  // must be enough for the delete entries.
  store->Put("/prev", R"({"published_outputs":{"a":{"value":1},"b":{"value":{"k":true}}}})");
  auto got = core.Run(Job("stack_aggregate_outputs", JobData("destroy", true)));
  ASSERT_EQ(got.size(), 2u) << (got.empty() ? "" : got[0].Status + ": " + got[0].Error);
  EXPECT_EQ(got[1].Status, "finished") << got[1].Error;
  EXPECT_EQ(got[1].Data.JSON(), nlohmann::json::parse(R"({
      "stack_aggregate_outputs_id": "agg-1", "published_output_count": 0,
      "published_output_diff": {
        "a": {"Action": "delete", "Before": 1.0, "After": null},
        "b": {"Action": "delete", "Before": {"k": true}, "After": null}}})"));
  // No deployment's outputs were downloaded; the summary holds no outputs.
  for (const auto& r : store->Requests()) EXPECT_FALSE(r.Path.starts_with("/outputs/")) << r.Path;
  // An empty object rather than null or a missing member: a summary is uploaded even when nothing
  // is published.
  EXPECT_EQ(Summary()["published_outputs"], nlohmann::json::object());
}

// Outputs whose list elements have different shapes, and numbers that must keep their values.
constexpr std::string_view kAggShapesDeployConfig = R"(
publish_output "objs" {
  value = deployment.a.objs
}
publish_output "env" {
  value = deployment.a.tags[1].tags.env
}
publish_output "mixed" {
  value = deployment.a.mixed
}
publish_output "big" {
  value = deployment.a.big
}
publish_output "one" {
  value = 1
}
publish_output "tenth_is_literal" {
  value = deployment.a.tenth == 0.1
}
publish_output "sum" {
  value = deployment.a.tenth + 0.2
}
)";

class AggregateOutputsShapes : public AggregateOutputsThroughCore {
 protected:
  std::string_view DeployConfig() const override { return kAggShapesDeployConfig; }
};

TEST_F(AggregateOutputsShapes, UnlikeListElementsAndDecimalsArePublished) {
  // The elements of `objs` have different keys, `tags[0].tags` lacks the `env` that is read from
  // `tags[1]`, and `mixed` joins a number and a string, so no list here has a single element type.
  // `big` is 2^53, the end of the range in which a double holds every integer exactly.
  store->Put("/outputs/a", R"({"deployment_name":"a","values":{
      "objs":[{"a":1},{"b":"x"}], "tags":[{"tags":{}},{"tags":{"env":"p"}}], "mixed":[1,"x"],
      "big":9007199254740992, "tenth":0.1}})");
  // No output reads deployment `b`, but the job always lists its URL, so a document has to be
  // there.
  store->Put("/outputs/b", R"({"deployment_name":"b","values":{}})");

  auto got = core.Run(Job("stack_aggregate_outputs", JobData("normal", false)), nullptr,
                      /*any_fetch=*/true);
  ASSERT_EQ(got.size(), 2u) << (got.empty() ? "" : got[0].Status + ": " + got[0].Error);
  ASSERT_EQ(got[1].Status, "finished") << got[1].Error << got[1].Data.JSON().dump();
  const nlohmann::json diff = got[1].Data.JSON()["published_output_diff"];
  EXPECT_EQ(diff["objs"]["After"], nlohmann::json::parse(R"([{"a":1},{"b":"x"}])"));
  EXPECT_EQ(diff["env"]["After"], "p");
  EXPECT_EQ(diff["mixed"]["After"], nlohmann::json::parse(R"([1,"x"])"));
  // The 0.1 read from JSON must equal the 0.1 written in the configuration, so both have to be
  // converted to the same number.
  EXPECT_EQ(diff["tenth_is_literal"]["After"], true);

  // The summary writes numbers as the status does: shortest form, integers without a fraction.
  const std::string text = SummaryText();
  // The comma closing the scalar fragments fixes where the number ends: `1,` rejects 1.0, and
  // `0.3,` rejects 0.30000000000000004, which adding 0.1 and 0.2 as doubles would give.
  for (std::string_view want :
       {R"("big":{"name":"big","value":9007199254740992,)", R"("one":{"name":"one","value":1,)",
        R"("sum":{"name":"sum","value":0.3,)",
        R"("objs":{"name":"objs","value":[{"a":1},{"b":"x"}],)"}) {
    EXPECT_NE(text.find(want), std::string::npos) << want << " in " << text;
  }
}

}  // namespace
}  // namespace zvk::coretest

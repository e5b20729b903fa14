/*
 * Tests saveApplyResultArtifacts against a blob store fake that keeps what is PUT to it and can be
 * scripted to refuse a path. The fixture fills a job with a URL for each upload and a result with
 * all three documents present. Each test then changes one thing, saves once, and checks the stored
 * objects, the events or the combined error.
 */
#include "core/components/stacks/apply_component.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "core/components/stacks/core_change_description.h"
#include "proto/zvcorerpc/zvstacksagent1.pb.h"
#include "test/fakes/blob_store.h"

namespace zvk::stacks {
namespace {

// Keeps each event as its JSON line, in the order sent, and reports success, so no test here fails
// because of the sender.
class droppingApplySender : public Sender {
 public:
  Result<void> SendEvent(const Event& e) override {
    events.push_back(*e.asJSONLine());
    return {};
  }
  std::vector<std::string> events;
};

class SaveApplyResultArtifacts : public ::testing::Test {
 protected:
  void SetUp() override {
    auto s = fakes::BlobStore::Start();
    ASSERT_TRUE(s.has_value());
    store = std::move(*s);
    // The URLs carry a query string, while the tests script and look up objects by path alone.
    auto U = [&](const std::string& p) { return url::Parse(store->URL(p + "?sig=1")).value(); };
    job.deployment.name = "web";
    job.state.newSnapshotURL = U("/state");
    job.outputs.stateDescriptionURL = U("/state-desc");
    job.outputs.applyDescriptionURL = U("/apply-desc");
    job.outputs.deploymentOutputsUrl = U("/outputs");
    job.outputs.resourceSummaryURL = U("/summary");

    auto desc = changedesc::NewDescription(::zorvane1::stacks::NORMAL, nullptr);
    ASSERT_TRUE(desc.has_value());
    result.applyDesc = std::make_shared<coreChangeDescription>(
        std::shared_ptr<changedesc::Description>(std::move(*desc)));
    // One raw entry and no descriptions: enough to recognise the snapshot after a round trip,
    // while the state description stays empty.
    auto prior = std::make_unique<StackState>();
    (*prior->mutable_raw())["k"].set_type_url("t/k");
    // The description is built from *prior, so this must come before prior is moved into newState.
    // The version given here reappears as "1.9.0" in the expected JSON.
    auto sd = statedesc::FromProtoStackState(*prior, nullptr, semver::Version{1, 9, 0});
    ASSERT_TRUE(sd.has_value());
    result.stateDesc = std::make_shared<applyStateDescription>(std::move(*sd));
    result.newState = std::make_shared<safeStackState>(std::move(prior));
  }

  std::unique_ptr<fakes::BlobStore> store;
  applyJob job;
  applyJobResult result{"op", workingDir("/nonexistent")};
  droppingApplySender sender;
  telemetry::Telemetry tel;
};

TEST_F(SaveApplyResultArtifacts, UploadsEverythingWithItsEvents) {
  ASSERT_TRUE(saveApplyResultArtifacts(Background(), tel, job, result, sender));
  StackState state;
  ASSERT_TRUE(state.ParseFromString(store->Object("/state").value_or("")));
  EXPECT_EQ(state.raw().at("k").type_url(), "t/k");
  // The raw entry "k" does not show up here; the lists are empty because the state has no
  // descriptions.
  EXPECT_EQ(store->Object("/state-desc"),
            R"({"format_version":1,"zorvane_version":"1.9.0","components":[],)"
            R"("resource_instances":[],"outputs":{}})");
  EXPECT_TRUE(store->Object("/apply-desc").has_value());
  EXPECT_EQ(store->Object("/outputs"),
            R"({"type":"zorvane_deployment_outputs","version":1,"deployment_name":"web",)"
            R"("values":{}})");
  EXPECT_EQ(store->Object("/summary"), R"({"zorvane_resource_summary":1,"resource_types":null})");
  // Five objects are uploaded but two events are sent: the outputs and the summary have none.
  ASSERT_EQ(sender.events.size(), 2u);
  EXPECT_NE(sender.events[0].find("apply_state_desc"), std::string::npos);
  // "apply_desc" is not a substring of "apply_state_desc", so the name of the first event could
  // not satisfy this check.
  EXPECT_NE(sender.events[1].find("apply_desc"), std::string::npos);
}

TEST_F(SaveApplyResultArtifacts, EveryUploadIsTriedAndTheFailuresComeInOrder) {
  // The first and the last upload are refused, so the ones between them show that a failure does
  // not end the sequence.
  store->Script("PUT", "/state", {.Status = 400});
  store->Script("PUT", "/summary", {.Status = 400});
  auto r = saveApplyResultArtifacts(Background(), tel, job, result, sender);
  ASSERT_FALSE(r.has_value());
  // The snapshot's error comes through as it is, while the summary's gets a prefix from the saver.
  EXPECT_EQ(r.error().Message(),
            "request failed: 400 Bad Request\n"
            "failed to write resource summary: request failed: 400 Bad Request");
  EXPECT_FALSE(store->Object("/state-desc").has_value());  // follows the snapshot
  EXPECT_TRUE(store->Object("/apply-desc").has_value());
  EXPECT_TRUE(store->Object("/outputs").has_value());
}

TEST_F(SaveApplyResultArtifacts, NothingWithoutAnApplyDescription) {
  // newState and stateDesc stay set, so the empty request log shows that the missing apply
  // description alone stops the state uploads too.
  result.applyDesc = nullptr;
  EXPECT_TRUE(saveApplyResultArtifacts(Background(), tel, job, result, sender));
  EXPECT_TRUE(store->Requests().empty());
}

}  // namespace
}  // namespace zvk::stacks

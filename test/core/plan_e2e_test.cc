// Plan jobs through the real zvk-agent-core against the fake service: the stand-in CLI plans and
// shows the saved plan, and the plan's artifacts reach their pre-signed URLs in the blob store.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>

#include "lib/zvjson/testing.h"
#include "test/core/run_env.h"

namespace zvk::coretest {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// A plan job whose stand-in CLI leaves a plan file and ends the plan with `planExit`.
structs::Job PlanJob(RunEnv& env, const std::string& id, int planExit) {
  nlohmann::json plan{{"output", {{{"stdout", "Plan: 1 to add, 0 to change, 0 to destroy."}}}},
                      {"files", {{"zorvane.zvplan", "saved plan"}}},
                      {"exit_code", planExit}};
  return env.RunJob(id, "plan", RunEnv::PlanCommands(plan), env.PlanArtifactURLs(id), {}, "1.15.0");
}

TEST(PlanRun, UploadsThePlanArtifactsAlsoAfterAFailedPlan) {
  RunEnv env;
  ASSERT_NO_FATAL_FAILURE(env.SetUp("plan_e2e_", {}));
  const std::string planJSON =
      zvjson::testing::ReadSourceFile("core/components/zorvane/testdata/plan.json");
  const std::string schemas =
      zvjson::testing::ReadSourceFile("core/components/zorvane/testdata/schemas.json");

  ASSERT_NO_FATAL_FAILURE(env.Run(PlanJob(env, "run-p", 2)));
  auto statuses = env.JobStatuses("run-p");
  ASSERT_EQ(statuses.size(), 2u) << ::testing::PrintToString(statuses);
  EXPECT_EQ(statuses[1], "finished");
  EXPECT_EQ(env.store->Object("/plan/run-p"), planJSON);
  EXPECT_EQ(env.store->Object("/schemas/run-p"), schemas);
  const std::string sanitized = env.store->Object("/sanitized/run-p").value_or("");
  EXPECT_THAT(sanitized, HasSubstr(R"("password":"[REDACTED]")"));
  const std::string redacted = env.store->Object("/redacted/run-p").value_or("");
  EXPECT_THAT(redacted, HasSubstr(R"("address":"db.main")"));
  for (const std::string& s : {sanitized, redacted}) {
    EXPECT_THAT(s, Not(HasSubstr("secret-value-1")));
  }
  EXPECT_EQ(env.store->Object("/text/run-p"), "Readable plan text\n");
  EXPECT_THAT(env.RunLog("run-p"), HasSubstr("Plan: 1 to add, 0 to change, 0 to destroy.\n"));

  // A plan that failed after writing its plan file: the JSON artifacts still go up, the text
  // (which needs every earlier step to succeed) does not.
  ASSERT_NO_FATAL_FAILURE(env.Run(PlanJob(env, "run-f", 1)));
  statuses = env.JobStatuses("run-f");
  ASSERT_EQ(statuses.size(), 2u) << ::testing::PrintToString(statuses);
  EXPECT_THAT(statuses[1], HasSubstr("failed running zorvane plan"));
  EXPECT_EQ(env.store->Object("/plan/run-f"), planJSON);
  EXPECT_EQ(env.store->Object("/schemas/run-f"), schemas);
  EXPECT_TRUE(env.store->Object("/redacted/run-f"));
  EXPECT_FALSE(env.store->Object("/text/run-f"));
}

}  // namespace
}  // namespace zvk::coretest

// Every job the core receives is answered: a body that is valid JSON gives the job, or an
// "errored" status with the job's identifiers and the cause, whatever it holds (a number out of
// range, a nesting too deep, a size over the cap, a NUL byte in a value passed on to the CLI).
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "test/core/core_process.h"
#include "test/fakes/fake_service.h"
#include "test/fakes/scoped_env.h"

namespace zvk::coretest {
namespace {

using ::testing::HasSubstr;

config::Config BodyTestConfig(const fakes::FakeService& fake, const std::string& dir) {
  config::Config cfg;
  cfg.Address = fake.URL();
  cfg.Token = "secret";
  cfg.DataDir = dir + "/data";
  cfg.LogLevel = "debug";
  return cfg;
}

// The job statuses pushed from index `from` on but "running", as "run_id status: error" ("-" for
// a status without a run identifier: the scripted component reports none).
std::vector<std::string> RunEndsSince(const fakes::FakeService& svc, size_t from) {
  std::vector<std::string> out;
  for (const structs::JobStatus& js : JobStatusesSince(svc, from)) {
    if (js.Status == "running") continue;
    out.push_back(js.Data.String("run_id").value_or("-") + " " + js.Status + ": " + js.Error);
  }
  return out;
}

TEST(JobBodies, EachIsRunOrReportedErroredWithItsIdentifiers) {
  fakes::TempDir tmp;
  auto svc = fakes::FakeService::Start({.Token = "secret", .RetryAfter = "1"});
  ASSERT_TRUE(svc) << svc.error().Message();
  fakes::FakeService& fake = **svc;
  CoreProcess proc;
  ASSERT_NO_FATAL_FAILURE(proc.Start());
  auto init = proc.core->Initialize(BodyTestConfig(fake, tmp.path()));
  ASSERT_TRUE(init) << init.error().Message();

  const std::string script = R"("script":{"statuses":["running"],"final":"finished"})";
  struct Case {
    std::string name, body, end;
  };
  for (const Case& c : std::vector<Case>{
           {"1e400 in a member the job ignores",
            R"({"version":1,"type":"plan","ignored":1e400,"data":{"run_id":"run-big","n":[1e-400],)" +
                script + "}}",
            "- finished: "},
           {"nested 513 deep",
            R"({"version":1,"type":"plan","data":{"run_id":"run-deep","x":)" +
                std::string(513, '[') + std::string(513, ']') + "}}",
            "run-deep errored: failed decoding job: JSON nested deeper than 512 levels"},
           {"70 MiB",
            R"({"version":1,"type":"plan","data":{"run_id":"run-huge","pad":")" +
                std::string(70 << 20, 'x') + R"("}})",
            "run-huge errored: failed decoding job: the job body is larger than the agent's cap "
            "of 67108864 bytes"},
       }) {
    SCOPED_TRACE(c.name);
    const size_t before = fake.Statuses().size();
    fake.QueueRawJob(c.body);
    (void)proc.core->HandleNextJob();
    EXPECT_THAT(RunEndsSince(fake, before), ::testing::ElementsAre(c.end));
  }
  ASSERT_TRUE(proc.core->Shutdown());
  EXPECT_FALSE(proc.host->Exited());
  proc.host->Kill();
}

// A NUL byte in a value that the run passes on to the CLI (an argument, an environment entry, a
// variable) would cut the value short without a word: the run is errored naming the field, before
// anything runs.
TEST(JobBodies, ANulInAValueTheRunPassesOnErrorsTheRunNamingTheField) {
  fakes::TempDir tmp;
  auto svc = fakes::FakeService::Start({.Token = "secret", .RetryAfter = "1"});
  ASSERT_TRUE(svc) << svc.error().Message();
  fakes::FakeService& fake = **svc;
  CoreProcess proc;
  ASSERT_NO_FATAL_FAILURE(proc.Start(/*scripted=*/false));
  auto init = proc.core->Initialize(BodyTestConfig(fake, tmp.path()));
  ASSERT_TRUE(init) << init.error().Message();
  for (const auto& [member, field] : std::vector<std::pair<std::string, std::string>>{
           {R"("target_addrs":["null_resource.b","null_resource.a\u0000x"])", "target_addrs[1]"},
           {R"("environment":{"A":"a\u0000b"})", "environment[\"A\"]"},
           {R"("zvvars":[{"key":"k","value":"v\u0000w"}])", "zvvars[0]"}}) {
    SCOPED_TRACE(field);
    const size_t before = fake.Statuses().size();
    fake.QueueRawJob(R"({"version":1,"type":"plan","data":{"run_id":"run-nul","operation":"plan",)" +
                     member + "}}");
    (void)proc.core->HandleNextJob();
    EXPECT_THAT(RunEndsSince(fake, before),
                ::testing::ElementsAre("run-nul errored: failed evaluating run: " + field +
                                       " holds a NUL byte, which cannot be passed on to the CLI"));
  }
  ASSERT_TRUE(proc.core->Shutdown());
  proc.host->Kill();
}

}  // namespace
}  // namespace zvk::coretest

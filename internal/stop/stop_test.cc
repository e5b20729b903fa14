#include "internal/stop/stop.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <string>
#include <vector>

namespace zvk::stop {
namespace {

using namespace std::chrono_literals;

// A drain in each phase: where the machine goes, whether the start's context ends and whether
// the bound of the final pushes has started (it is short here: a started bound ends the push
// context well within the generous wait).
TEST(Machine, DrainInEachPhase) {
  struct Case {
    std::string name;
    std::function<void(Machine&)> reach;
    Phase after;
    bool bound_started;
  };
  const std::vector<Case> cases = {
      {"starting", [](Machine&) {}, Phase::kStarting, false},
      {"registering", [](Machine& m) { ASSERT_TRUE(m.Register()); }, Phase::kRegistering, false},
      {"idle", [](Machine& m) { ASSERT_TRUE(m.Registered()); }, Phase::kFinalPushes, true},
      {"job",
       [](Machine& m) {
         ASSERT_TRUE(m.Registered());
         ASSERT_TRUE(m.StartJob());
       },
       Phase::kJob, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Machine m(50ms);
    c.reach(m);
    EXPECT_FALSE(m.Stopping().Done());
    EXPECT_TRUE(m.Drain());
    EXPECT_FALSE(m.Drain());
    EXPECT_EQ(m.phase(), c.after);
    EXPECT_TRUE(m.Stopping().Done());
    EXPECT_EQ(m.Stopping().Cause()->Message(), "the agent is stopping");
    if (c.bound_started) {
      EXPECT_TRUE(m.PushContext().WaitFor(60s));
    } else {
      EXPECT_FALSE(m.PushContext().Done());
    }
    // Nothing moves back to work after a drain.
    EXPECT_FALSE(m.Register());
    EXPECT_FALSE(m.Registered());
    EXPECT_FALSE(m.StartJob());
  }
}

// A drain during a job leaves the job its time: the bound starts when the job ends.
TEST(Machine, TheBoundStartsWhenTheJobEnds) {
  Machine m(30ms);
  ASSERT_TRUE(m.Registered());
  ASSERT_TRUE(m.StartJob());
  ASSERT_TRUE(m.Drain());
  EXPECT_FALSE(m.PushContext().WaitFor(300ms));  // (a bound started at the drain: 30 ms)
  m.EndJob();
  EXPECT_EQ(m.phase(), Phase::kFinalPushes);
  EXPECT_TRUE(m.PushContext().WaitFor(60s));
  EXPECT_EQ(m.PushContext().Cause()->Message(), "the shutdown bound of 30ms has passed");
}

// Without a drain a job's end goes back to idle and nothing ends.
TEST(Machine, AJobWithoutAStopReturnsToIdle) {
  Machine m(1ms);
  ASSERT_TRUE(m.Registered());
  ASSERT_TRUE(m.StartJob());
  EXPECT_FALSE(m.StartJob());
  m.EndJob();
  EXPECT_EQ(m.phase(), Phase::kIdle);
  EXPECT_FALSE(m.PushContext().WaitFor(50ms));  // (a bound started at the job's end: 1 ms)
  EXPECT_FALSE(m.Stopping().Done());
}

// An abort ends the start and the pushes at once, in any phase, drained or not.
TEST(Machine, AbortEndsEverythingAtOnce) {
  for (const bool drained : {false, true}) {
    Machine m(1h);
    ASSERT_TRUE(m.Registered());
    ASSERT_TRUE(m.StartJob());
    if (drained) {
      ASSERT_TRUE(m.Drain());
    }
    EXPECT_TRUE(m.Abort());
    EXPECT_FALSE(m.Abort());
    EXPECT_TRUE(m.Aborted());
    EXPECT_TRUE(m.Draining());
    EXPECT_TRUE(m.Stopping().Done());
    EXPECT_TRUE(m.PushContext().Done());
    EXPECT_EQ(m.PushContext().Cause()->Message(), "the agent is aborting");
  }
}

// One table from the service's answer to the launcher's exit status: 401, 403 and 410 end the
// agent for good (3), anything else that ends it may pass with a restart (1); a number of another
// release's core is a failure.
TEST(ExitReason, FromTheAnswerToTheExitStatus) {
  for (const auto& [answer, status] : std::vector<std::pair<int, int>>{
           {401, 3}, {403, 3}, {410, 3}, {404, 1}, {409, 1}, {426, 1}, {500, 1}, {0, 1}}) {
    SCOPED_TRACE(answer);
    EXPECT_EQ(ExitStatus(ExitReasonForAnswer(answer)), status);
  }
  EXPECT_EQ(ExitStatus(ExitReason::kNone), 0);
  EXPECT_EQ(ExitStatus(ExitReason::kConfiguration), 2);
  EXPECT_EQ(ExitReasonFromWire(2), ExitReason::kConfiguration);
  EXPECT_EQ(ExitReasonFromWire(3), ExitReason::kAgentRejected);
  EXPECT_EQ(ExitReasonFromWire(0), ExitReason::kNone);
  for (int64_t other : {int64_t{1}, int64_t{4}, int64_t{-1}, int64_t{1} << 40}) {
    EXPECT_EQ(ExitReasonFromWire(other), ExitReason::kFailure) << other;
  }
}

}  // namespace
}  // namespace zvk::stop

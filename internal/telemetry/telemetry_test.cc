/*
 * Checks the telemetry handle from the outside: calls are made on a value, then the recorded
 * metrics, spans and log text are compared with what should have arrived. Most tests use an
 * in-memory root scope; the others cover the zero value and a root built without a collector
 * address. Together they pin down which parts an attribute reaches, how child scopes are named,
 * and what a context carries.
 */
#include "internal/telemetry/telemetry.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>
#include <mutex>

#include "internal/telemetry/memory_scope.h"
#include "version/version.h"

namespace zvk::telemetry {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// The tests' name for the in-memory root scope.
struct Scope : MemoryScope {
  explicit Scope(bool json) : MemoryScope(json) { EXPECT_TRUE(made); }
};

// The first entry with the key decides; a later duplicate with the wanted value would not be
// found.
bool HasAttr(const otel::Attributes& attrs, std::string_view key, std::string_view value) {
  for (const auto& kv : attrs) {
    if (kv.key == key) return otel::AttrValueText(kv.value) == value;
  }
  return false;
}

TEST(Telemetry, ZeroValueAcceptsEverything) {
  Telemetry t;
  t.IncrementCounter("c", 1);
  t.LogInfo("nothing", "k", "v");
  t.LogError("nothing");
  t.MeasureSince("m", metrics::Clock::now());
  t.RecordValue("v", 1.5);
  t.SetAttribute("k", "v");
  t.SetGauge("g", 1);
  t.SetLogOutput(nullptr);
  t.TraceDebug("k", "v");
  t.StartTimer("x").Record();
  t.Shutdown();
  Error boom("boom");
  int calls = 0;
  // Without a span stack the function must still run, and its own error must come back unwrapped,
  // hence the identity check. The counter below proves that both callbacks ran exactly once.
  auto r = t.Trace("x", [&]() -> Result<void> {
    ++calls;
    return Fail(boom);
  });
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().SameAs(boom));
  EXPECT_TRUE(t.TraceContext(Background(), "x", [&](const Context&) -> Result<void> {
    ++calls;
    return {};
  }));
  EXPECT_EQ(calls, 2);
  Telemetry child = t.NewChild("policy");
  // A child of a value without metrics still gets a node: it has a prefix but records nothing.
  // Tracer and logger stay null.
  ASSERT_NE(child.metrics(), nullptr);
  EXPECT_FALSE(child.metrics()->records());
  EXPECT_EQ(child.metrics()->prefix(), "policy");
  EXPECT_EQ(child.tracer(), nullptr);
  EXPECT_EQ(child.logger(), nullptr);
}

TEST(Telemetry, AttributesReachEveryPartButPlainLogLines) {
  for (bool json : {false, true}) {
    SCOPED_TRACE(json ? "json" : "plain");
    Scope s(json);
    s.tel.SetAttribute("organization-name", "acme");
    s.tel.IncrementCounter("jobs", 1);
    ASSERT_TRUE(s.tel.Trace("job", [&]() -> Result<void> {
      // Must run inside the traced function: with no open span, TraceDebug does nothing. It adds
      // to the open span rather than starting one, so a single span is expected.
      s.tel.TraceDebug("run-id", "run-1");
      return {};
    }));
    s.tel.LogInfo("Handling job");
    auto m = s.Metrics();
    const auto& attrs = m.at("zvk_agent.core.jobs").numbers.at(0).attributes;
    EXPECT_TRUE(HasAttr(attrs, "organization_name", "acme"));
    EXPECT_TRUE(HasAttr(attrs, "agent_version", agentversion::Version().String()));
    auto spans = s.Spans();
    ASSERT_EQ(spans.size(), 1u);
    EXPECT_TRUE(HasAttr(spans[0].attributes, "organization_name", "acme"));
    EXPECT_TRUE(HasAttr(spans[0].attributes, "debug.run_id", "run-1"));
    std::string line = s.out->Take();
    if (json) {
      EXPECT_THAT(line, HasSubstr(R"("organization_name":"acme")"));
      EXPECT_THAT(line, HasSubstr(R"("agent_version":)"));
    } else {
      EXPECT_THAT(line, HasSubstr("core: Handling job"));
      // Plain log lines leave out the attributes, while the metric and the span checked above
      // carry them in both modes.
      EXPECT_THAT(line, Not(HasSubstr("acme")));
    }
  }
}

TEST(Telemetry, ChildScopesAreNamedAfterTheirOwnName) {
  Scope s(false);
  Telemetry job = s.tel.NewChild("");
  Telemetry policy = job.NewChild("policy");
  policy.SetLogOutput(s.out);
  policy.LogInfo("Evaluating");
  policy.IncrementCounter("runs", 2);
  ASSERT_TRUE(policy.Trace("evaluate", [] { return Result<void>(); }));
  policy.Shutdown();  // a child has nothing to shut down
  EXPECT_THAT(s.out->Take(), HasSubstr("policy: Evaluating"));
  // The empty scope name adds no segment to the metric path, whereas the logger and the span scope
  // use just the last name, "policy".
  EXPECT_TRUE(s.Metrics().contains("zvk_agent.core.policy.runs"));
  EXPECT_EQ(s.Spans().at(0).scope_name, "policy");
}

TEST(Telemetry, SchedulerAttributesAndAgentName) {
  ::setenv("ROAMIX_DC", "dc1", 1);
  ::setenv("ROAMIX_REGION", "", 1);
  auto out = std::make_shared<MemoryLog>();
  auto made = New({.Name = "runner-7",
                   .LogLevel = "info",
                   .LogJSON = true,
                   .OpenTelemetry = OpenTelemetryConfig{}},  // no address: no export
                  "core");
  ::unsetenv("ROAMIX_DC");
  ::unsetenv("ROAMIX_REGION");
  // The variables are unset before this line because a failing ASSERT leaves the test at once and
  // would otherwise leak them into later tests.
  ASSERT_TRUE(made.has_value());
  made->SetLogOutput(out);
  made->LogInfo("Started");
  std::string line = out->Take();
  EXPECT_THAT(line, HasSubstr(R"("roamix_dc":"dc1")"));
  EXPECT_THAT(line, HasSubstr(R"("agent_name":"runner-7")"));
  // ROAMIX_REGION was set but empty, which counts as absent.
  EXPECT_THAT(line, Not(HasSubstr("roamix_region")));
  EXPECT_EQ(made->metrics(), nullptr);
  EXPECT_EQ(made->tracer(), nullptr);
  made->Shutdown();  // no export: nothing to do
}

TEST(Telemetry, ContextsCarryTelemetry) {
  Scope s(false);
  EXPECT_FALSE(FromContext(Background()).has_value());
  Context ctx = WithContext(Background(), s.tel);
  auto got = FromContext(ctx);
  ASSERT_TRUE(got.has_value());
  // Comparing the pointers shows that the context's copy shares the same logger instead of having
  // a new one.
  EXPECT_EQ(got->logger(), s.tel.logger());
}

}  // namespace
}  // namespace zvk::telemetry

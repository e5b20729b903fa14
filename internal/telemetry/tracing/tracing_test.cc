/*
 * Runs traced work against a provider with an in-memory exporter and checks the spans that come
 * out. Tests that need a stack build their own Fixture, do the work and only then call Spans(),
 * which flushes the batch processor before copying what arrived. Spans are picked by index in the
 * order they ended, so nested work sits before the work around it. The last test also reads the
 * thread's current context, which must hold no span again once the work returns.
 */
#include "internal/telemetry/tracing/tracing.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <mutex>

#include "internal/telemetry/otel/propagation.h"

namespace zvk::tracing {
namespace {

// Export appends, so spans from several batches pile up in arrival order. The mutex lets it run on
// another thread while a test copies got.
class MemoryExporter : public otel::SpanExporter {
 public:
  Result<void> Export(const otel::Resource&, const std::vector<otel::SpanData>& spans,
                      std::chrono::steady_clock::time_point) override {
    std::lock_guard lock(mu);
    got.insert(got.end(), spans.begin(), spans.end());
    return {};
  }
  Result<void> Shutdown(std::chrono::steady_clock::time_point) override { return {}; }
  std::mutex mu;
  std::vector<otel::SpanData> got;
};

// The members depend on their declaration order: the processor takes the exporter and the stack
// takes the provider, so each must be initialised before the next one uses it.
struct Fixture {
  std::shared_ptr<MemoryExporter> exporter = std::make_shared<MemoryExporter>();
  std::shared_ptr<otel::SdkTracerProvider> provider = otel::SdkTracerProvider::Create(
      {},
      std::make_shared<otel::BatchSpanProcessor>(exporter, otel::BatchSpanProcessor::Options{}));
  StackPtr stack = Stack::NewStack(provider, "core");

  // The finished spans, in the order they ended.
  std::vector<otel::SpanData> Spans() {
    // A failed flush marks the test as failed, yet the spans that did arrive are still returned.
    EXPECT_TRUE(provider->ForceFlush(std::chrono::steady_clock::now() + std::chrono::seconds(5)));
    std::lock_guard lock(exporter->mu);
    return exporter->got;
  }
};

// The result points into s, so it is valid only while that span data lives. A missing key gives
// null, which tests use to show that an attribute was not set.
const otel::AttrValue* Find(const otel::SpanData& s, std::string_view key) {
  for (const auto& kv : s.attributes) {
    if (kv.key == key) return &kv.value;
  }
  return nullptr;
}

TEST(Stack, AbsentStackJustRunsTheFunction) {
  int calls = 0;
  Error boom("boom");
  auto r = Trace(nullptr, "x", [&]() -> Result<void> {
    ++calls;
    return Fail(boom);
  });
  EXPECT_EQ(calls, 1);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().SameAs(boom));
  const ContextKey<int> key("k");
  // The value 7 shows that the function gets the caller's values when there is no stack to derive
  // a context from.
  Context given = WithValue(Background(), key, 7);
  EXPECT_TRUE(TraceContext(nullptr, given, "x", [&](const Context& c) -> Result<void> {
    EXPECT_EQ(*c.Value(key), 7);
    return {};
  }));
  EXPECT_EQ(NewChild(nullptr, "x"), nullptr);
}

TEST(Stack, NestedWorkNestsSpansAndFailuresSetErrorStatus) {
  Fixture f;
  Error boom("step failed");
  EXPECT_EQ(f.stack->Span(), nullptr);
  auto r = f.stack->Trace("outer", [&]() -> Result<void> {
    EXPECT_NE(f.stack->Span(), nullptr);
    // The outer function passes on the inner failure, so the same error goes through both Trace
    // calls and marks both spans.
    return f.stack->Trace("inner", [&]() -> Result<void> { return Fail(boom); });
  });
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().SameAs(boom));
  EXPECT_EQ(f.stack->Span(), nullptr);
  auto spans = f.Spans();
  ASSERT_EQ(spans.size(), 2u);
  const auto& inner = spans[0];
  const auto& outer = spans[1];
  EXPECT_EQ(inner.name, "inner");
  EXPECT_EQ(outer.name, "outer");
  EXPECT_EQ(inner.scope_name, "core");
  EXPECT_EQ(inner.context.trace_id, outer.context.trace_id);
  EXPECT_EQ(inner.parent_span_id, outer.context.span_id);
  // The stack was made with the default base, Background(), so the outer span has no parent and
  // its parent id is the zero value.
  EXPECT_EQ(outer.parent_span_id, otel::SpanID{});
  // Equal end times are allowed, since two quick ends may get the same clock reading.
  EXPECT_LE(inner.end, outer.end);
  for (const auto* s : {&inner, &outer}) {
    EXPECT_EQ(s->status, otel::StatusCode::kError);
    EXPECT_EQ(s->status_description, "step failed");
  }
}

TEST(Stack, AttributesReachSpansStartedLater) {
  Fixture f;
  f.stack->SetAttribute("job_id", "run-1");
  ASSERT_TRUE(f.stack->Trace("a", [] { return Result<void>(); }));
  // Set after "a" has ended, so only "b" carries these two.
  f.stack->SetAttribute("step", int32_t{5});
  f.stack->SetAttribute("count", int64_t{5});
  ASSERT_TRUE(f.stack->Trace("b", [&]() -> Result<void> {
    f.stack->Debug("url", "https://x");
    return {};
  }));
  // With no span open there is nothing to put the value on, so it is dropped.
  f.stack->Debug("ignored", "no open span");
  auto spans = f.Spans();
  ASSERT_EQ(spans.size(), 2u);
  EXPECT_EQ(*Find(spans[0], "job_id"), otel::AttrValue(std::string("run-1")));
  EXPECT_EQ(Find(spans[0], "step"), nullptr);
  EXPECT_EQ(spans[0].status, otel::StatusCode::kUnset);
  EXPECT_EQ(*Find(spans[1], "job_id"), otel::AttrValue(std::string("run-1")));
  // An int32_t is converted to text while an int64_t stays a number, so the same 5 is expected in
  // two forms.
  EXPECT_EQ(*Find(spans[1], "step"), otel::AttrValue(std::string("5")));
  EXPECT_EQ(*Find(spans[1], "count"), otel::AttrValue(int64_t{5}));
  EXPECT_EQ(*Find(spans[1], "debug.url"), otel::AttrValue(std::string("https://x")));
  EXPECT_EQ(Find(spans[1], "debug.ignored"), nullptr);
}

TEST(Stack, ChildScopesStartUnderTheSpanOpenWhenMade) {
  Fixture f;
  f.stack->SetAttribute("agent", "a");
  StackPtr child;
  ASSERT_TRUE(f.stack->Trace("job", [&]() -> Result<void> {
    // The child takes "job" as its parent here and keeps it: "step" starts after "job" has ended
    // and still becomes its child.
    child = f.stack->NewChild("policy");
    return {};
  }));
  f.stack->SetAttribute("later", "x");  // not seen by the child
  ASSERT_TRUE(child->Trace("step", [] { return Result<void>(); }));
  StackPtr top = f.stack->NewChild("other");  // no span open: a new trace
  ASSERT_TRUE(top->Trace("alone", [] { return Result<void>(); }));
  auto spans = f.Spans();
  ASSERT_EQ(spans.size(), 3u);
  EXPECT_EQ(spans[1].name, "step");
  EXPECT_EQ(spans[1].scope_name, "policy");
  EXPECT_EQ(spans[1].parent_span_id, spans[0].context.span_id);
  EXPECT_NE(Find(spans[1], "agent"), nullptr);
  EXPECT_EQ(Find(spans[1], "later"), nullptr);
  EXPECT_EQ(spans[2].parent_span_id, otel::SpanID{});
  EXPECT_NE(spans[2].context.trace_id, spans[0].context.trace_id);
}

TEST(Stack, TraceContextCarriesTheSpanAndTheCallersValues) {
  Fixture f;
  const ContextKey<int> key("k");
  Context given = WithValue(Background(), key, 7);
  // This tracer does not come from the stack, so "call" can find its parent only through the
  // context c.
  auto tracer = f.provider->GetTracer("lib");
  ASSERT_TRUE(f.stack->TraceContext(given, "rpc", [&](const Context& c) -> Result<void> {
    EXPECT_EQ(*c.Value(key), 7);
    auto [ctx, span] = tracer->Start(c, "call");
    span->End();
    return {};
  }));
  auto spans = f.Spans();
  ASSERT_EQ(spans.size(), 2u);
  EXPECT_EQ(spans[0].name, "call");
  EXPECT_EQ(spans[0].parent_span_id, spans[1].context.span_id);
}

TEST(Stack, TheOpenSpanIsTheThreadsCurrentContextWhileTheFunctionRuns) {
  Fixture f;
  EXPECT_EQ(otel::SpanFromContext(otel::CurrentContext()), nullptr);
  ASSERT_TRUE(f.stack->Trace("outer", [&]() -> Result<void> {
    EXPECT_EQ(otel::SpanFromContext(otel::CurrentContext()), f.stack->Span());
    return f.stack->TraceContext(Background(), "inner", [&](const Context& c) -> Result<void> {
      EXPECT_EQ(otel::SpanFromContext(otel::CurrentContext()), otel::SpanFromContext(c));
      EXPECT_TRUE(otel::SpanFromContext(c)->GetContext().trace_flags & otel::kTraceFlagSampled);
      return {};
    });
  }));
  // The earlier context is back once the outermost Trace returns; a leftover span would make later
  // work on this thread look nested.
  EXPECT_EQ(otel::SpanFromContext(otel::CurrentContext()), nullptr);
}

}  // namespace
}  // namespace zvk::tracing

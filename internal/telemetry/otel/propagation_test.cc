// The W3C text forms of trace context and baggage, and the thread's current context.
#include "internal/telemetry/otel/propagation.h"

#include <gtest/gtest.h>

#include <map>

namespace zvk::otel {
namespace {

// A span that ignores all changes and reports the context it was built with, so the tests know the
// exact ids to expect.
class FixedSpan : public Span {
 public:
  explicit FixedSpan(SpanContext sc) : sc_(std::move(sc)) {}
  void SetAttributes(const Attributes&) override {}
  void SetStatus(StatusCode, std::string_view) override {}
  void End() override {}
  SpanContext GetContext() const override { return sc_; }
  bool IsRecording() const override { return true; }

 private:
  SpanContext sc_;
};

// The ids are byte runs, a0 to af and 01 to 08, so a swapped, lost or unpadded byte would show in
// the text.
SpanContext Sample(std::string trace_state = "") {
  SpanContext sc;
  for (uint8_t i = 0; i < 16; ++i) sc.trace_id[i] = static_cast<uint8_t>(0xa0 + i);
  for (uint8_t i = 0; i < 8; ++i) sc.span_id[i] = static_cast<uint8_t>(i + 1);
  sc.trace_flags = kTraceFlagSampled;
  sc.trace_state = std::move(trace_state);
  return sc;
}

std::map<std::string, std::string> Inject(const Context& ctx) {
  std::map<std::string, std::string> out;
  // The views may point into temporary strings that end with the call, so the entries are copied
  // into the map.
  InjectW3C(ctx, [&](std::string_view k, std::string_view v) { out.emplace(k, v); });
  return out;
}

TEST(Propagation, TextForms) {
  EXPECT_EQ(FormatTraceparent(Sample()), "00-a0a1a2a3a4a5a6a7a8a9aaabacadaeaf-0102030405060708-01");
  // The comma and semicolon inside a value are encoded, while those between members and before
  // properties stay literal. Properties are not encoded, so prop=1 passes unchanged.
  EXPECT_EQ(FormatBaggage({{"job", "run 1"}, {"k", "a,b;c%\"\\é"}, {"p", "v", "prop=1"}}),
            "job=run%201,k=a%2Cb%3Bc%25%22%5C%C3%A9,p=v;prop=1");
}

TEST(Propagation, InjectsWhatTheContextCarries) {
  using Entries = std::map<std::string, std::string>;
  const std::string parent = "00-a0a1a2a3a4a5a6a7a8a9aaabacadaeaf-0102030405060708-01";
  EXPECT_EQ(Inject(Background()), Entries{});
  // A default span context is not valid, so a span alone is not enough to produce a traceparent.
  EXPECT_EQ(Inject(ContextWithSpan(Background(), std::make_shared<FixedSpan>(SpanContext{}))),
            Entries{});
  EXPECT_EQ(Inject(ContextWithSpan(Background(), std::make_shared<FixedSpan>(Sample()))),
            (Entries{{"traceparent", parent}}));
  Context full = ContextWithBaggage(
      ContextWithSpan(Background(), std::make_shared<FixedSpan>(Sample("vendor=x"))),
      {{"job", "1"}});
  EXPECT_EQ(Inject(full),
            (Entries{{"traceparent", parent}, {"tracestate", "vendor=x"}, {"baggage", "job=1"}}));
}

TEST(Propagation, ScopesNestOnTheirThread) {
  EXPECT_TRUE(BaggageFromContext(CurrentContext()).empty());
  {
    ContextScope outer(ContextWithBaggage(Background(), {{"a", "1"}}));
    {
      // Built from Background(), not from the current context, so it holds only "b": the inner
      // scope replaces the outer context and does not merge with it.
      ContextScope inner(ContextWithBaggage(Background(), {{"b", "2"}}));
      EXPECT_EQ(BaggageFromContext(CurrentContext())[0].key, "b");
    }
    EXPECT_EQ(BaggageFromContext(CurrentContext())[0].key, "a");
  }
  EXPECT_TRUE(BaggageFromContext(CurrentContext()).empty());
}

}  // namespace
}  // namespace zvk::otel

#include "core/components/stacks/events.h"

#include <gtest/gtest.h>

#include <optional>

namespace zvk::stacks {
namespace {

// A byte writer that fails, or takes only a prefix while claiming success, when told to.
class scriptedByteWriter final : public retryhttp::Writer {
 public:
  std::string out;
  bool fail = false;
  std::optional<size_t> take;

  Result<size_t> Write(std::string_view bytes) override {
    if (fail) return Fail("disk full");
    size_t n = take ? *take : bytes.size();
    out.append(bytes.substr(0, n));
    return n;
  }
};

TEST(ByteWriterStreamSender, FailureWritesNothingButAShortWriteCorruptsTheStream) {
  auto w = std::make_shared<scriptedByteWriter>();
  auto sender = NewJSONStreamSender(w);

  // A failed write took nothing, so the stream stays usable.
  w->fail = true;
  EXPECT_EQ(sender->SendEvent(EvtPlanStarted).error().Message(), "writing JSON object: disk full");
  w->fail = false;
  ASSERT_TRUE(sender->SendEvent(EvtPlanStarted).has_value());
  EXPECT_EQ(w->out, "{\"type\":\"plan_begin\",\"stream_format\":1}\n");

  // Part of a line went out: later events are refused and nothing more is written.
  w->take = 5;
  EXPECT_EQ(sender->SendEvent(EvtPlanComplete).error().Message(),
            "writing JSON object: short write");
  w->take.reset();
  const std::string partial = w->out;
  EXPECT_EQ(sender->SendEvent(EvtPlanComplete).error().Message(),
            "earlier write was incomplete; JSON stream is corrupted");
  EXPECT_EQ(w->out, partial);
}

}  // namespace
}  // namespace zvk::stacks

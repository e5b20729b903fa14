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

TEST(ByteWriterStreamSender, AFailureWritesNothingAndAShortWriteIsCompleted) {
  auto w = std::make_shared<scriptedByteWriter>();
  auto sender = NewJSONStreamSender(w);

  // A failed write took nothing, so the stream stays usable.
  w->fail = true;
  EXPECT_EQ(sender->SendEvent(EvtPlanStarted).error().Message(), "writing JSON object: disk full");
  w->fail = false;
  ASSERT_TRUE(sender->SendEvent(EvtPlanStarted).has_value());
  EXPECT_EQ(w->out, "{\"type\":\"plan_begin\",\"stream_format\":1}\n");

  // A writer that takes five bytes at a time gets the rest of the line in further writes.
  w->take = 5;
  ASSERT_TRUE(sender->SendEvent(EvtPlanComplete).has_value());
  w->take.reset();
  ASSERT_TRUE(sender->SendEvent(EvtPlanComplete).has_value());
  EXPECT_EQ(w->out,
            "{\"type\":\"plan_begin\",\"stream_format\":1}\n{\"type\":\"plan_complete\"}\n"
            "{\"type\":\"plan_complete\"}\n");
}

}  // namespace
}  // namespace zvk::stacks

/*
 * Feeds fixed text through logStderr and compares both outputs, the host's log and the raw copy,
 * byte for byte. Relay does the wiring: a reader over a string, a logger that writes into a
 * capture, and a second capture for the raw copy. parseJSON and the timestamp format are also
 * tested directly.
 */
#include "lib/plugin/log_relay.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <mutex>

namespace zvk::plugin {
namespace {

using ::testing::HasSubstr;

class RelayCapture : public mvlog::Writer {
 public:
  Result<size_t> Write(std::string_view bytes) override {
    text.append(bytes);
    return bytes.size();
  }
  std::string text;
};

// Fills the buffer as far as the text allows and returns 0 once all is read, the end of stream for
// logStderr. The relay's buffer size alone therefore decides where long lines are cut.
class StringReader : public runner::Reader {
 public:
  explicit StringReader(std::string s) : s_(std::move(s)) {}
  Result<size_t> Read(std::span<char> buf) override {
    const size_t n = std::min(buf.size(), s_.size() - pos_);
    std::copy_n(s_.data() + pos_, n, buf.data());
    pos_ += n;
    return n;
  }
  void Close() override {}

 private:
  std::string s_;
  size_t pos_ = 0;
};

struct Relayed {
  std::string log, raw;
};

Relayed Relay(const std::string& input, mvlog::Level level, size_t buffer = 64 * 1024) {
  auto log = std::make_shared<RelayCapture>();
  RelayCapture raw;
  // Without the time the log text is the same on each run and can be compared exactly.
  auto logger = mvlog::New({.Name = "plugin", .Level = level, .Output = log, .DisableTime = true});
  StringReader r(input);
  logStderr("/usr/lib/agent/core", r, logger, raw, buffer);
  return {log->text, raw.text};
}

TEST(ParseJSON, Entries) {
  auto e = parseJSON(
      R"({"@level":"warn","@message":"m","@timestamp":"2024-03-01T10:20:30.123456+02:00","n":1})");
  ASSERT_TRUE(e);
  EXPECT_EQ(e->Level, "warn");
  EXPECT_EQ(e->Message, "m");
  EXPECT_EQ(e->Timestamp.Format(), "2024-03-01T10:20:30.123+0200");
  ASSERT_EQ(e->KVPairs.size(), 1u);
  EXPECT_EQ(e->KVPairs[0].Key, "n");
  EXPECT_EQ(LogTimestamp{}.Format(), "0001-01-01T00:00:00.000Z");

  // Each input breaks one rule: not JSON, not an object, a message or level that is not a string,
  // and a timestamp without its fraction.
  for (const char* bad : {"not json", "[1,2]", R"({"@message":5})", R"({"@level":true})",
                          R"({"@timestamp":"2024-03-01T10:20:30Z"})"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(parseJSON(bad));
  }
}

TEST(LogStderr, RelogsLinesAtTheirLevels) {
  const std::string input =
      "{\"@level\":\"warn\",\"@message\":\"careful\",\"k\":\"v\"}\n"
      "{\"@level\":\"debug\",\"@message\":\"hidden\"}\n"
      "{\"@level\":\"loud\",\"@message\":\"odd\"}\n"
      "{\"@message\":7}\n"
      "[WARN] plain warning\n"
      "{\"@level\":\"info\",\"@message\":\"nested\",\"o\":{\"a\":[1,true,null]}}\n"
      "unprefixed\n"
      "fatal error: out of memory\n"
      "after the report\n"
      "[INFO] still prefixed\n";
  // At info, four of the ten lines vanish from the log: "hidden" by its own level, and the unknown
  // level, the numeric message and the unprefixed text because they fall to debug. The raw copy
  // keeps all ten.
  Relayed r = Relay(input, mvlog::Level::kInfo);
  EXPECT_EQ(r.raw, input);
  EXPECT_EQ(r.log,
            "[WARN]  plugin.core: careful: k=v timestamp=0001-01-01T00:00:00.000Z\n"
            "[WARN]  plugin.core: [WARN] plain warning\n"
            "[INFO]  plugin.core: nested: o=\"map[a:[1 true <nil>]]\" "
            "timestamp=0001-01-01T00:00:00.000Z\n"
            "[ERROR] plugin.core: fatal error: out of memory\n"
            "[ERROR] plugin.core: after the report\n"
            "[INFO]  plugin.core: [INFO] still prefixed\n");

  Relayed debug =
      Relay("{\"@level\":\"loud\",\"@message\":\"odd\"}\n{\"@message\":7}\n", mvlog::Level::kDebug);
  EXPECT_EQ(debug.log,
            "[DEBUG] plugin.core: {\"@level\":\"loud\",\"@message\":\"odd\"}\n"
            "[DEBUG] plugin.core: {\"@message\":7}\n");
}

TEST(LogStderr, LongLinesArriveInPieces) {
  const std::string line(40, 'x');
  // With a buffer of 16 the 40 characters arrive as 16, 16 and 8. "next" is then logged as an
  // ordinary line, which shows that the continuation state was cleared.
  Relayed r = Relay(line + "\nnext\n", mvlog::Level::kTrace, 16);
  EXPECT_EQ(r.raw, line + "\nnext\n");
  EXPECT_EQ(r.log, "[DEBUG] plugin.core: " + line.substr(0, 16) + "\n[DEBUG] plugin.core: " +
                       line.substr(16, 16) + "\n[DEBUG] plugin.core: " + line.substr(32) +
                       "\n[DEBUG] plugin.core: next\n");
}

TEST(LogStderr, OffLogsNothingButCopiesEverything) {
  Relayed r = Relay("panic: x\n{\"@level\":\"error\",\"@message\":\"m\"}\n", mvlog::Level::kOff);
  EXPECT_EQ(r.log, "");
  EXPECT_EQ(r.raw, "panic: x\n{\"@level\":\"error\",\"@message\":\"m\"}\n");
}

}  // namespace
}  // namespace zvk::plugin

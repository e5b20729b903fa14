/*
 * Pins down the configuration defaults and checks, the header's byte layout and the typed timeout
 * error. The configuration cases run from a table: each alters a fresh default record, then
 * compares VerifyConfig's result with the exact message expected.
 */
#include "lib/braidline/const.h"

#include <gtest/gtest.h>

namespace zvk::braidline {
namespace {

TEST(Config, VerifyConfig) {
  struct Case {
    const char* name;
    // A plain function pointer, so the lambdas in the table cannot capture anything.
    void (*change)(Config&);
    const char* want;  // empty: valid
  };
  for (const Case& c : std::initializer_list<Case>{
           {"default", [](Config&) {}, ""},
           {"window at minimum", [](Config& k) { k.MaxStreamWindowSize = 262144; }, ""},
           {"window below minimum", [](Config& k) { k.MaxStreamWindowSize = 262143; },
            "MaxStreamWindowSize must be larger than 262144"},
           {"backlog zero", [](Config& k) { k.AcceptBacklog = 0; }, "backlog must be positive"},
           {"keepalive negative, disabled",
            [](Config& k) {
              k.EnableKeepAlive = false;
              // Disabling keep-alive does not excuse a bad interval, so this case still expects
              // the error.
              k.KeepAliveInterval = std::chrono::seconds(-1);
            },
            "keep-alive interval must be positive"},
           {"logger and output", [](Config& k) { k.Logger = NewStdLogger(k.LogOutput); },
            "both Logger and LogOutput may not be set, select one"},
           {"logger only",
            [](Config& k) {
              // The logger must take LogOutput before the next statement clears it, or it would
              // wrap a null writer.
              k.Logger = NewStdLogger(k.LogOutput);
              k.LogOutput = nullptr;
            },
            ""},
           {"neither", [](Config& k) { k.LogOutput = nullptr; },
            "one of Logger or LogOutput must be set, select one"},
       }) {
    SCOPED_TRACE(c.name);
    // A new record for each case keeps one case's change from leaking into the next.
    auto config = DefaultConfig();
    c.change(*config);
    auto got = VerifyConfig(*config);
    if (*c.want == '\0') {
      EXPECT_TRUE(got.has_value()) << got.error().Message();
    } else {
      // Stops the test here if the configuration was accepted, since there would be no error to
      // read below.
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error().Message(), c.want);
    }
  }
}

TEST(Config, DefaultsAndClone) {
  auto c = DefaultConfig();
  EXPECT_EQ(c->AcceptBacklog, 256);
  EXPECT_TRUE(c->EnableKeepAlive);
  EXPECT_EQ(c->KeepAliveInterval, std::chrono::seconds(30));
  EXPECT_EQ(c->ConnectionWriteTimeout, std::chrono::seconds(10));
  EXPECT_EQ(c->MaxStreamWindowSize, 262144u);
  EXPECT_EQ(c->StreamOpenTimeout, std::chrono::seconds(75));
  EXPECT_EQ(c->StreamCloseTimeout, std::chrono::seconds(300));
  // The clone has its own fields, so changing its backlog leaves the original at 256, while both
  // records point to the same writer.
  auto d = c->Clone();
  d->AcceptBacklog = 1;
  EXPECT_EQ(c->AcceptBacklog, 256);
  EXPECT_EQ(d->LogOutput, c->LogOutput);
}

TEST(Header, EncodesBigEndian) {
  header ping;
  ping.encode(kTypePing, kFlagACK, 0, 7);
  // The ACK flag, 2, lands in the low flag byte at index 3, and the length, 7, in the last byte at
  // index 11.
  EXPECT_EQ(ping.b, (std::array<uint8_t, 12>{0, 2, 0, 2, 0, 0, 0, 0, 0, 0, 0, 7}));
  EXPECT_EQ(ping.String(), "Vsn:0 Type:2 Flags:2 StreamID:0 Length:7");

  header rst;
  rst.encode(kTypeWindowUpdate, kFlagRST, 5, 0);
  EXPECT_EQ(rst.b, (std::array<uint8_t, 12>{0, 1, 0, 8, 0, 0, 0, 5, 0, 0, 0, 0}));

  header big;
  // Distinct bytes within each multi-byte field expose a swapped order, and the stream id has its
  // top bit set to check that decoding stays unsigned.
  big.encode(kTypeData, 0x0102, 0xA1B2C3D4, 0x01020304);
  EXPECT_EQ(big.Version(), 0);
  EXPECT_EQ(big.MsgType(), kTypeData);
  EXPECT_EQ(big.Flags(), 0x0102);
  EXPECT_EQ(big.StreamID(), 0xA1B2C3D4u);
  EXPECT_EQ(big.Length(), 0x01020304u);
}

TEST(Errors, TimeoutIsANetError) {
  // As gives a pointer to the typed record inside the error, or null when there is none, as the
  // last check shows for an error built from text alone.
  const NetError* ne = kErrTimeout.As<NetError>();
  ASSERT_NE(ne, nullptr);
  EXPECT_TRUE(ne->Timeout());
  EXPECT_FALSE(ne->Temporary());
  EXPECT_EQ(ne->Error(), "i/o deadline reached");
  EXPECT_EQ(kErrTimeout.Message(), "i/o deadline reached");
  EXPECT_EQ(kErrStreamClosed.As<NetError>(), nullptr);
}

}  // namespace
}  // namespace zvk::braidline

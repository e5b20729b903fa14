/*
 * Pins correlator ids to fixed digests, so a change to the hashed input or the encoding shows up
 * as a mismatch.
 */
#include "core/components/stacks/correlator/correlator.h"

#include <gtest/gtest.h>

namespace zvk::stacks::correlator {
namespace {

// Expected ids computed independently with `openssl dgst -sha256 -binary | base64`.
TEST(Correlator, KnownIds) {
  struct Case {
    const char* salt;
    const char* addr;
    const char* want;
  };
  // The first case hashes just "component:", and the middle two share an address to show that the
  // salt alone changes the id.
  const Case cases[] = {
      {"component", "", "tP10puLZCwjOgUFNetu+ABOrh43Ezm515wRg7rXnXXQ="},
      {"component", "component.web", "hI2GYn2fzSl0waWdp/hdx+SQEsQxr4iWIyHVhViSvbA="},
      {"component_instance", "component.web", "mJvw+hk7ULr8CSJnuRsW31Dsv4y3/nEt9pKIPJDKSPI="},
      {"component_instance", "component.web[\"a\"]",
       "0uVTiACceRqpfCjPPCLGe9d8HYjkwGUZsqXoZwV11cQ="},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.salt) + " " + c.addr);
    const std::string got = calculateCorrelator(c.salt, c.addr);
    EXPECT_EQ(got, c.want);
    // Base64 turns 32 bytes into 11 groups of 4 characters, padding included.
    EXPECT_EQ(got.size(), 44u);
  }
}

}  // namespace
}  // namespace zvk::stacks::correlator

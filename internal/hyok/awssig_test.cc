// The AWS provider signs with lib/awssig; this checks the signer against the published
// Signature Version 4 example ("get-vanilla").
#include <gtest/gtest.h>

#include "lib/awssig/sign.h"

namespace zvk::hyok {
namespace {

TEST(SignatureV4, MatchesThePublishedExample) {
  auto req = retryhttp::NewHttpRequest(Background(), "GET", "https://example.amazonaws.com/");
  ASSERT_TRUE(req);
  std::tm tm{};
  // tm_year counts from 1900 and tm_mon from 0, so 7 means August and the signed date comes out as
  // 20150830T123600Z.
  tm.tm_year = 2015 - 1900;
  tm.tm_mon = 7;
  tm.tm_mday = 30;
  tm.tm_hour = 12;
  tm.tm_min = 36;
  // timegm reads the fields as UTC. mktime would apply the machine's time zone and shift the date,
  // and the signature with it.
  const auto now = std::chrono::system_clock::from_time_t(timegm(&tm));
  // The body is empty, as in the example; region, service and time all enter the signature.
  ASSERT_TRUE(awssig::SignRequest(**req, "",
                                  {"AKIDEXAMPLE", "wJalrXUtnFEMI/K7MDENG+bPxRfiCYEXAMPLEKEY", ""},
                                  "us-east-1", "service", now));
  EXPECT_EQ((*req)->Header.Get("X-Amz-Date"), "20150830T123600Z");
  EXPECT_EQ((*req)->Header.Get("Authorization"),
            "AWS4-HMAC-SHA256 Credential=AKIDEXAMPLE/20150830/us-east-1/service/aws4_request, "
            "SignedHeaders=host;x-amz-date, "
            "Signature=5fa00fa31553b73ebf1942676e86291e8372ff2a2260956d9b8aae1d763fbf31");
}

}  // namespace
}  // namespace zvk::hyok

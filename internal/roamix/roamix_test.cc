/*
 * Checks the lookup against the real process environment, which the test clears first and again at
 * the end.
 */
#include "internal/roamix/roamix.h"

#include <gtest/gtest.h>
#include <stdlib.h>

namespace zvk::roamix {
namespace {

TEST(Attributes, ReadsSetNonEmptyVariablesUnderLowerCaseNames) {
  for (const char* n :
       {"ROAMIX_ALLOC_ID", "ROAMIX_ALLOC_INDEX", "ROAMIX_JOB_ID", "ROAMIX_DC", "ROAMIX_REGION"}) {
    // A scheduler running the tests may have set these.
    unsetenv(n);
  }
  EXPECT_TRUE(Attributes().empty());
  setenv("ROAMIX_ALLOC_ID", "a-1", 1);
  setenv("ROAMIX_DC", "dc1", 1);
  // Set but empty counts as absent, so the expected map has no roamix_region.
  setenv("ROAMIX_REGION", "", 1);
  EXPECT_EQ(Attributes(),
            (std::map<std::string, std::string>{{"roamix_alloc_id", "a-1"}, {"roamix_dc", "dc1"}}));
  unsetenv("ROAMIX_ALLOC_ID");
  unsetenv("ROAMIX_DC");
  unsetenv("ROAMIX_REGION");
}

}  // namespace
}  // namespace zvk::roamix

/*
 * Checks the parsed agent version against its raw text.
 */
#include "version/version.h"

#include <gtest/gtest.h>

namespace zvk::agentversion {
namespace {

TEST(AgentVersion, IsTheParsedRawVersion) {
  // This literal must change together with rawVersion.
  EXPECT_EQ(Version().String(), "1.28.9");
  EXPECT_EQ(Version().Original(), rawVersion);
  EXPECT_TRUE(Version().Prerelease().empty());
  // Equal addresses mean both calls return one shared object.
  EXPECT_EQ(&Version(), &Version());
}

}  // namespace
}  // namespace zvk::agentversion

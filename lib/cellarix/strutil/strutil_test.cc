/*
 * Checks that trimming and lower-casing come before duplicates are removed, and that capitals sort
 * before small letters.
 */
#include "lib/cellarix/strutil/strutil.h"

#include <gtest/gtest.h>

namespace zvk::cellarix::strutil {
namespace {

TEST(RemoveDuplicates, TrimsDropsEmptyAndSorts) {
  using V = std::vector<std::string>;
  EXPECT_EQ(RemoveDuplicates({"b", "a", " ", "B"}, true), (V{"a", "b"}));
  EXPECT_EQ(RemoveDuplicates({" b ", "a", "", "B", "a"}, false), (V{"B", "a", "b"}));
}

}  // namespace
}  // namespace zvk::cellarix::strutil

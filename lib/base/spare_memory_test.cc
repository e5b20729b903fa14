#include "lib/base/spare_memory.h"

#include <gtest/gtest.h>

namespace zvk {
namespace {

int first_calls = 0;
int second_calls = 0;
void giveBackFirst() { ++first_calls; }
void giveBackSecond() { ++second_calls; }

// Every registered part gives its memory back at each call, once however often it registered.
TEST(SpareMemory, EachRegisteredPartGivesBackOncePerCall) {
  KeepsSpareMemory(&giveBackFirst);
  KeepsSpareMemory(&giveBackSecond);
  KeepsSpareMemory(&giveBackFirst);
  GiveBackSpareMemory();
  EXPECT_EQ(first_calls, 1);
  EXPECT_EQ(second_calls, 1);
  GiveBackSpareMemory();
  EXPECT_EQ(first_calls, 2);
  EXPECT_EQ(second_calls, 2);
}

}  // namespace
}  // namespace zvk

#include "lib/retryhttp/http.h"

#include <gtest/gtest.h>

#include <string>

namespace zvk::retryhttp {
namespace {

TEST(Header, KeepsNamesInFirstAddedOrderWithTheirValues) {
  Header h;
  h.Add("x-b", "1");
  h.Add("X-A", "2");
  h.Add("x-B", "3");
  EXPECT_EQ(h.Get("X-b"), "1");
  ASSERT_NE(h.Values("x-b"), nullptr);
  EXPECT_EQ(*h.Values("x-b"), (std::vector<std::string>{"1", "3"}));
  ASSERT_EQ(h.Fields().size(), 2u);
  EXPECT_EQ(h.Fields()[0].first, "X-B");
  EXPECT_EQ(h.Fields()[1].first, "X-A");

  // Set replaces every value and moves the name to the end; Del removes it and the names after
  // it stay found.
  h.Set("x-b", "4");
  ASSERT_EQ(h.Fields().size(), 2u);
  EXPECT_EQ(h.Fields()[0].first, "X-A");
  EXPECT_EQ(h.Fields()[1].first, "X-B");
  EXPECT_EQ(*h.Values("X-B"), (std::vector<std::string>{"4"}));
  h.Add("X-C", "5");
  h.Del("x-a");
  EXPECT_FALSE(h.Has("X-A"));
  EXPECT_EQ(h.Get("X-B"), "4");
  EXPECT_EQ(h.Get("X-C"), "5");
  h.Add("X-A", "6");
  EXPECT_EQ(h.Fields().back().first, "X-A");
  Header copy = h;
  copy.Add("x-c", "7");
  EXPECT_EQ(copy.Values("X-C")->size(), 2u);
  EXPECT_EQ(h.Values("X-C")->size(), 1u);
}

// 100,000 distinct names: each addition finds its name through the index, not by a scan of the
// names before it (which took minutes).
TEST(Header, HoldsManyFieldsAtLinearCost) {
  Header h;
  for (int i = 0; i < 100000; ++i) h.Add("X-Field-" + std::to_string(i), "v");
  ASSERT_EQ(h.Fields().size(), 100000u);
  EXPECT_EQ(h.Get("x-field-99999"), "v");
  EXPECT_EQ(h.Fields()[12345].first, "X-Field-12345");
}

}  // namespace
}  // namespace zvk::retryhttp

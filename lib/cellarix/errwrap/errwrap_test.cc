/*
 * Checks the text that Wrapf builds and that the cause can be found again through the new error.
 */
#include "lib/cellarix/errwrap/errwrap.h"

#include <gtest/gtest.h>

namespace zvk::cellarix::errwrap {
namespace {

TEST(Wrapf, FillsTheTemplateAndKeepsTheCause) {
  const Error cause("bad value");
  Error e = Wrapf("error encountered setting up default configuration: {{err}}", cause);
  EXPECT_EQ(e.Message(), "error encountered setting up default configuration: bad value");
  EXPECT_TRUE(e.Is(cause));
  const Wrapped* w = e.As<Wrapped>();
  ASSERT_NE(w, nullptr);
  ASSERT_EQ(w->WrappedErrors().size(), 2u);
  EXPECT_TRUE(w->WrappedErrors()[1].SameAs(cause));

  // Both markers are filled, and a missing cause still leaves a readable text.
  EXPECT_EQ(Wrapf("a {{err}} b {{err}}", std::nullopt).Message(), "a <nil> b <nil>");
  EXPECT_EQ(Wrapf("no marker", cause).Message(), "no marker");
}

}  // namespace
}  // namespace zvk::cellarix::errwrap

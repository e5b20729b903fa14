/*
 * Runs sample messages through errorType and classifyError and checks both the chosen type and
 * that the original error can still be found in the result.
 */
#include "core/components/ingress/cloner/gitcloner/classify.h"

#include <gtest/gtest.h>

#include "internal/errors/errors.h"
#include "lib/base/context.h"

namespace zvk::gitcloner {
namespace {

TEST(InProcessClassifyError, CustomerSettingsBecomeUserErrors) {
  struct Case {
    std::string text;
    bool user;
  };
  // The two "not found" rows differ only in the case of one letter, which pins the search as
  // case-sensitive.
  for (const Case& c : std::initializer_list<Case>{
           {"failed on ls-remote: repository not found", true},
           {"failed on ls-remote: Repository not found", false},
           {"dial tcp: lookup h: no such host", true},
           {"Password authentication is not supported for Git operations", true},
           {"unexpected EOF", false},
       }) {
    SCOPED_TRACE(c.text);
    const Error err(c.text);
    EXPECT_EQ(errorType(err), c.user ? UserError : OtherError);
    const Error got = classifyError(err);
    EXPECT_EQ(got.As<errors::UserError>() != nullptr, c.user);
    // Holds for both outcomes: an unchanged error matches itself, and a wrapped one keeps the
    // original as a cause.
    EXPECT_TRUE(got.Is(err));
  }
  const Error deadline = Errorf("repository not found: {}", kDeadlineExceeded);
  EXPECT_TRUE(classifyError(deadline).SameAs(deadline));
}

}  // namespace
}  // namespace zvk::gitcloner

/*
 * Feeds answer bodies to NewAPIError and checks both the typed fields and the printed text, then
 * wraps a UserError in a further error to check that lookups walk down the chain of causes.
 */
#include "internal/errors/errors.h"

#include <gtest/gtest.h>

namespace zvk::errors {
namespace {

TEST(APIError, TextAndDetailFromBody) {
  struct Case {
    std::string_view body, detail;
  };
  const std::string base =
      "GET http://127.0.0.1:1/api/agent/jobs: unexpected status code (500 "
      "Internal Server Error)";
  // Rows three to six must leave the detail empty: a non-string member, a non-object, and two
  // bodies that hold no JSON value.
  for (const Case& c : std::initializer_list<Case>{
           {R"({"error":"database down"})", "database down"},
           {R"({"error":"first"} trailing words)", "first"},
           {R"({"error":42})", ""},
           {R"(["error"])", ""},
           {"not json", ""},
           {"", ""},
           {R"({"error":"<b>"})", "<b>"},
       }) {
    SCOPED_TRACE(c.body);
    Error err = NewAPIError("GET", "http://127.0.0.1:1/api/agent/jobs", "500 Internal Server Error",
                            c.body);
    const APIError* api = err.As<APIError>();
    ASSERT_NE(api, nullptr);
    EXPECT_EQ(api->ResponseDetail, c.detail);
    EXPECT_EQ(api->RequestMethod, "GET");
    EXPECT_EQ(api->ResponseStatus, "500 Internal Server Error");
    // An empty detail must also drop the ": " separator.
    EXPECT_EQ(err.Message(), c.detail.empty() ? base : base + ": " + std::string(c.detail));
  }
}

TEST(UserError, PrintsTheInnerTextAndSeesThrough) {
  const Error inner("variable \"x\" is not set");
  // The mark sits one level down here, so IsUserError cannot succeed by looking at the outermost
  // error alone.
  Error wrapped = Errorf("failed preparing run: {}", NewUserError(inner));
  EXPECT_EQ(NewUserError(inner).Message(), inner.Message());
  EXPECT_TRUE(wrapped.Is(inner));
  EXPECT_TRUE(IsUserError(wrapped));
  EXPECT_FALSE(IsUserError(inner));
  ASSERT_NE(wrapped.As<UserError>(), nullptr);
  EXPECT_TRUE(wrapped.As<UserError>()->Err.SameAs(inner));
}

}  // namespace
}  // namespace zvk::errors

#include "lib/cellarix/api/secret.h"

#include <gtest/gtest.h>

#include "lib/cellarix/api/request.h"

namespace zvk::cellarix::api {
namespace {

TEST(ParseSecret, Placeholder) { EXPECT_TRUE(ParseSecretText("")); }

}  // namespace
}  // namespace zvk::cellarix::api

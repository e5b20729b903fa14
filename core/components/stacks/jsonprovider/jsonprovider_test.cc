/*
 * Compares the document made from fixture schemas with a golden file byte for byte, then checks
 * the smallest documents and the error for a malformed attribute type.
 */
#include "core/components/stacks/jsonprovider/jsonprovider.h"

#include <google/protobuf/util/json_util.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <nlohmann/json.hpp>

namespace zvk::jsonprovider {
namespace {

// Finds files below ZVK_SOURCE_DIR, or the current folder when that is unset. A file that cannot
// be opened gives an empty text.
std::string TestData(const std::string& name) {
  const char* root = std::getenv("ZVK_SOURCE_DIR");
  std::ifstream in(std::string(root ? root : ".") +
                   "/core/components/stacks/jsonprovider/testdata/" + name);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// The schemas of testdata/schemas.json: provider address -> the core's message in its JSON form.
ProviderSchemas Fixture() {
  ProviderSchemas out;
  const nlohmann::json doc = nlohmann::json::parse(TestData("schemas.json"));
  for (const auto& [addr, schema] : doc.items()) {
    // EXPECT, since ASSERT needs a function returning void; a bad entry is named by its address
    // and the others are still read.
    EXPECT_TRUE(google::protobuf::util::JsonStringToMessage(schema.dump(), &out[addr]).ok())
        << addr;
  }
  return out;
}

TEST(Convert, MatchesTheGoldenDocument) {
  const ProviderSchemas schemas = Fixture();
  auto got = Convert(&schemas).MarshalJSON();
  ASSERT_TRUE(got.has_value()) << got.error().Message();
  // The golden file may end in newlines, which the document does not have.
  std::string want = TestData("providers.golden.json");
  while (!want.empty() && want.back() == '\n') want.pop_back();
  EXPECT_EQ(*got, want);
}

TEST(Convert, EmptyAndInvalidInput) {
  const ProviderSchemas none;
  EXPECT_EQ(*Convert(nullptr).MarshalJSON(), R"({"format_version":"1.0"})");
  EXPECT_EQ(*Convert(&none).MarshalJSON(), R"({"format_version":"1.0"})");

  ProviderSchemas bad;
  auto* attr = bad["p/x"].mutable_provider_config()->mutable_block()->add_attributes();
  attr->set_name("a");
  // The array is not closed, so parsing fails and the error names attribute "a".
  attr->set_type("[\"list\"");
  auto got = Convert(&bad).MarshalJSON();
  ASSERT_FALSE(got.has_value());
  // Only the start is compared, leaving the parser's own wording free to change.
  EXPECT_EQ(got.error().Message().rfind("invalid type of attribute a: ", 0), 0u)
      << got.error().Message();
}

}  // namespace
}  // namespace zvk::jsonprovider

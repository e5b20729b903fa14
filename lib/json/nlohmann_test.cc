/*
 * Provokes real nlohmann exceptions, plus one from the standard library, and compares what
 * ExceptionText makes of each with the exact wording expected.
 */
#include "lib/json/nlohmann.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <stdexcept>
#include <string>

namespace zvk::json {
namespace {

// The texts of the library's exceptions, as decoders catch them, in the agent's words.
TEST(ExceptionText, DropsTheLibrarysTags) {
  const nlohmann::json doc = {{"n", 5}, {"s", "x"}};
  // Returns a fixed text when `fn` throws nothing, so a case whose call unexpectedly succeeds
  // fails its comparison.
  auto text_of = [](auto&& fn) -> std::string {
    try {
      fn();
    } catch (const std::exception& e) {
      return ExceptionText(e);
    }
    return "no exception";
  };
  EXPECT_EQ(text_of([&] { (void)doc.at("n").get<std::string>(); }), "expected string, got number");
  EXPECT_EQ(text_of([&] { (void)doc.at("s").get<int>(); }), "expected number, got string");
  EXPECT_EQ(text_of([&] { (void)doc.at("missing"); }), "missing \"missing\"");
  EXPECT_EQ(text_of([] { nlohmann::json::json_pointer p("x"); }),
            "a JSON pointer must be empty or begin with \"/\"");
  // A pointer lookup words its error differently from the plain key lookup above, yet both must
  // read the same.
  EXPECT_EQ(text_of([&] { (void)doc.at(nlohmann::json::json_pointer("/q")); }), "missing \"q\"");
  EXPECT_EQ(text_of([] {
              nlohmann::json j;
              // Matches none of the rewritten forms, so only the tag is removed.
              throw nlohmann::json::type_error::create(302, "cache must be an object", &j);
            }),
            "cache must be an object");
  EXPECT_EQ(text_of([] { throw std::runtime_error("plain"); }), "plain");
}

}  // namespace
}  // namespace zvk::json

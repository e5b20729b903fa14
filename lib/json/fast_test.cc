#include "lib/json/fast.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <pthread.h>

#include <string>

namespace zvk::json {
namespace {

// The value's types and text, node by node: nlohmann's equality takes 0 and 0u, 1 and 1.0 alike.
std::string Shape(const nlohmann::json& v) {
  std::string out = std::string(v.type_name()) + (v.is_number_unsigned() ? "u" : "") +
                    (v.is_number_float() ? "f" : "") + ":";
  if (v.is_structured()) {
    for (auto it = v.begin(); it != v.end(); ++it) {
      out += (v.is_object() ? it.key() + "=" : std::string()) + Shape(it.value()) + ",";
    }
    return out;
  }
  return out + v.dump();
}

std::string Nested(size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); }

// Every text the fast reader takes gives what the tolerant reader gives, and the text is let go.
TEST(ParseFast, ReadsPlainDocumentsAsTheTolerantReaderDoes) {
  for (const std::string& text : std::initializer_list<std::string>{
           R"({"version":1,"type":"plan","data":{"run_id":"run-1","zvvars":[]}})"
           "\n",
           R"([0, 1, -1, 9223372036854775807, 9223372036854775808, 18446744073709551615])",
           R"([-9223372036854775808, 1.5, -2.0, 1e308, 4.9e-324, 2.5E+3, 0.1])",
           R"({"a":1,"a":2,"b":{"a":[]},"":null})",
           R"(["\"\\\/\b\f\n\r\t", "\u0000", "\u00e9\u20ac\ud83d\ude00", "é€😀", "<&>"])",
           "{}", "[]", " [ ] ", Nested(512),
           // Zeros written as floats, beside a string that looks like a number below the range.
           R"([0.0, -0.0, 0e5, 0.000e-400, {"1e-400": "1e-400 \" 1e-400", "b": 0.0}])"}) {
    SCOPED_TRACE(text);
    nlohmann::json want;
    ASSERT_TRUE(ParseBounded(text, want, {.strict = false}));
    std::string owned = text;
    nlohmann::json got;
    ASSERT_TRUE(ParseFast(owned, got, {.strict = false}));
    EXPECT_EQ(Shape(got), Shape(want));
    EXPECT_EQ(owned.capacity(), std::string().capacity());
  }
  // The one difference: -0 reads as the unsigned zero, not the signed one; equal all the same,
  // and written "0" alike.
  std::string text = "[-0]";
  nlohmann::json got, want;
  ASSERT_TRUE(ParseFast(text, got));
  ASSERT_TRUE(ParseBounded("[-0]", want));
  EXPECT_EQ(got, want);
  EXPECT_EQ(got.dump(), want.dump());
}

// A large text is given back as it is read: the value built from it is still whole, escapes and
// multi-byte characters on the pages given back included.
TEST(ParseFast, ReadsALargeTextWhileGivingItBack) {
  std::string text = R"({"vars":[)";
  for (int i = 0; text.size() < (6u << 20); ++i) {
    if (i > 0) text += ",";
    text += R"({"key":"v)" + std::to_string(i) + R"(","n":)" + std::to_string(i) +
            R"(,"value":")" + std::string(static_cast<size_t>(i % 5000), 'a' + i % 26) +
            R"(\"\n\u00e9\ud83d\ude00é€\\"})";
  }
  text += "]}";
  nlohmann::json want;
  ASSERT_TRUE(ParseBounded(text, want));
  std::string owned = text;
  nlohmann::json got;
  ASSERT_TRUE(ParseFast(owned, got));
  EXPECT_TRUE(got == want);
  EXPECT_EQ(owned.capacity(), std::string().capacity());
}

// What only the tolerant reader reads (or refuses) is left to it, text and value untouched.
TEST(ParseFast, LeavesOtherTextsToTheTolerantReader) {
  for (const std::string& text : std::initializer_list<std::string>{
           "[\"a\xff\"]",                  // an invalid byte
           R"(["\udc00", "\ud800x"])",     // lone surrogate escapes
           "\xEF\xBB\xBF{}",               // a byte order mark
           "{} {}", "[1] x",               // text after the value
           "[\"a\x01\"]",                  // an unescaped control character
           "[1e400]", "[-1e400]",          // beyond a double
           "[1e-400]", "[0.0, -1e-400]",   // too small for a double, beside a zero or not
           "[0.0, 0.0000000000000000000000000000000000000000000000000000000000000000000000000000"
           "00000000000000000000000000000000000000000000000000000000000000000000000000000000000"
           "00000000000000000000000000000000000000000000000000000000000000000000000000000000000"
           "00000000000000000000000000000000000000000000000000000000000000000000000000000000000"
           "000000000001]",
           "[18446744073709551616]",       // beyond 64 bits: a double for the tolerant reader
           "[-9223372036854775809]", Nested(513), R"({"a":)", "", " ", "[1,]", "nul",
           R"({"a" 1})", R"({"a":1 "b":2})", "[1 2]", R"({"a":1,})", "[tru]", "[nulll]",
           R"(["\x"])", R"(["\u12"])", R"({"\ud800":1})", "[01]", "[1.]", "[-]", "{]",
           // A lone scalar, which the tolerant reader reads as well.
           "  true  ", "false", "null", R"("")", "1"}) {
    SCOPED_TRACE(text);
    std::string owned = text;
    nlohmann::json got = 7;
    EXPECT_FALSE(ParseFast(owned, got, {.strict = false}));
    EXPECT_EQ(owned, text);
    EXPECT_EQ(got, 7);
  }
  // The depth bound is the caller's.
  std::string shallow = Nested(4);
  nlohmann::json got;
  EXPECT_FALSE(ParseFast(shallow, got, {.max_depth = 3}));
  shallow = Nested(3);
  EXPECT_TRUE(ParseFast(shallow, got, {.max_depth = 3}));
}

// Runs `f` on a thread with a stack of `bytes`, as small as a job-fetch thread may get.
template <class F>
void OnSmallStack(size_t bytes, F f) {
  pthread_attr_t attr;
  ASSERT_EQ(pthread_attr_init(&attr), 0);
  ASSERT_EQ(pthread_attr_setstacksize(&attr, bytes), 0);
  pthread_t t;
  auto run = [](void* arg) -> void* {
    (*static_cast<F*>(arg))();
    return nullptr;
  };
  ASSERT_EQ(pthread_create(&t, &attr, run, &f), 0);
  ASSERT_EQ(pthread_join(t, nullptr), 0);
  pthread_attr_destroy(&attr);
}

// The reader keeps its own stack: the deepest body it takes costs the thread's stack nothing.
TEST(ParseFast, ReadsTheDeepestBodyOnASmallStack) {
  // 512 levels of lists and objects, each holding more values than the one nested.
  std::string lists;
  for (size_t i = 0; i < kMaxNestingDepth - 1; ++i) lists += i % 2 ? R"({"a":1,"b":)" : R"([1,"x",)";
  lists += "{}";
  for (size_t i = kMaxNestingDepth - 1; i-- > 0;) lists += i % 2 ? "}" : "]";
  for (const std::string& text : {Nested(kMaxNestingDepth), lists}) {
    std::string owned = text;
    nlohmann::json got;
    bool ok = false;
    OnSmallStack(128 * 1024, [&] {
      ok = ParseFast(owned, got);
      got = nullptr;  // freed on the small stack as well
    });
    EXPECT_TRUE(ok);
  }
}

}  // namespace
}  // namespace zvk::json

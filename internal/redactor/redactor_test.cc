/*
 * Checks the digests and the recursive redaction against expected values computed here with
 * OpenSSL directly. Want rebuilds the digested bytes by hand from a fixed salt, the path and the
 * JSON text, so a change to that layout fails these tests. The table in the second test pairs
 * input values with their redacted form and also checks that the path comes back empty.
 */
#include "internal/redactor/redactor.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include "lib/dynval/json.h"

namespace zvk::redactor {
namespace {

// Eight bytes, as long as the salt that NewRedactor draws.
constexpr std::string_view kSalt = "saltsalt";

std::string Sha256Hex(std::string_view data) {
  unsigned char sum[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_Digest(data.data(), data.size(), sum, &n, EVP_sha256(), nullptr);
  std::string out;
  // Two digits for each byte, so a leading zero is kept and the text has 64 characters.
  for (unsigned int i = 0; i < n; ++i) out += fmt::format("{:02x}", sum[i]);
  return out;
}

// The digest a redactor salted with kSalt gives for `json` at the path text `path`.
std::string Want(std::string_view path, std::string_view json) {
  std::string data(kSalt);
  if (!path.empty()) data += std::string(path) + "|";
  // The newline after the JSON is part of what is digested. For path "a" and the string x the
  // bytes are saltsalta|"x" and then the newline.
  return Sha256Hex(data + std::string(json) + "\n");
}

TEST(Redact, DigestsSaltPathAndJSON) {
  auto r = NewRedactorWithSaltForTest(std::string(kSalt));
  auto v = zvjson::FreeValue::Parse(R"({"b":"<x>","a":1.50})");
  ASSERT_TRUE(v);
  auto sum = r->Redact(*v, {"tags", "1"});
  ASSERT_TRUE(sum && *sum);
  // The digest covers a normal form of the JSON: keys are sorted, angle brackets are escaped and
  // the number keeps its spelling 1.50.
  EXPECT_EQ(**sum, Want("tags.1", R"({"a":1.50,"b":"\u003cx\u003e"})"));
  sum = r->Redact(zvjson::FreeValue::String("x"), {});
  EXPECT_EQ(**sum, Want("", R"("x")"));
  sum = r->Redact(zvjson::FreeValue(), {"a"});
  ASSERT_TRUE(sum);
  // An absent value succeeds without a digest, which differs from a failure.
  EXPECT_FALSE(sum->has_value());

  auto fresh1 = NewRedactor(), fresh2 = NewRedactor();
  ASSERT_TRUE(fresh1 && fresh2);
  // The same value and path differ here through the random salts alone.
  EXPECT_NE(**(*fresh1)->Redact(zvjson::FreeValue::String("x"), {}),
            **(*fresh2)->Redact(zvjson::FreeValue::String("x"), {}));
}

dynval::Value Sensitive(dynval::Value v) { return v.WithMark(dynval::kSensitive); }

TEST(RedactDynamicValue, FollowsMarksUnknownsAndCollections) {
  auto r = NewRedactorWithSaltForTest(std::string(kSalt));
  using namespace dynval;
  auto digest = [](std::string_view path, std::string_view json) {
    return StringVal(Want(path, json));
  };
  struct Case {
    std::string name;
    Value in, want;
  };
  // Used as both input and expected result, so the comparison also requires that the mark
  // survives.
  Value unknown = Sensitive(UnknownVal(Type::String()));
  // Lists and sets are expected back as tuples and maps as objects, because a digest can replace
  // an element of another type. The nested case shows the path growing through an object, a list
  // and an index to "o.l.0".
  for (const Case& c : std::vector<Case>{
           {"marked string", Sensitive(StringVal("s")), digest("", R"("s")")},
           {"marked number as text", Sensitive(NumberIntVal(5)), digest("", R"("5")")},
           {"marked bool as text", Sensitive(True()), digest("", R"("true")")},
           {"unmarked string", StringVal("s"), StringVal("s")},
           {"marked null loses its mark", Sensitive(NullVal(Type::String())),
            NullVal(Type::String())},
           {"unknown stays marked", unknown, unknown},
           {"marked map", Sensitive(MapVal({{"a", StringVal("x")}, {"b", StringVal("y")}})),
            ObjectVal({{"a", digest("a", R"("x")")}, {"b", digest("b", R"("y")")}})},
           {"empty marked map", Sensitive(MapValEmpty(Type::String())), EmptyObjectVal()},
           {"empty marked list", Sensitive(ListValEmpty(Type::String())),
            ListValEmpty(Type::String())},
           {"list with one marked element", ListVal({StringVal("a"), Sensitive(StringVal("b"))}),
            TupleVal({StringVal("a"), digest("1", R"("b")")})},
           {"object digest depends on the path only",
            ObjectVal({{"a", StringVal("other")}, {"b", Sensitive(StringVal("v"))}}),
            ObjectVal({{"a", StringVal("other")}, {"b", digest("b", R"("v")")}})},
           {"nested marked object",
            ObjectVal({{"o", Sensitive(ObjectVal({{"l", ListVal({StringVal("z")})}}))}}),
            ObjectVal({{"o", ObjectVal({{"l", TupleVal({digest("o.l.0", R"("z")")})}})}})},
           {"set of numbers uses the element as key", Sensitive(SetVal({NumberIntVal(7)})),
            TupleVal({digest("7", R"("7")")})},
       }) {
    SCOPED_TRACE(c.name);
    Path path;
    auto got = RedactDynamicValue(c.in, *r, path);
    ASSERT_TRUE(got) << got.error().Message();
    // RawEquals compares types as well as contents, so a list returned where a tuple is expected
    // fails.
    EXPECT_TRUE(got->RawEquals(c.want)) << got->GoString() << " vs " << c.want.GoString();
    // Each push during the walk must have been undone.
    EXPECT_TRUE(path.empty());
  }
}

}  // namespace
}  // namespace zvk::redactor

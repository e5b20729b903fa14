#include "lib/svchost/svchost.h"

#include <gtest/gtest.h>

#include <string>
#include <unordered_set>

namespace zvk::svchost {
namespace {

TEST(ForComparison, NormalisesHostAndPort) {
  struct Case {
    std::string_view given, want;
  };
  for (const Case& c : std::initializer_list<Case>{
           {"reg.test", "reg.test"},
           {"Reg.TEST:443", "reg.test"},
           {"reg.test:8443", "reg.test:8443"},
           {"reg.test:08080", "reg.test:8080"},
           {"reg.test:0", "reg.test:0"},
           {"reg.test:00443", "reg.test"},
           {"reg.test.", "reg.test."},
           {"bücher.test", "xn--bcher-kva.test"},
           // Upper case, full-width and compatibility forms all fold to the same key.
           {"BÜCHER.TEST", "xn--bcher-kva.test"},
           {"\uff42\u00fc\uff43\uff48\uff45\uff52.test", "xn--bcher-kva.test"},
           {"b\u0075\u0308cher.test", "xn--bcher-kva.test"},  // u + combining diaeresis
           {"\ufb01le.test", "file.test"},                    // the "fi" ligature
           {"reg\u3002test", "reg.test"},                     // ideographic full stop
           // Nontransitional processing keeps the sharp s instead of mapping it to "ss".
           {"straße.test", "xn--strae-oqa.test"},
           // Upper-case punycode passes the label rule and is validated by decoding.
           {"XN--BCHER-KVA.test", "xn--bcher-kva.test"},
       }) {
    SCOPED_TRACE(c.given);
    Result<Hostname> got = ForComparison(c.given);
    ASSERT_TRUE(got.has_value()) << got.error().Message();
    EXPECT_EQ(got->String(), c.want);
    // The normalised form is accepted again unchanged, through its display form too.
    Result<Hostname> again = ForComparison(got->ForDisplay());
    ASSERT_TRUE(again.has_value()) << again.error().Message();
    EXPECT_EQ(*again, *got);
  }
}

TEST(ForComparison, Refusals) {
  struct Case {
    std::string_view given, error;
  };
  for (
      const Case& c : std::initializer_list<Case>{
          {"reg.test:70000", "port number is greater than 65535"},
          {"reg.test:99999999999999999999", "port number is greater than 65535"},
          {"reg.test:", "port portion contains non-digit characters"},
          {"reg.test:+443", "port portion contains non-digit characters"},
          {"reg.test:-1", "port portion contains non-digit characters"},
          {"reg.test:12x", "port portion contains non-digit characters"},
          {"https://reg.test/", "need just a hostname and optional port number, not a full URL"},
          {"HTTP://reg.test", "need just a hostname and optional port number, not a full URL"},
          {"ftp://reg.test", "port portion contains non-digit characters"},
          {"", "empty string is not a valid hostname"},
          {":8443", "empty string is not a valid hostname"},
          {"a..b", "hostname contains empty label (two consecutive periods)"},
          {".reg.test", "hostname contains empty label (two consecutive periods)"},
          {"a\u3002\u3002b", "hostname contains empty label (two consecutive periods)"},
          {"xn--bcher-kva.test",
           R"(hostname label "xn--bcher-kva" specified in punycode format; service hostnames must be given in unicode)"},
          {"a.xn--",
           R"(hostname label "xn--" specified in punycode format; service hostnames must be given in unicode)"},
          {"a_b.test", R"(hostname "a_b.test" fails the IDNA disallowed character check)"},
          {"a b.test", R"(hostname "a b.test" fails the IDNA disallowed character check)"},
          {"\xff.test", R"(hostname "\xff.test" fails the IDNA disallowed character check)"},
          {"-a.test", R"(hostname "-a.test" fails the IDNA leading hyphen check)"},
          {"a-.test", R"(hostname "a-.test" fails the IDNA trailing hyphen check)"},
          {"ab--c.test",
           R"(hostname "ab--c.test" fails the IDNA hyphens in third and fourth positions check)"},
          {"a\u05d0.test", "hostname \"a\u05d0.test\" fails the IDNA bidi check"},
          {"a\u200db.test", R"(hostname "a\u200db.test" fails the IDNA joiner check)"},
      }) {
    SCOPED_TRACE(c.given);
    Result<Hostname> got = ForComparison(c.given);
    ASSERT_FALSE(got.has_value()) << got->String();
    EXPECT_EQ(got.error().Message(), c.error);
  }
}

TEST(Hostname, DisplayAndDebugForms) {
  EXPECT_EQ(Hostname("xn--bcher-kva.test:8443").ForDisplay(), "bücher.test:8443");
  EXPECT_EQ(Hostname("reg.test").ForDisplay(), "reg.test");
  // A host kept as an operator wrote it, which IDNA refuses, is shown as stored.
  EXPECT_EQ(Hostname("my_reg.test:8080").ForDisplay(), "my_reg.test:8080");
  EXPECT_EQ(Hostname("xn--zz.test").ForDisplay(), "xn--zz.test");
  EXPECT_EQ(Hostname("reg.test").GoString(), R"(svchost.Hostname("reg.test"))");
  EXPECT_EQ(Hostname("reg.test").String(), "reg.test");
}

TEST(Hostname, EqualFormsAreOneKey) {
  std::unordered_set<Hostname> keys;
  for (std::string_view given : {"reg.test", "REG.test:443", "reg.TEST:0443"}) {
    keys.insert(*ForComparison(given));
  }
  keys.insert(*ForComparison("reg.test:8443"));
  EXPECT_EQ(keys.size(), 2u);
}

TEST(ForComparison, LongInputIsHandled) {
  std::string host;
  for (int i = 0; i < 100000; ++i) host += "label.";
  host += "test";
  Result<Hostname> got = ForComparison(host);
  ASSERT_TRUE(got.has_value()) << got.error().Message();
  EXPECT_EQ(got->String(), host);
}

}  // namespace
}  // namespace zvk::svchost

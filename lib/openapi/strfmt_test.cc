/*
 * Checks date-time parsing and writing against tables of accepted and refused texts, then the
 * stricter check made by the default registry. Accepted texts are parsed, written and parsed
 * again, so the tables also show which precision and offset survive.
 */
#include "lib/openapi/strfmt.h"

#include <gtest/gtest.h>

#include <initializer_list>

namespace zvk::openapi {
namespace {

TEST(DateTime, AcceptedFormsRoundTripWithMilliseconds) {
  struct Case {
    std::string_view text, written;
  };
  // Fractions are cut to milliseconds, and a zero offset is written as "Z" even when given as
  // +0000. The 1969 row covers negative Unix seconds.
  for (const Case& c : std::initializer_list<Case>{
           {"2024-05-01T10:20:30Z", "2024-05-01T10:20:30.000Z"},
           {"2024-05-01T10:20:30.123456789Z", "2024-05-01T10:20:30.123Z"},
           {"2024-05-01T10:20:30.5+02:00", "2024-05-01T10:20:30.500+02:00"},
           {"2024-05-01T10:20:30.123456-0130", "2024-05-01T10:20:30.123-01:30"},
           {"2024-05-01T10:20:30.123+0000", "2024-05-01T10:20:30.123Z"},
           {"2024-05-01T10:20:30", "2024-05-01T10:20:30.000Z"},
           {"2024-05-01T10:20", "2024-05-01T10:20:00.000Z"},
           {"2024-05-01T10:20Z", "2024-05-01T10:20:00.000Z"},
           {"2024-05-01 10:20:30", "2024-05-01T10:20:30.000Z"},
           {"2024-02-29", "2024-02-29T00:00:00.000Z"},
           {"1969-12-31T23:59:59.999Z", "1969-12-31T23:59:59.999Z"},
           {"0001-01-01T00:00:00Z", "0001-01-01T00:00:00.000Z"},
       }) {
    SCOPED_TRACE(c.text);
    auto t = ParseDateTime(c.text);
    ASSERT_TRUE(t) << t.error().Message();
    EXPECT_EQ(t->String(), c.written);
    // The written text must itself parse and be written unchanged, so precision is lost in the
    // first pass only.
    auto again = ParseDateTime(t->String());
    ASSERT_TRUE(again);
    EXPECT_EQ(again->String(), c.written);
  }
  // An offset keeps the instant: 10:20:30+02:00 is 08:20:30 UTC.
  EXPECT_EQ(ParseDateTime("2024-05-01T10:20:30+02:00")->UnixSeconds(),
            ParseDateTime("2024-05-01T08:20:30Z")->UnixSeconds());
  EXPECT_TRUE(ParseDateTime("0001-01-01T00:00:00Z")->IsZero());
  EXPECT_EQ(DateTime().String(), "0001-01-01T00:00:00.000Z");
}

TEST(DateTime, RefusedForms) {
  // Several rows are near misses: four fractional digits or none with a colonless offset, a blank
  // separator without seconds, a lower-case "z", and a trailing blank.
  for (std::string_view text :
       {"", "2024-05-01T10:20:30.1234+0200", "2024-05-01T10:20:30+0200", "2024-05-01T10:20:30.1+02",
        "2024-05-01 10:20", "2024-05-01T10:20:30.Z", "2024-13-01", "2023-02-29",
        "2024-05-01T24:00:00Z", "2024-05-01T10:60:00Z", "2024-05-01T10:20:60Z", "24-05-01",
        "2024-05-01T10:20:30z", "2024-05-01T10:20:30Z ", "tomorrow"}) {
    SCOPED_TRACE(text);
    auto t = ParseDateTime(text);
    ASSERT_FALSE(t);
    EXPECT_EQ(t.error().Message(), "not a valid date-time");
  }
}

TEST(DateTime, RegistryChecksRFC3339) {
  const Registry& r = DefaultRegistry();
  EXPECT_TRUE(r.ContainsName("date-time"));
  EXPECT_TRUE(r.Validates("date-time", "2024-05-01T10:20:30.000Z"));
  // ParseDateTime accepts a date alone, but validation does not.
  EXPECT_FALSE(r.Validates("date-time", "2024-05-01"));
  // Years beyond four digits have no RFC 3339 text.
  DateTime far(253402300800, 0);  // 10000-01-01T00:00:00Z
  EXPECT_EQ(far.String(), "10000-01-01T00:00:00.000Z");
  // The parser reads "1000" as the year and then meets "0" where it needs a hyphen.
  EXPECT_FALSE(r.Validates("date-time", far.String()));
  EXPECT_TRUE(r.Validates("uuid", "anything"));
}

}  // namespace
}  // namespace zvk::openapi

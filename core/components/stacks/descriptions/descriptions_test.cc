/*
 * Checks the decoding of wire values and the three parallel shapes against literal results. The
 * decoding test builds a message, reads it back with ValueFromProto and compares the value and its
 * sensitive paths, then spoils the same message to see the failures. The shape tests are tables
 * whose results are turned to text by JSON() and compared as strings. The second table runs each
 * input through the built shape and both SensitiveAsBoolJSON overloads, which ties the direct
 * writer to the shape it must reproduce.
 */
#include "core/components/stacks/descriptions/descriptions.h"

#include <gtest/gtest.h>

#include "lib/dynval/json.h"
#include "lib/dynval/msgpack.h"

namespace zvk::stacks::descriptions {
namespace {

using dynval::Type;

// An absent value gets a text of its own before its type is asked for, and a marshalling error is
// returned as text, so either one shows up in a failed comparison instead of ending the test.
std::string JSON(const dynval::Value& v) {
  if (v.IsAbsent()) return "<absent>";
  auto j = dynval::MarshalJSON(v, v.Type());
  return j ? *j : "error: " + j.error().Message();
}

dynval::Value S(std::string_view s) { return dynval::StringVal(s); }
dynval::Value N(int64_t n) { return dynval::NumberIntVal(n); }

TEST(ValueFromProto, DecodesValueAndSensitivePaths) {
  // A null message is a success holding the absent value, not an error.
  EXPECT_TRUE(ValueFromProto(nullptr, Type::Dynamic())->Value.IsAbsent());

  const dynval::Value v = dynval::ObjectVal({{"a", S("x")}, {"m", dynval::MapVal({{"k", N(1)}})}});
  ::zorvane1::stacks::DynamicValue msg;
  // Encoding against the dynamic type puts the value's own type into the bytes, which is what
  // decoding with Type::Dynamic() below relies on.
  msg.set_msgpack(*dynval::MarshalMsgpack(v, Type::Dynamic()));
  auto* p1 = msg.add_sensitive();
  p1->add_steps()->set_attribute_name("a");
  auto* p2 = msg.add_sensitive();
  p2->add_steps()->set_attribute_name("m");
  p2->add_steps()->set_element_key_string("e\xcc\x81");  // "e" and a combining acute accent
  auto got = ValueFromProto(&msg, Type::Dynamic());
  ASSERT_TRUE(got.has_value()) << got.error().Message();
  EXPECT_TRUE(got->Value.RawEquals(v));
  ASSERT_EQ(got->SensitivePaths.size(), 2u);
  EXPECT_EQ(got->SensitivePaths[0].path, dynval::Path{dynval::PathStep::Attr("a")});
  // The key was sent as three bytes and is expected as the two-byte composed letter, because
  // PathFromProto builds keys with StringVal, as S() does here. The map holds only "k", so this
  // path leads nowhere, yet decoding keeps it: paths are not checked against the value.
  EXPECT_EQ(got->SensitivePaths[1].path,
            (dynval::Path{dynval::PathStep::Attr("m"), dynval::PathStep::Index(S("\xc3\xa9"))}));
  for (const auto& p : got->SensitivePaths) {
    EXPECT_EQ(p.marks, dynval::MarkSet{dynval::kSensitive});
  }

  // The message still holds its valid bytes and two good paths, so this shows that one bad path
  // fails the whole decoding rather than being skipped.
  msg.add_sensitive()->add_steps();  // a step with no selector
  EXPECT_EQ(ValueFromProto(&msg, Type::Dynamic()).error().Message(),
            "unsupported path step %!t(<nil>)");
  // 0xc1 is the one lead byte that MessagePack leaves unassigned.
  msg.set_msgpack("\xc1");
  EXPECT_FALSE(ValueFromProto(&msg, Type::Dynamic()).has_value());
}

TEST(ParallelShapes, SensitiveUnknownAndOmitted) {
  const dynval::Value sens = S("s").WithMark(dynval::kSensitive);
  const dynval::Value unk = dynval::UnknownVal(Type::String());
  // The function pointer lets the three shape functions share one table, since they have the same
  // signature.
  struct Case {
    const char* name;
    dynval::Value (*fn)(const dynval::Value&);
    dynval::Value in;
    std::string want;
  };
  // Objects drop false entries while lists keep them, because a list element is found by its
  // position: one sensitive entry of two gives {"a":true} but [false,true]. The same unknown list
  // gives [] for sensitivity, having no elements to describe, and true for unknownness.
  const Case cases[] = {
      {"marked list is true", SensitiveAsBool,
       dynval::ListVal({S("a")}).WithMark(dynval::kSensitive), "true"},
      {"object keeps the true attributes", SensitiveAsBool,
       dynval::ObjectVal({{"a", sens}, {"b", S("b")}}), R"({"a":true})"},
      {"list keeps positions", SensitiveAsBool, dynval::ListVal({S("a"), sens}), "[false,true]"},
      {"unknown list is an empty tuple", SensitiveAsBool,
       dynval::UnknownVal(Type::List(Type::String())), "[]"},
      {"null is false", SensitiveAsBool, dynval::NullVal(Type::String()), "false"},
      {"unknown list is true", UnknownAsBool, dynval::UnknownVal(Type::List(Type::String())),
       "true"},
      {"object keeps the unknown attributes", UnknownAsBool,
       dynval::ObjectVal({{"a", unk}, {"b", N(1)}}), R"({"a":true})"},
      {"null is not unknown", UnknownAsBool, dynval::NullVal(Type::String()), "false"},
      {"empty map", UnknownAsBool, dynval::MapValEmpty(Type::String()), "{}"},
      {"list element left out becomes null", OmitUnknowns,
       dynval::ListVal({N(1), dynval::UnknownVal(Type::Number()), N(3)}), "[1,null,3]"},
      {"object attribute left out", OmitUnknowns, dynval::ObjectVal({{"a", unk}, {"b", N(1)}}),
       R"({"b":1})"},
      {"unknown value is absent", OmitUnknowns, unk, "<absent>"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(JSON(c.fn(c.in)), c.want);
  }
}

// The JSON written straight from an unmarked value has the shape that SensitiveAsBool gives.
TEST(ParallelShapes, UnmarkedSensitivityJSONKeepsTheValuesShape) {
  const dynval::Value list = dynval::ListVal({S("a"), S("b")});
  struct Case {
    const char* name;
    dynval::Value in;
    std::string want;
  };
  // Only an exact false is dropped from an object; an empty or all-false container stays. In the
  // tuple case "a":1 gives false and goes, while "b" stays as [false] for one element and as []
  // for none. A null list counts as false, but an unknown list leaves [] and an unknown map {}. An
  // unknown of dynamic type has no container shape, so it is false and "d" disappears.
  const Case cases[] = {
      {"object of a list and an empty map",
       dynval::ObjectVal({{"l", list}, {"m", dynval::MapValEmpty(Type::String())}, {"s", S("x")}}),
       R"({"l":[false,false],"m":{}})"},
      {"map keys in order and escaped",
       dynval::MapVal({{"b", list}, {"a", dynval::ListValEmpty(Type::String())}, {"<", list}}),
       R"({"\u003c":[false,false],"a":[],"b":[false,false]})"},
      {"tuple of objects",
       dynval::TupleVal({dynval::ObjectVal({{"a", N(1)}, {"b", dynval::TupleVal({N(1)})}}),
                         dynval::ObjectVal({{"a", N(2)}, {"b", dynval::EmptyTupleVal()}})}),
       R"([{"b":[false]},{"b":[]}])"},
      {"null list is false", dynval::NullVal(Type::List(Type::String())), "false"},
      {"null attributes are left out",
       dynval::ObjectVal({{"l", dynval::NullVal(Type::List(Type::String()))},
                          {"o", dynval::NullVal(Type::Object({}))},
                          {"d", dynval::NullVal(Type::Dynamic())}}),
       "{}"},
      {"unknown parts",
       dynval::ObjectVal({{"l", dynval::UnknownVal(Type::List(Type::String()))},
                          {"m", dynval::UnknownVal(Type::Map(Type::String()))},
                          {"d", dynval::DynamicVal()}}),
       R"({"l":[],"m":{}})"},
      {"set", dynval::SetVal({S("a"), S("b")}), "[false,false]"},
      {"leaf", S("x"), "false"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The first line walks the value to build the shape, the second writes the text directly, and
    // the third enters through the overload for decoded values with no sensitive paths. A change
    // to the rules in one route must be made in the others.
    EXPECT_EQ(JSON(SensitiveAsBool(c.in)), c.want);
    EXPECT_EQ(SensitiveAsBoolJSON(c.in).value_or("error"), c.want);
    EXPECT_EQ(SensitiveAsBoolJSON(descriptions::Value{c.in, {}}).value_or("error"), c.want);
  }
}

}  // namespace
}  // namespace zvk::stacks::descriptions

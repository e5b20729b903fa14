/*
 * Checks the conversion between C++ records and dynamic values in both directions, along with the
 * type derivation and tag lookup that go with it. Two sample records list their members through a
 * static Fields(), and the same listing is exercised for the implied type, for ToValue and for
 * FromValue. One test sends a record out, back and out again, while the others pin down conversion
 * to a requested type, refusals and tag parsing. Failures are compared by message text and
 * sometimes by path, so rewording an error breaks tests here.
 */
#include "lib/dynval/native.h"

#include <gtest/gtest.h>

#include <array>

namespace zvk::dynval {
namespace {

// Serves as list element, as pointee and as a direct conversion target. Its second member has
// different json and dynval names, so reading the wrong tag key would produce an attribute "p" and
// fail the comparisons with PortType().
struct Port {
  std::int64_t number = 0;
  std::string protocol;
  static constexpr auto Fields() {
    return std::make_tuple(Field("number", &Port::number, R"(dynval:"number")"),
                           Field("protocol", &Port::protocol, R"(json:"p" dynval:"protocol")"));
  }
};

// Covers a spread of member kinds: scalars, containers, nullable wrappers, a raw Value and a
// member without a dynval tag.
struct Service {
  std::string name;
  bool enabled = false;
  double weight = 0;
  std::uint16_t replicas = 0;
  std::vector<std::string> tags;
  std::set<std::string> zones;
  std::map<std::string, std::int64_t> limits;
  std::optional<std::vector<Port>> ports;
  // The unique_ptr makes the whole record move-only, so the tests fill it in place and cannot copy
  // it.
  std::unique_ptr<Port> primary;
  std::optional<std::string> note;
  Value extra;
  int untagged = 0;
  // Static because ImpliedType<Service>() has only the type to work from, with no instance.
  static constexpr auto Fields() {
    return std::make_tuple(Field("name", &Service::name, R"(dynval:"name")"),
                           Field("enabled", &Service::enabled, R"(dynval:"enabled")"),
                           Field("weight", &Service::weight, R"(dynval:"weight")"),
                           Field("replicas", &Service::replicas, R"(dynval:"replicas")"),
                           Field("tags", &Service::tags, R"(dynval:"tags")"),
                           Field("zones", &Service::zones, R"(dynval:"zones")"),
                           Field("limits", &Service::limits, R"(dynval:"limits")"),
                           Field("ports", &Service::ports, R"(dynval:"ports")"),
                           Field("primary", &Service::primary, R"(dynval:"primary,omitempty")"),
                           Field("note", &Service::note, R"(dynval:"note")"),
                           Field("extra", &Service::extra, R"(dynval:"extra")"),
                           Field("untagged", &Service::untagged, R"(json:"untagged")"));
  }
};

// Spelled out by hand instead of derived from Port, so an error in the derivation cannot also
// change the expected result.
Type PortType() { return Type::Object({{"number", Type::Number()}, {"protocol", Type::String()}}); }

TEST(Native, ImpliedTypes) {
  auto t = ImpliedType<Service>();
  ASSERT_TRUE(t.has_value()) << t.error().Message();
  // The optional and unique_ptr members appear as the type they wrap: being nullable leaves no
  // trace in the type. The raw Value member becomes Dynamic, and "untagged" is absent.
  EXPECT_EQ(*t, Type::Object({{"name", Type::String()},
                              {"enabled", Type::Bool()},
                              {"weight", Type::Number()},
                              {"replicas", Type::Number()},
                              {"tags", Type::List(Type::String())},
                              {"zones", Type::Set(Type::String())},
                              {"limits", Type::Map(Type::Number())},
                              {"ports", Type::List(PortType())},
                              {"primary", PortType()},
                              {"note", Type::String()},
                              {"extra", Type::Dynamic()}}))
      << t->GoString();
  // A map needs string keys to have an implied type: "limits" above is accepted, int keys are
  // refused.
  auto bad = ImpliedType<std::map<int, std::string>>();
  ASSERT_FALSE(bad.has_value());
  EXPECT_TRUE(
      bad.error().Message().starts_with("no dynamic type is implied by native type std::map<int"))
      << bad.error().Message();
  // The extra parentheses stop the macro from splitting its argument at the comma in the template
  // arguments.
  EXPECT_FALSE((ImpliedType<std::array<int, 2>>().has_value()));
  EXPECT_EQ(*ImpliedTypeOf(ListVal({True()})), Type::List(Type::Bool()));
}

TEST(Native, RecordRoundTrip) {
  Service s;
  s.name = "e\xcc\x81";  // e + combining acute: stored as NFC
  s.enabled = true;
  s.weight = 0.5;
  s.replicas = 3;
  s.tags = {"b", "a"};
  s.zones = {"z1", "z2"};
  s.limits = {{"cpu", 2}};
  s.primary = std::make_unique<Port>(Port{443, "tcp"});
  s.extra = TupleVal({StringVal("x"), NumberIntVal(1)});
  s.untagged = 7;

  // With Dynamic requested, the type comes from the record itself, which is why the unset members
  // below turn into nulls of a precise type.
  auto v = ToValue(s, Type::Dynamic());
  ASSERT_TRUE(v.has_value()) << v.error().Message();
  // Three bytes went in (65 CC 81) and the composed two-byte form comes out.
  EXPECT_EQ(v->GetAttr("name").AsString(), "\xc3\xa9");
  EXPECT_TRUE(v->GetAttr("ports").RawEquals(NullVal(Type::List(PortType()))));
  EXPECT_TRUE(v->GetAttr("note").RawEquals(NullVal(Type::String())));
  EXPECT_TRUE(v->GetAttr("primary").RawEquals(
      ObjectVal({{"number", NumberIntVal(443)}, {"protocol", StringVal("tcp")}})));
  EXPECT_TRUE(v->GetAttr("tags").RawEquals(ListVal({StringVal("b"), StringVal("a")})));
  // The tuple is kept as it is, not turned into a list or any other type.
  EXPECT_TRUE(v->GetAttr("extra").RawEquals(s.extra));
  EXPECT_FALSE(v->Type().HasAttribute("untagged"));

  // The same record through a value that has been through the language: ports set, note set.
  Value changed = ObjectVal({{"name", StringVal("svc")},
                             {"enabled", False()},
                             {"weight", NumberFloatVal(1.25)},
                             {"replicas", NumberIntVal(65535)},
                             {"tags", ListValEmpty(Type::String())},
                             {"zones", SetVal({StringVal("z3")})},
                             {"limits", MapVal({{"mem", NumberIntVal(-1)}})},
                             {"ports", ListVal({*ToValue(Port{80, "udp"}, PortType())})},
                             {"primary", NullVal(PortType())},
                             {"note", StringVal("n")},
                             {"extra", NullVal(Type::Dynamic())}});
  Service back;
  // A value other than the default 0 shows that FromValue leaves the member alone instead of
  // resetting it.
  back.untagged = 9;
  ASSERT_TRUE(FromValue(changed, back).has_value());
  EXPECT_EQ(back.name, "svc");
  EXPECT_FALSE(back.enabled);
  EXPECT_EQ(back.weight, 1.25);
  // 65535 is the largest value a uint16_t holds; FromValueErrors covers going past it.
  EXPECT_EQ(back.replicas, 65535);
  EXPECT_TRUE(back.tags.empty());
  EXPECT_EQ(back.zones, std::set<std::string>{"z3"});
  EXPECT_EQ(back.limits.at("mem"), -1);
  // These two checks must stop the test on failure, since the lines after them dereference the
  // optional and read its first element.
  ASSERT_TRUE(back.ports.has_value());
  ASSERT_EQ(back.ports->size(), 1u);
  EXPECT_EQ((*back.ports)[0].number, 80);
  EXPECT_EQ((*back.ports)[0].protocol, "udp");
  // Null is accepted here because a pointer can express it; for a plain string member it is an
  // error.
  EXPECT_EQ(back.primary, nullptr);
  EXPECT_EQ(back.note, "n");
  EXPECT_TRUE(back.extra.IsNull());
  EXPECT_EQ(back.untagged, 9);

  // And round trip of the first value.
  Service again;
  // The values are compared, not the records, which legitimately differ: s.untagged is 7 but never
  // reaches the value, so again.untagged stays 0.
  ASSERT_TRUE(FromValue(*v, again).has_value());
  auto v2 = ToValue(again, Type::Dynamic());
  ASSERT_TRUE(v2.has_value());
  EXPECT_TRUE(v2->RawEquals(*v));
}

TEST(Native, ToValueWithAGivenType) {
  // Maps and records fill attributes they lack with null and leave out what the type lacks.
  std::map<std::string, std::string> m{{"a", "1"}, {"z", "2"}};
  // The type has "b", which the map lacks, and lacks "z", which the map has, so one case shows
  // both the null filling and the dropping.
  Type obj = Type::Object({{"a", Type::String()}, {"b", Type::String()}});
  auto v = ToValue(m, obj);
  ASSERT_TRUE(v.has_value());
  EXPECT_TRUE(v->RawEquals(ObjectVal({{"a", StringVal("1")}, {"b", NullVal(Type::String())}})));
  // Three elements with "b" repeated collapse to a set of two.
  auto set = ToValue(std::vector<std::string>{"b", "a", "b"}, Type::Set(Type::String()));
  EXPECT_TRUE(set->RawEquals(SetVal({StringVal("a"), StringVal("b")})));
  auto wrong = ToValue(std::string("x"), Type::Number());
  ASSERT_FALSE(wrong.has_value());
  EXPECT_EQ(wrong.error().Message(), "cannot make a value of type number from a native string");
  // A source that is already a Value is converted to the requested type, so the number 5 becomes
  // the string "5".
  auto conv = ToValue(NumberIntVal(5), Type::String());
  EXPECT_TRUE(conv->RawEquals(StringVal("5")));
}

TEST(Native, FromValueErrors) {
  // An empty path means that the error concerns the value as a whole, not something inside it.
  struct Case {
    const char* name;
    Value v;
    std::string_view error, path;
  };
  // Valid as it stands, so in the "marked" case only the mark can cause the refusal.
  Value port = ObjectVal({{"number", NumberIntVal(1)}, {"protocol", StringVal("tcp")}});
  // A missing or unsupported attribute is reported at the object, with an empty path; a bad value
  // within an attribute is reported at that attribute.
  for (const Case& c : std::initializer_list<Case>{
           {"missing", ObjectVal({{"number", NumberIntVal(1)}}),
            "missing expected attribute \"protocol\"", ""},
           {"unsupported",
            ObjectVal({{"number", NumberIntVal(1)}, {"protocol", StringVal("t")}, {"x", True()}}),
            "unsupported attribute \"x\"", ""},
           {"fraction", ObjectVal({{"number", NumberFloatVal(1.5)}, {"protocol", StringVal("t")}}),
            "value must be a whole number, between -9223372036854775808 and 9223372036854775807",
            "number"},
           {"null", ObjectVal({{"number", NumberIntVal(1)}, {"protocol", NullVal(Type::String())}}),
            "value must not be null", "protocol"},
           {"unknown", UnknownVal(PortType()), "value must be known", ""},
           {"marked", port.WithMark(kSensitive),
            "value has marks, so it cannot be stored in a native value", ""},
           {"type", StringVal("x"), "object or map value is required", ""},
       }) {
    SCOPED_TRACE(c.name);
    Port p;
    auto r = FromValue(c.v, p);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().Message(), c.error);
    ASSERT_NE(r.error().As<PathError>(), nullptr);
    EXPECT_EQ(PathString(r.error().As<PathError>()->path), c.path);
  }
  // The bounds in the message follow the target type: 0 to 65535 here, the int64_t range in the
  // "fraction" case above.
  std::uint16_t small = 0;
  auto r = FromValue(NumberIntVal(70000), small);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Message(), "value must be a whole number, between 0 and 65535");
  // Path indexes count from zero: element 0 converts, and 0.5 at index 1 fails.
  std::vector<std::int64_t> xs;
  auto r2 = FromValue(ListVal({NumberIntVal(1), NumberFloatVal(0.5)}), xs);
  ASSERT_FALSE(r2.has_value());
  EXPECT_EQ(PathString(r2.error().As<PathError>()->path), "[1]");
}

TEST(Native, LookupTag) {
  // In this raw string the backslash is part of the tag text, so the lookup has to undo the escape
  // to return q"x.
  std::string_view tags = R"(json:"a,omitempty" vsk:"name,block" dynval:"q\"x")";
  EXPECT_EQ(LookupTag(tags, "json"), "a,omitempty");
  EXPECT_EQ(LookupTag(tags, "vsk"), "name,block");
  EXPECT_EQ(LookupTag(tags, "dynval"), "q\"x");
  EXPECT_EQ(LookupTag(tags, "yaml"), std::nullopt);
  // A value whose closing quote is missing counts as absent, not as "a".
  EXPECT_EQ(LookupTag(R"(json:"a)", "json"), std::nullopt);
  EXPECT_EQ(LookupTag("", "json"), std::nullopt);
}

}  // namespace
}  // namespace zvk::dynval

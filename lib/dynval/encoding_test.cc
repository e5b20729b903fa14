/*
 * Checks the JSON and MessagePack forms of types and values: exact text or bytes out, an equal
 * value back, and errors for what cannot be written or read. Under a fixed type the form holds
 * data only, while under the dynamic type a description of the type travels with the value, so the
 * reader must be given the same type as the writer. Marks belong to neither form: they are taken
 * off as paths before writing and put back after reading. Deep nesting is tried against the level
 * limits and, on threads with a chosen stack size, against the stack that is left.
 */
#include <gtest/gtest.h>
#include <pthread.h>

#include <cstdlib>

#include "lib/base/stack.h"
#include "lib/dynval/json.h"
#include "lib/dynval/msgpack.h"

namespace zvk::dynval {
namespace {

// The loop variable must be unsigned: a plain char may be signed, and a byte such as 0xff would
// then be formatted as a negative number instead of "ff". The width of two keeps the leading zero
// of 0x01.
std::string Hex(std::string_view s) {
  std::string out;
  for (unsigned char c : s) out += fmt::format("{:02x}", c);
  return out;
}

TEST(TypeJSON, RoundTripsEveryForm) {
  for (std::string_view text : {
           R"("string")",
           R"("number")",
           R"("bool")",
           R"("dynamic")",
           R"(["list","string"])",
           R"(["set","number"])",
           R"(["map",["list","bool"]])",
           R"(["object",{"a":"string","b":"number"}])",
           R"(["object",{"a":"string","b":"number","c":"bool"},["a","c"]])",
           R"(["object",{}])",
           R"(["tuple",["string",["map","dynamic"]]])",
           R"(["tuple",[]])",
       }) {
    auto t = UnmarshalTypeJSON(text);
    ASSERT_TRUE(t.has_value()) << text << ": " << t.error().Message();
    EXPECT_EQ(*MarshalTypeJSON(*t), text);
  }
  // Attribute order in the input does not matter; output is sorted.
  EXPECT_EQ(*MarshalTypeJSON(*UnmarshalTypeJSON(R"(["object",{"z":"bool","a":"bool"},["z"]])")),
            R"(["object",{"a":"bool","z":"bool"},["z"]])");
  struct Case {
    std::string_view in, err;
  };
  for (const Case& c : std::initializer_list<Case>{
           {R"("str")", "invalid primitive type name \"str\""},
           {R"(["list"])", "invalid list type description: need exactly one element type"},
           {R"(["object",{"a":"bool"},["b"]])",
            "optional attribute \"b\" is not an attribute of the object type"},
           {R"(["frob","string"])", "invalid complex type kind \"frob\""},
           {R"(42)",
            "invalid type description: must be a string or an array with a kind name first"},
       }) {
    auto t = UnmarshalTypeJSON(c.in);
    ASSERT_FALSE(t.has_value()) << c.in;
    EXPECT_EQ(t.error().Message(), c.err);
  }
  EXPECT_FALSE(MarshalTypeJSON(Type::Capsule("x")).has_value());
}

// Gathers the cases that are easily damaged on the way: a name with characters JSON output
// escapes, 0.1, which no double holds exactly, an integer of 30 digits, a set given out of order,
// and nulls with a type. It has no unknowns and no marks, because JSON can write neither.
Value Nested() {
  return ObjectVal({
      {"name", StringVal("caf\u00e9 <&>")},
      {"count", NumberIntVal(3)},
      {"ratio", NumberVal(*Number::Parse("0.1"))},
      {"big", NumberVal(*Number::Parse("123456789012345678901234567890"))},
      {"tags", ListVal({StringVal("a"), StringVal("b")})},
      {"set", SetVal({NumberIntVal(2), NumberIntVal(1)})},
      {"map", MapVal({{"k", TupleVal({True(), NullVal(Type::String())})}})},
      {"none", NullVal(Type::List(Type::Number()))},
      {"any", TupleVal({NumberIntVal(1)})},
  });
}

TEST(ValueJSON, RoundTripsNestedValues) {
  Value v = Nested();
  Type t = v.Type();
  auto js = MarshalJSON(v, t);
  ASSERT_TRUE(js.has_value()) << js.error().Message();
  // Attributes come out sorted by name and not in the order Nested gives them, and the set comes
  // out as 1, 2. The characters <, & and > are escaped, while é stays as plain UTF-8.
  EXPECT_EQ(*js,
            R"({"any":[1],"big":123456789012345678901234567890,"count":3,)"
            R"("map":{"k":[true,null]},"name":"café \u003c\u0026\u003e","none":null,"ratio":0.1,)"
            R"("set":[1,2],"tags":["a","b"]})");
  auto back = UnmarshalJSON(*js, t);
  ASSERT_TRUE(back.has_value()) << back.error().Message();
  EXPECT_TRUE(back->RawEquals(v)) << back->GoString();
  // Under the dynamic type the value carries its type.
  auto dyn = MarshalJSON(StringVal("x"), Type::Dynamic());
  EXPECT_EQ(*dyn, R"({"value":"x","type":"string"})");
  EXPECT_TRUE(UnmarshalJSON(*dyn, Type::Dynamic())->RawEquals(StringVal("x")));
  auto dv = UnmarshalJSON(*MarshalJSON(v, Type::Dynamic()), Type::Dynamic());
  ASSERT_TRUE(dv.has_value());
  EXPECT_TRUE(dv->RawEquals(v));
  // Marks travel beside the JSON as paths.
  Value marked = v.MarkWithPaths(
      {{{PathStep::Attr("tags"), PathStep::Index(NumberIntVal(1))}, MarkSet{kSensitive}}});
  // One mark deep inside, here on the second tag, is enough to refuse the whole value.
  EXPECT_EQ(MarshalJSON(marked, t).error().Message(),
            "value has marks, so it cannot be serialized as JSON");
  // The order matters: split the marks off, write and read the plain value, then put the marks
  // back by path. The paths still fit because the value read back has the same structure.
  auto [plain, paths] = marked.UnmarkDeepWithPaths();
  EXPECT_TRUE(UnmarshalJSON(*MarshalJSON(plain, t), t)->MarkWithPaths(paths).RawEquals(marked));
}

TEST(ValueJSON, NullOfTheDynamicTypeIsWrittenAsNull) {
  // A null of the dynamic type has no type worth naming, so it is written without the object of
  // "value" and "type" that other values get here. The reader has to accept a bare null in the
  // place where it otherwise insists on that object.
  auto top = MarshalJSON(NullVal(Type::Dynamic()), Type::Dynamic());
  ASSERT_TRUE(top.has_value()) << top.error().Message();
  EXPECT_EQ(*top, "null");
  EXPECT_TRUE(UnmarshalJSON(*top, Type::Dynamic())->RawEquals(NullVal(Type::Dynamic())));
  Value list = ListVal({NullVal(Type::Dynamic())});
  auto nested = MarshalJSON(list, Type::Dynamic());
  ASSERT_TRUE(nested.has_value()) << nested.error().Message();
  auto back = UnmarshalJSON(*nested, Type::Dynamic());
  ASSERT_TRUE(back.has_value()) << back.error().Message();
  EXPECT_TRUE(back->RawEquals(list)) << back->GoString();
}

// Values handed to consumers carry no type information: a null is null whatever its type, at the
// top, inside objects and inside tuples of unlike objects (which do not unify into a list).
TEST(ValueJSON, PlainJSONHoldsNoTypeInformation) {
  const Value dyn_null = NullVal(Type::Dynamic());
  struct Case {
    Value v;
    std::string json;
  };
  // In these rows nothing but a null ever stands under the dynamic type, so the form under the
  // value's own type needs no type description either. That is why one expected text serves for
  // both calls.
  for (const Case& c : std::vector<Case>{
           {dyn_null, "null"},
           {NullVal(Type::Object({{"a", Type::String()}})), "null"},
           {ObjectVal({{"a", dyn_null}}), R"({"a":null})"},
           {TupleVal({ObjectVal({{"a", dyn_null}}), ObjectVal({{"a", StringVal("s")}})}),
            R"([{"a":null},{"a":"s"}])"},
           {ListVal({dyn_null, dyn_null}), "[null,null]"},
           {MapVal({{"k", ObjectVal({{"n", dyn_null}, {"x", NumberIntVal(1)}})}}),
            R"({"k":{"n":null,"x":1}})"},
           {StringVal("<&>"), R"("\u003c\u0026\u003e")"}}) {
    SCOPED_TRACE(c.json);
    auto plain = MarshalPlainJSON(c.v);
    ASSERT_TRUE(plain.has_value()) << plain.error().Message();
    EXPECT_EQ(*plain, c.json);
    // The form under the value's own type is the same text.
    auto own = MarshalJSON(c.v, c.v.Type());
    ASSERT_TRUE(own.has_value()) << own.error().Message();
    EXPECT_EQ(*own, c.json);
  }
  EXPECT_EQ(MarshalPlainJSON(UnknownVal(Type::String())).error().Message(), "value is not known");
  EXPECT_EQ(MarshalPlainJSON(StringVal("x").WithMark(kSensitive)).error().Message(),
            "value has marks, so it cannot be serialized as JSON");
  EXPECT_EQ(MarshalPlainJSON(NumberVal(Number::Infinity(false))).error().Message(),
            "an infinite number cannot be written as JSON");
}

TEST(ValueJSON, Errors) {
  struct Case {
    Value v;
    Type t;
    std::string_view err;
  };
  // The place is part of the message: .a["k"][1] is the attribute a, the map key k and the second
  // list element. A failure at the top has no prefix, as when a string is written where a number
  // is required.
  for (const Case& c : std::initializer_list<Case>{
           {PositiveInfinity(), Type::Number(), "cannot serialize infinity as JSON"},
           {ListVal({UnknownVal(Type::String())}), Type::List(Type::String()),
            "[0]: value is not known"},
           {DynamicVal(), Type::Dynamic(), "value is not known"},
           {ObjectVal(
                {{"a", MapVal({{"k", ListVal({NumberIntVal(1), UnknownVal(Type::Number())})}})}}),
            Type::Object({{"a", Type::Map(Type::List(Type::Number()))}}),
            ".a[\"k\"][1]: value is not known"},
           {StringVal("x"), Type::Number(), "string value where number is required"},
       }) {
    auto r = MarshalJSON(c.v, c.t);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().Message(), c.err);
  }
  struct ReadCase {
    std::string_view json;
    Type t;
    std::string_view err;
  };
  Type obj = Type::Object({{"a", Type::Number()}});
  for (const ReadCase& c : std::initializer_list<ReadCase>{
           {R"({"a":"x"})", obj, ".a: number required"},
           {R"({"b":1})", obj, "unsupported attribute \"b\""},
           {R"([1,2])", Type::Tuple({Type::Number()}), "tuple of 1 elements required"},
           {R"("x")", Type::Dynamic(),
            "dynamic value must be an object with \"value\" and \"type\""},
       }) {
    auto r = UnmarshalJSON(c.json, c.t);
    ASSERT_FALSE(r.has_value()) << c.json;
    EXPECT_EQ(r.error().Message(), c.err);
  }
  EXPECT_FALSE(UnmarshalJSON("[1,", Type::List(Type::Number())).has_value());
  EXPECT_FALSE(
      UnmarshalJSON(std::string(2000, '[') + std::string(2000, ']'), Type::Dynamic()).has_value());
  // Missing object attributes read as null; primitives read leniently.
  EXPECT_TRUE(UnmarshalJSON("{}", obj)->GetAttr("a").IsNull());
  EXPECT_TRUE(UnmarshalJSON(R"("12")", Type::Number())->RawEquals(NumberIntVal(12)));
  // Numbers keep their full decimal precision.
  EXPECT_EQ(UnmarshalJSON("0.1000000000000000000000000001", Type::Number())->AsNumber().String(),
            "0.1000000000000000000000000001");
}

// Numbers beyond the range of a double are numbers like any other in JSON documents: they are
// written in full and read back; only magnitudes past the numbers' own range are refused.
TEST(ValueJSON, NumbersBeyondDoubleRange) {
  // The text written need not be the text read: 1e400 comes out as a 1 with 400 zeros. The output
  // is therefore compared with the number's own String, and both spellings must read back as the
  // same number.
  for (std::string_view text : {"1e400", "-2.5e-400", "1.2345e78000"}) {
    SCOPED_TRACE(text);
    Value n = NumberVal(*Number::Parse(text));
    auto js = MarshalJSON(n, Type::Number());
    ASSERT_TRUE(js.has_value()) << js.error().Message();
    EXPECT_EQ(*js, n.AsNumber().String());
    auto back = UnmarshalJSON(*js, Type::Number());
    ASSERT_TRUE(back.has_value()) << back.error().Message();
    EXPECT_TRUE(back->RawEquals(n));
    EXPECT_TRUE(UnmarshalJSON(text, Type::Number())->RawEquals(n));
  }
  auto doc = ParseImpliedJSON(R"({"big":[1e400,-1E-400]})");
  ASSERT_TRUE(doc.has_value()) << doc.error().Message();
  EXPECT_EQ(doc->GetAttr("big").AsValueSlice()[0].AsNumber().String(), "1" + std::string(400, '0'));
  // The 1 stands in the 400th decimal place, so 399 zeros come between the point and it.
  EXPECT_EQ(doc->GetAttr("big").AsValueSlice()[1].AsNumber().String(),
            "-0." + std::string(399, '0') + "1");
  // The message repeats the number as the document spells it. An element of a list has its index
  // in front, while the number at the top below has no prefix.
  EXPECT_EQ(UnmarshalJSON("[1e99999]", Type::List(Type::Number())).error().Message(),
            "[0]: 1e99999 is too large: numbers are at most about 1.6e78913 in size");
  EXPECT_EQ(UnmarshalJSON("-1e-99999", Type::Number()).error().Message(),
            "-1e-99999 is too close to zero: numbers other than zero are at least about "
            "3.1e-78914 in size");
}

TEST(ValueJSON, ReadsOnlyWellFormedDocuments) {
  struct Good {
    std::string_view json, want;
  };
  for (const Good& c : std::initializer_list<Good>{
           {R"( "a\"\\\/\b\f\n\r\t" )", "a\"\\/\b\f\n\r\t"},
           {R"("\u00e9\u00E9")", "\u00e9\u00e9"},
           {R"("\ud83d\ude00")", "\U0001F600"},
           {"\"caf\u00e9 \u20ac\"", "caf\u00e9 \u20ac"},
       }) {
    auto v = UnmarshalJSON(c.json, Type::String());
    ASSERT_TRUE(v.has_value()) << c.json << ": " << v.error().Message();
    EXPECT_EQ(v->AsString(), c.want);
  }
  struct Bad {
    std::string_view json, err;
  };
  // Positions count bytes from zero and point to where reading stopped: in "01" the 0 is a
  // complete number, so byte 1 is already surplus, and "1." lacks its digits at byte 2, the end. A
  // byte order mark in front is refused as well. Its literal is split before the 1 because a hex
  // escape takes in all hex digits that follow, so \xBF1 would be a single escape.
  for (const Bad& c : std::initializer_list<Bad>{
           {"", "invalid JSON at byte 0: unexpected end of input"},
           {"01", "invalid JSON at byte 1: unexpected data after the value"},
           {"+1", "invalid JSON at byte 0: invalid value"},
           {"1.", "invalid JSON at byte 2: invalid number: digits expected after '.'"},
           {".5", "invalid JSON at byte 0: invalid value"},
           {"1e+", "invalid JSON at byte 3: invalid number: digits expected in the exponent"},
           {"[1,]", "invalid JSON at byte 3: invalid value"},
           {"[1 2]", "invalid JSON at byte 3: ',' or ']' expected"},
           {R"({"a" 1})", "invalid JSON at byte 5: ':' expected"},
           {R"({1:2})", "invalid JSON at byte 1: object key expected"},
           {R"({"a":1,})", "invalid JSON at byte 7: object key expected"},
           {"nul", "invalid JSON at byte 3: invalid literal"},
           {"true false", "invalid JSON at byte 5: unexpected data after the value"},
           {"\"abc", "invalid JSON at byte 4: invalid string: missing closing quote"},
           {"\"a\nb\"",
            "invalid JSON at byte 2: invalid string: control character must be escaped"},
           {R"("\x41")",
            "invalid JSON at byte 2: invalid string: forbidden character after backslash"},
           {R"("\u12")",
            "invalid JSON at byte 5: invalid string: \\u needs four hexadecimal digits"},
           {"\xEF\xBB\xBF" "1", "invalid JSON at byte 0: invalid value"},
       }) {
    SCOPED_TRACE(c.json);
    // Syntax must be judged before shape. A bare true is no dynamic value, since it lacks the
    // object with its type, yet "true false" has to be reported for the surplus at byte 5.
    auto v = UnmarshalJSON(c.json, Type::Dynamic());
    ASSERT_FALSE(v.has_value());
    EXPECT_EQ(v.error().Message(), c.err);
  }
  // Lone surrogate escapes and bytes that begin no UTF-8 sequence read as U+FFFD, as every other
  // reader of JSON reads them.
  for (const auto& [json, want] : std::initializer_list<std::pair<std::string, std::string>>{
           {R"("\ud83d")", "\uFFFD"},
           {R"("\ud83d\u0041\ud83d\ud83d\ude00")", "\uFFFDA\uFFFD\U0001F600"},
           {R"("\ude00x")", "\uFFFDx"},
           {"\"\xff\"", "\uFFFD"},
           {"\"\xed\xa0\x80é\"", "\uFFFD\uFFFD\uFFFDé"},
       }) {
    SCOPED_TRACE(json);
    auto v = ParseImpliedJSON(json);
    ASSERT_TRUE(v.has_value()) << v.error().Message();
    EXPECT_EQ(v->AsString(), want);
  }
  // Nesting up to the limit is read; one level more is refused.
  auto nested = [](int depth) { return std::string(depth, '[') + std::string(depth, ']'); };
  // The brackets are counted from byte 0, so the 513th opening bracket, the first one too many,
  // stands at byte 512.
  EXPECT_TRUE(ImpliedTypeJSON(nested(kMaxJSONDepth)).has_value());
  EXPECT_EQ(ImpliedTypeJSON(nested(kMaxJSONDepth + 1)).error().Message(),
            "invalid JSON at byte 512: JSON nested deeper than 512 levels");
}

// A capsule type that writes its payload (a name) as a JSON string, as an opaque name value does
// in documents; capsules without the hook cannot be written.
TEST(ValueJSON, CapsulesWriteThroughTheirHook) {
  CapsuleOps ops;
  // The hook gets the payload as a bare pointer and casts it without a check, so CapsuleVal must
  // be given a std::string for this type, as named_val does. What it returns goes into the
  // document as JSON text, so the hook itself must quote and escape; AppendJSONString does both
  // here. An error from it is passed on with the value's path in front, as in "[0]: empty name".
  ops.marshal_json = [](const void* p) -> Result<std::string> {
    const auto& name = *static_cast<const std::string*>(p);
    if (name.empty()) return Fail("empty name");
    std::string out;
    AppendJSONString(out, name);
    return out;
  };
  Type named = Type::Capsule("test.Named", std::move(ops));
  Type opaque = Type::Capsule("test.Opaque");
  auto named_val = [&](std::string name) {
    return CapsuleVal(named, std::make_shared<const std::string>(std::move(name)));
  };
  Type obj = Type::Object({{"d", named}, {"n", Type::Number()}});
  EXPECT_EQ(*MarshalJSON(ObjectVal({{"d", named_val("prod<1>")}, {"n", NumberIntVal(1)}}), obj),
            R"({"d":"prod\u003c1\u003e","n":1})");
  EXPECT_EQ(*MarshalJSON(NullVal(named), named), "null");
  struct Case {
    Value v;
    Type t;
    std::string_view err;
  };
  // The last row fails although its capsule has a hook: under the dynamic type the value's type
  // must be written too, and capsule types have no JSON description.
  for (const Case& c : std::initializer_list<Case>{
           {ListVal({named_val("")}), Type::List(named), "[0]: empty name"},
           {CapsuleVal(opaque, std::make_shared<const int>(1)), opaque,
            "values of type test.Opaque cannot be serialized as JSON"},
           {UnknownVal(named), named, "value is not known"},
           {named_val("a"), Type::Dynamic(), "type not allowed: test.Named"},
       }) {
    auto r = MarshalJSON(c.v, c.t);
    ASSERT_FALSE(r.has_value()) << c.err;
    EXPECT_EQ(r.error().Message(), c.err);
  }
}

TEST(ValueJSON, ImpliedType) {
  // An array implies a tuple and not a list, because its elements may differ in type, and a null
  // implies the dynamic type.
  auto t = ImpliedTypeJSON(R"({"a":[1,"x",null],"b":{"c":true}})");
  ASSERT_TRUE(t.has_value());
  EXPECT_EQ(
      *MarshalTypeJSON(*t),
      R"(["object",{"a":["tuple",["number","string","dynamic"]],"b":["object",{"c":"bool"}]}])");
  EXPECT_EQ(ImpliedTypeJSON(R"({"a":1,"a":2})").error().Message(),
            "duplicate \"a\" property in JSON object");
  auto v = ParseImpliedJSON(R"({"n":0.1,"s":"e\u0301"})");
  ASSERT_TRUE(v.has_value());
  EXPECT_EQ(v->GetAttr("n").AsNumber().String(), "0.1");
  // The letter e followed by a combining accent is read as the single character é. Strings are
  // brought to their composed form, so their bytes can differ from those in the document.
  EXPECT_EQ(v->GetAttr("s").AsString(), "\u00e9");
}

TEST(ValueMsgpack, EncodesKnownBytes) {
  struct Case {
    Value v;
    Type t;
    std::string_view hex;
  };
  // Unknowns of string type and of dynamic type have the same bytes, since each is read back under
  // the type it was written with. Under the dynamic type an unknown string carries its type along,
  // and so does a null, even one of the dynamic type itself, which JSON writes as a bare null. The
  // refinement "not null" gives an unknown longer bytes of its own.
  for (const Case& c : std::initializer_list<Case>{
           {StringVal("hi"), Type::String(), "a26869"},
           {NumberIntVal(1), Type::Number(), "01"},
           {NumberIntVal(-1), Type::Number(), "ff"},
           {NumberFloatVal(0.5), Type::Number(), "cb3fe0000000000000"},
           {NumberVal(*Number::Parse("0.1")), Type::Number(), "a3302e31"},
           {True(), Type::Bool(), "c3"},
           {NullVal(Type::String()), Type::String(), "c0"},
           {UnknownVal(Type::String()), Type::String(), "d40000"},
           {DynamicVal(), Type::Dynamic(), "d40000"},
           {StringVal("hi"), Type::Dynamic(), "92c40822737472696e6722a26869"},
           {UnknownVal(Type::String()), Type::Dynamic(), "92c40822737472696e6722d40000"},
           {NullVal(Type::String()), Type::Dynamic(), "92c40822737472696e6722c0"},
           {NullVal(Type::Dynamic()), Type::Dynamic(), "92c4092264796e616d696322c0"},
           {ObjectVal({{"tags", NullVal(Type::Dynamic())}}),
            Type::Object({{"tags", Type::Dynamic()}}), "81a47461677392c4092264796e616d696322c0"},
           {UnknownVal(Type::String()).RefineNotNull(), Type::String(), "c7030c8101c2"},
           {ObjectVal({{"b", True()}, {"a", False()}}),
            Type::Object({{"a", Type::Bool()}, {"b", Type::Bool()}}), "82a161c2a162c3"},
       }) {
    auto b = MarshalMsgpack(c.v, c.t);
    ASSERT_TRUE(b.has_value()) << c.v.GoString() << ": " << b.error().Message();
    EXPECT_EQ(Hex(*b), c.hex) << c.v.GoString();
    auto back = UnmarshalMsgpack(*b, c.t);
    ASSERT_TRUE(back.has_value()) << back.error().Message();
    EXPECT_TRUE(back->RawEquals(c.v)) << back->GoString();
  }
}

TEST(ValueMsgpack, RoundTripsNestedValuesWithUnknownsAndMarks) {
  Value v = ObjectVal({
      {"known", Nested()},
      {"u", UnknownVal(Type::Number())
                .Refine()
                .NotNull()
                .NumberRangeLowerBound(*Number::Parse("0.5"), false)
                .NumberRangeUpperBound(Number::FromInt64(10), true)
                .NewValue()},
      {"p", UnknownVal(Type::String()).Refine().StringPrefix("abc").NewValue()},
      {"l", UnknownVal(Type::List(Type::String()))
                .Refine()
                .CollectionLengthLowerBound(1)
                .CollectionLengthUpperBound(4)
                .NewValue()},
      {"d", DynamicVal()},
      {"partly", ListVal({StringVal("a"), UnknownVal(Type::String())})},
      {"secret", StringVal("s").WithMark(kSensitive)},
  });
  auto [plain, paths] = v.UnmarkDeepWithPaths();
  EXPECT_EQ(MarshalMsgpack(v, v.Type()).error().Message(),
            "value has marks, so it cannot be serialized as MessagePack");
  // Under its own type the value travels as data alone. Under the dynamic type the reader learns
  // the types from the bytes, which matters most for the unknowns, whose content tells nothing
  // about their type.
  for (const Type& t : {plain.Type(), Type::Dynamic()}) {
    auto b = MarshalMsgpack(plain, t);
    ASSERT_TRUE(b.has_value()) << b.error().Message();
    auto back = UnmarshalMsgpack(*b, t);
    ASSERT_TRUE(back.has_value()) << back.error().Message();
    EXPECT_TRUE(back->MarkWithPaths(paths).RawEquals(v)) << back->GoString();
  }
}

// Nulls of the dynamic type (a literal null, a JSON null) alone and inside collections, under
// their own type and under the dynamic type.
TEST(ValueMsgpack, RoundTripsNullsOfTheDynamicType) {
  auto json = ParseImpliedJSON(R"({"a":null,"b":[null,1],"c":{"d":null}})");
  ASSERT_TRUE(json.has_value());
  struct Case {
    const char* name;
    Value v;
  };
  for (const Case& c : std::initializer_list<Case>{
           {"alone", NullVal(Type::Dynamic())},
           {"in an object", ObjectVal({{"tags", NullVal(Type::Dynamic())}})},
           {"in a tuple", TupleVal({NullVal(Type::Dynamic()), StringVal("a")})},
           {"in a list", ListVal({NullVal(Type::Dynamic()), NullVal(Type::Dynamic())})},
           {"in a map", MapVal({{"a", NullVal(Type::Dynamic())}})},
           {"deep", ObjectVal({{"o", ObjectVal({{"l", TupleVal({NullVal(Type::Dynamic())})}})}})},
           {"beside unknowns", TupleVal({NullVal(Type::Dynamic()), DynamicVal()})},
           {"from JSON", *json},
       }) {
    SCOPED_TRACE(c.name);
    for (const Type& t : {c.v.Type(), Type::Dynamic()}) {
      auto b = MarshalMsgpack(c.v, t);
      ASSERT_TRUE(b.has_value()) << b.error().Message();
      auto back = UnmarshalMsgpack(*b, t);
      ASSERT_TRUE(back.has_value()) << back.error().Message();
      EXPECT_TRUE(back->RawEquals(c.v)) << back->GoString();
    }
  }
}

// A value nested 511 levels: a list of lists ... of one string, as the core sends it.
std::string DeepMsgpack(int depth) {
  std::string out;
  std::string type = R"("string")";
  // The type text grows from the inside out: depth 2 gives ["list",["list","string"]]. Each level
  // adds nine bytes.
  for (int i = 0; i < depth; ++i) type = R"(["list",)" + type + "]";
  out += '\x92';  // [type, value]
  out += '\xc5';  // bin 16
  // The length goes out high byte first, as MessagePack requires. At depth 511 the text has 8 +
  // 511 * 9 = 4607 bytes, so the two bytes are 0x11 and 0xff. They hold at most 65535, which is
  // enough up to depth 7280.
  out += static_cast<char>(type.size() >> 8);
  out += static_cast<char>(type.size() & 0xff);
  out += type;
  // Writes one header of a one-element array per level; the innermost array holds the string "x".
  out += std::string(static_cast<std::size_t>(depth), '\x91');
  out += "\xa1x";
  return out;
}

// Reads the deep value on a thread with `stack_bytes` of stack; true when it was read in full.
bool ReadDeepOnStack(std::size_t stack_bytes, std::string* error, int depth = 511) {
  const std::string data = DeepMsgpack(depth);
  // Starts as a failure, so that an answer the thread did not store cannot pass for success.
  Result<Value> got = Fail("not run");
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, stack_bytes);
  // A thread function takes one pointer, and a lambda converts to such a function only without
  // captures, so input and output travel in this struct. It points to locals of the caller, which
  // stay alive because pthread_join comes before the return; the join also makes the stored result
  // visible here.
  struct Job {
    const std::string* data;
    Result<Value>* got;
  } job{&data, &got};
  pthread_t t;
  if (pthread_create(
          &t, &attr,
          [](void* p) -> void* {
            auto* j = static_cast<Job*>(p);
            *j->got = UnmarshalMsgpack(*j->data, Type::Dynamic());
            return nullptr;
          },
          &job) != 0) {
    return false;
  }
  pthread_join(t, nullptr);
  pthread_attr_destroy(&attr);
  if (!got) {
    *error = got.error().Message();
    return false;
  }
  // Peels off one list per level in a loop, so `depth` must be the one the data was built with.
  Value v = *got;
  for (int i = 0; i < depth; ++i) v = v.AsValueSlice()[0];
  return v.AsString() == "x";
}

// A dynamic value nests as deep as in JSON: its wrapper is no level of its own.
TEST(ValueMsgpack, NestsAsDeepAsJSON) {
  std::string error;
  EXPECT_TRUE(ReadDeepOnStack(kJobStackSize, &error, kMaxMsgpackDepth)) << error;
  EXPECT_FALSE(ReadDeepOnStack(kJobStackSize, &error, kMaxMsgpackDepth + 1));
  EXPECT_NE(error.find("deeper than 512 levels"), std::string::npos) << error;
  // What is written is read back, and one level more is refused when written.
  Value v = StringVal("x");
  // These tuples are built and written by the library, where the helper above puts its bytes
  // together by hand. Writer and reader must share the limit, or a value could be written that
  // cannot be read back. With 512 levels in v, one more tuple around it makes the refused 513th.
  for (int i = 0; i < kMaxMsgpackDepth; ++i) v = TupleVal({v});
  auto packed = MarshalMsgpack(v, Type::Dynamic());
  ASSERT_TRUE(packed) << packed.error().Message();
  auto back = UnmarshalMsgpack(*packed, Type::Dynamic());
  ASSERT_TRUE(back) << back.error().Message();
  EXPECT_TRUE(back->RawEquals(v));
  auto over = MarshalMsgpack(TupleVal({v}), Type::Dynamic());
  ASSERT_FALSE(over);
  EXPECT_NE(over.error().Message().find("deeper than 512 levels"), std::string::npos)
      << over.error().Message();
}

// The reader stops at the stack guard on a thread whose stack the value would overflow, and reads
// the value in full on a job's stack.
TEST(ValueMsgpack, DeepValuesStopAtTheStackGuard) {
  std::string error;
  // Depth 511 is one below the limit of 512 levels, so the depth check lets the value through and
  // only the stack decides. The next check runs in a process of its own, where an overflow cannot
  // end the whole test program. With 320 KiB of stack, a full read and the guard's message both
  // count as success, but a crash does not exit with code 0.
  EXPECT_TRUE(ReadDeepOnStack(kJobStackSize, &error)) << error;
  // The child exits normally: the guard answered instead of the stack overflowing.
  EXPECT_EXIT(
      {
        std::string err;
        const bool read = ReadDeepOnStack(320 * 1024, &err);
        std::_Exit(read || err.find("for the stack space left") != std::string::npos ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

TEST(ValueMsgpack, RejectsMalformedInput) {
  EXPECT_FALSE(UnmarshalMsgpack("", Type::String()).has_value());
  EXPECT_EQ(UnmarshalMsgpack("\x01\x02", Type::Number()).error().Message(),
            "invalid MessagePack: extra data after the value");
  EXPECT_EQ(UnmarshalMsgpack("\x01", Type::String()).error().Message(), "string required");
  // The first of the two elements is the type description, which is itself JSON. The text x is
  // none, so the error comes from the JSON reader and counts its bytes within that text.
  EXPECT_EQ(UnmarshalMsgpack("\x92\xa1x\x01", Type::Dynamic()).error().Message(),
            "invalid JSON at byte 0: invalid value");
  std::string deep(1000, '\x91');
  deep += '\x01';
  EXPECT_FALSE(UnmarshalMsgpack(deep, Type::Dynamic()).has_value());
  // The length is given because the data holds a zero byte, at which a string made from the bare
  // literal would end.
  EXPECT_EQ(UnmarshalMsgpack(std::string("\xd4\x05\x00", 3), Type::String()).error().Message(),
            "unsupported MessagePack extension type 5");
}

}  // namespace
}  // namespace zvk::dynval

namespace zvk::dynval {
namespace {

// A value read once as part of a larger document implies what its text implies on its own, a
// repeated key keeping its last value as the document reads it.
TEST(ValueJSON, ImpliedValueOfADocumentsMember) {
  auto doc = json::Document::Parse(
      R"({"p": {"s": "\ud800x", "n": 1e400, "l": [1, "a", null, []], "d": {"k": 1, "k": {}}}})");
  ASSERT_TRUE(doc) << doc.error().Message();
  auto member = doc->root().Find("p");
  ASSERT_TRUE(member);
  auto got = ImpliedValue(*member);
  ASSERT_TRUE(got) << got.error().Message();
  auto want = ParseImpliedJSON(
      R"({"s": "\ufffdx", "n": 1e400, "l": [1, "a", null, []], "d": {"k": {}}})");
  ASSERT_TRUE(want) << want.error().Message();
  EXPECT_TRUE(got->RawEquals(*want)) << got->GoString() << " " << want->GoString();
  // A number beyond the range of numbers is named as the text reader names it.
  doc = json::Document::Parse(R"([1e999999999])");
  // Parsing the document accepts the number; its range is checked only when a value is made from
  // it. The error is then compared with the text reader's error, so the two must keep the same
  // wording.
  ASSERT_TRUE(doc);
  EXPECT_EQ(ImpliedValue(doc->root()).error().Message(),
            ParseImpliedJSON(R"([1e999999999])").error().Message());
}

}  // namespace
}  // namespace zvk::dynval

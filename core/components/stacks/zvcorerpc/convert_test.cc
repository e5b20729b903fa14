// The conversions into RPC messages, checked against MessagePack built by hand.
#include "core/components/stacks/zvcorerpc/convert.h"

#include <gtest/gtest.h>

#include <msgpack.hpp>

#include "lib/dynval/type.h"

namespace zvk::zvcorerpc {
namespace {

// The two-element form of a value under the dynamic type: the type's JSON as bin, then the
// value that `pack_value` writes.
template <class F>
std::string Typed(std::string_view type_json, F pack_value) {
  // Layout: array header for two elements, the type JSON as one bin item, then whatever the
  // callback packs. The bin header holds only the length, so the body has to follow it directly.
  msgpack::sbuffer buf;
  msgpack::packer<msgpack::sbuffer> pk(buf);
  pk.pack_array(2);
  pk.pack_bin(static_cast<uint32_t>(type_json.size()));
  pk.pack_bin_body(type_json.data(), static_cast<uint32_t>(type_json.size()));
  pack_value(pk);
  return {buf.data(), buf.size()};
}

// The placeholder of a value that is only known later: fixext1 of type 0 with the byte 0.
const std::string kUnknown("\xd4\x00\x00", 3);

TEST(DynamicallyTypedValueAsProto, MatchesHandBuiltMessagePack) {
  struct Case {
    const char* name;
    dynval::Value value;
    std::string want;
  };
  // Covers a plain value, a nested type, null and both kinds of unknown. A null or unknown string
  // still carries its type; only the payload changes.
  for (const Case& c : std::initializer_list<Case>{
           {"string", dynval::StringVal("hello"),
            Typed("\"string\"", [](auto& pk) { pk.pack(std::string("hello")); })},
           {"object", dynval::ObjectVal({{"b", dynval::True()}, {"a", dynval::StringVal("x")}}),
            Typed(R"(["object",{"a":"string","b":"bool"}])",
                  [](auto& pk) {
                    // Keys are expected in sorted order, a before b, although the object is built
                    // with b first.
                    pk.pack_map(2);
                    pk.pack(std::string("a"));
                    pk.pack(std::string("x"));
                    pk.pack(std::string("b"));
                    pk.pack(true);
                  })},
           {"null string", dynval::NullVal(dynval::Type::String()),
            Typed("\"string\"", [](auto& pk) { pk.pack_nil(); })},
           {"unknown string", dynval::UnknownVal(dynval::Type::String()),
            Typed("\"string\"",
                  [](auto& pk) {
                    // Writes the same three bytes as kUnknown, here as the second element after
                    // the type. The body length is passed explicitly because the byte is zero.
                    pk.pack_ext(1, 0);
                    pk.pack_ext_body("\0", 1);
                  })},
           {"unknown of unknown type", dynval::UnknownVal(dynval::Type::Dynamic()), kUnknown},
       }) {
    // Adds the case name to a failure message, as all cases share the same assertions.
    SCOPED_TRACE(c.name);
    auto got = DynamicallyTypedValueAsProto(c.value);
    ASSERT_TRUE(got.has_value()) << got.error().Message();
    EXPECT_EQ(got->msgpack(), c.want);
    // The conversion fills only the msgpack field and records no sensitive paths.
    EXPECT_EQ(got->sensitive_size(), 0);
  }
}

// A mark has no place in the encoding, so the conversion must fail instead of dropping it
// silently. Only the prefix is compared, since the rest is the encoder's own text.
TEST(DynamicallyTypedValueAsProto, RefusesMarkedValues) {
  auto got =
      DynamicallyTypedValueAsProto(dynval::StringVal("secret").WithMark(dynval::Mark("Sensitive")));
  ASSERT_FALSE(got.has_value());
  EXPECT_TRUE(got.error().Message().starts_with("encoding value as MessagePack: "))
      << got.error().Message();
}

TEST(VSKSourceRangeAsProto, CopiesBothEndsUnchanged) {
  // All six numbers differ, so swapped fields or swapped ends would fail a comparison below.
  const vsk::Range r{.Filename = "git::https://example.test/repo.git//stack/main.zvdeploy.vsk",
                     .Start = {.Line = 3, .Column = 1, .Byte = 40},
                     .End = {.Line = 5, .Column = 12, .Byte = 97}};
  const ::zorvane1::SourceRange got = VSKSourceRangeAsProto(r);
  EXPECT_EQ(got.source_addr(), "git::https://example.test/repo.git//stack/main.zvdeploy.vsk");
  EXPECT_EQ(got.start().line(), 3);
  EXPECT_EQ(got.start().column(), 1);
  EXPECT_EQ(got.start().byte(), 40);
  EXPECT_EQ(got.end().line(), 5);
  EXPECT_EQ(got.end().column(), 12);
  EXPECT_EQ(got.end().byte(), 97);
}

}  // namespace
}  // namespace zvk::zvcorerpc

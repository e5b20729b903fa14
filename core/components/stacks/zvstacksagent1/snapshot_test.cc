/*
 * Pins the bytes of the snapshot blobs and the way decoders and encoders treat them. Blobs are
 * written as hex text, turned into bytes, and fed to the decoders either whole or through a reader
 * that returns a few bytes per call. The protoc tool prints some of them without the schema, as a
 * check that does not depend on the code under test. The other tests cover damaged input, stream
 * errors, round trips of the three record types, unknown fields and the format version that the
 * encoders stamp.
 */
#include "core/components/stacks/zvstacksagent1/snapshot.h"

#include <google/protobuf/util/message_differencer.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <string>
#include <vector>

#include "proto/zvcorerpc/zvstacksagent1.pb.h"

namespace zvk::zvstacksagent1 {
namespace {

namespace stacks = ::zorvane1::stacks;
using google::protobuf::util::MessageDifferencer;

// Turns pairs of hex digits into bytes, skipping spaces between pairs: "08 01" gives the two bytes
// 8 and 1. The digits of a pair must be adjacent, and std::stoi throws on text that is not hex.
std::string Hex(std::string_view hex) {
  std::string out;
  for (std::size_t i = 0; i < hex.size();) {
    if (hex[i] == ' ') {
      ++i;
      continue;
    }
    out.push_back(static_cast<char>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
    i += 2;
  }
  return out;
}

// Writes the bytes to a temporary file and returns what protoc prints for them. Failures come back
// as text in the result, so a comparison with the expected output fails and shows the reason; 2>&1
// adds protoc's own messages.
std::string DecodeRaw(const std::string& bytes) {
  char path[] = "/tmp/zvk-snapshot-XXXXXX";
  // mkstemp replaces the X's in place, so the path must be a writable array; the command and the
  // unlink below use the changed name.
  int fd = mkstemp(path);
  if (fd < 0) return "mkstemp failed";
  bool written = write(fd, bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size());
  close(fd);
  std::string out = written ? "" : "write failed";
  if (written) {
    std::string cmd = std::string(ZVK_PROTOC) + " --decode_raw < " + path + " 2>&1";
    FILE* p = popen(cmd.c_str(), "r");
    std::array<char, 4096> buf;
    std::size_t n;
    while (p != nullptr && (n = fread(buf.data(), 1, buf.size(), p)) > 0) out.append(buf.data(), n);
    if (p == nullptr || pclose(p) != 0) out += "[protoc failed]";
  }
  unlink(path);
  return out;
}

// A reader over `data` that hands out at most `chunk` bytes at a time.
ReadFn ReaderOf(std::string data, std::size_t chunk = 3) {
  // The position lives in the lambda, which is why it is mutable. Once the data is used up n
  // becomes 0, the end-of-stream signal that ReadAll waits for. With the default chunk the 24
  // bytes of kStateBlob take eight reads of 3 and a last one of 0, so fields are split across
  // reads.
  return [data = std::move(data), chunk,
          pos = std::size_t{0}](std::span<char> buf) mutable -> Result<std::size_t> {
    std::size_t n = std::min({chunk, buf.size(), data.size() - pos});
    std::copy_n(data.data() + pos, n, buf.data());
    pos += n;
    return n;
  };
}

// format_version 1; raw "k" -> Any{type_url "t", value "v"}; descriptions "d" -> deleted.
constexpr std::string_view kStateBlob =
    "08 01 12 0b 0a 01 6b 12 06 0a 01 74 12 01 76 1a 07 0a 01 64 12 02 22 00";

TEST(StateSnapshot, ReadsTheBlobFormat) {
  // Map entries show up as nested messages with the key in field 1 and the value in field 2, which
  // fixes the layout independently of the generated classes.
  EXPECT_EQ(DecodeRaw(Hex(kStateBlob)),
            "1: 1\n2 {\n  1: \"k\"\n  2 {\n    1: \"t\"\n    2: \"v\"\n  }\n}\n"
            "3 {\n  1: \"d\"\n  2 {\n    4: \"\"\n  }\n}\n");
  Result<Decoded<StackState>> read = ReadStateSnapshot(ReaderOf(Hex(kStateBlob)));
  ASSERT_TRUE(read.has_value());
  ASSERT_FALSE(read->error.has_value());
  const StackState& state = *read->record;
  EXPECT_EQ(state.format_version(), 1);
  ASSERT_EQ(state.raw().count("k"), 1u);
  EXPECT_EQ(state.raw().at("k").type_url(), "t");
  EXPECT_EQ(state.raw().at("k").value(), "v");
  ASSERT_EQ(state.descriptions().count("d"), 1u);
  EXPECT_EQ(state.descriptions().at("d").description_case(),
            stacks::AppliedChange::ChangeDescription::kDeleted);

  // Written back, it is the same record (one entry per map, so the bytes match too).
  Result<std::string> blob = EncodeSnapshot(state);
  ASSERT_TRUE(blob.has_value());
  EXPECT_EQ(*blob, Hex(kStateBlob));
}

TEST(StateSnapshot, EmptyBlobIsVersionZeroWithEmptyMaps) {
  std::vector<Decoded<StackState>> empty;
  // Both ways in must agree: a blob passed directly, and a stream that ends on its first read.
  empty.push_back(DecodeStateSnapshot(""));
  empty.push_back(std::move(*ReadStateSnapshot(ReaderOf(""))));
  for (const Decoded<StackState>& decoded : empty) {
    ASSERT_NE(decoded.record, nullptr);
    EXPECT_FALSE(decoded.error.has_value());
    EXPECT_EQ(decoded.record->format_version(), 0);
    EXPECT_TRUE(decoded.record->raw().empty());
    EXPECT_TRUE(decoded.record->descriptions().empty());
  }
  std::unique_ptr<StackState> fresh = NewStackState();
  EXPECT_EQ(fresh->format_version(), 1);
  EXPECT_TRUE(fresh->raw().empty());
  EXPECT_TRUE(fresh->descriptions().empty());
}

TEST(StateSnapshot, TruncatedBlobGivesErrorAndPartialRecord) {
  std::string blob = Hex(kStateBlob);
  // The last entry announces 7 bytes (1a 07) but only 6 remain, so parsing fails there, after the
  // version and the raw entry "k" were already stored.
  blob.pop_back();
  Decoded<StackState> decoded = DecodeStateSnapshot(blob);
  ASSERT_TRUE(decoded.error.has_value());
  EXPECT_EQ(decoded.error->Message(),
            "can't parse message of type \"zvstacksagent1.StackState\": invalid wire-format data");
  ASSERT_NE(decoded.record, nullptr);
  EXPECT_EQ(decoded.record->format_version(), 1);
  EXPECT_EQ(decoded.record->raw().count("k"), 1u);

  // Malformed bytes and fields of the schema under a wrong wire type fail as well, also inside a
  // map value (the key of a ChangeDescription written as a number); an unknown field number does
  // not.
  struct Case {
    std::string_view hex;
    bool fails;
  };
  // A tag is the field number times 8 plus the wire type. 0d is field 1 as a 4-byte value, cut off
  // in the first case and complete but mistyped in the fourth; 0a is field 1 with a length. The
  // run of ff is a varint longer than the ten bytes allowed. In the two 1a cases the inner 08
  // gives field 1 the wrong type, while 22 is field 4 as the schema has it. 4d is field 9, which
  // the schema lacks.
  for (const Case& c : std::initializer_list<Case>{
           {"0d", true},
           {"ff ff ff ff ff ff ff ff ff ff 01", true},
           {"0a 00", true},
           {"0d 00 00 00 00", true},
           {"1a 06 0a 00 12 02 08 00", true},
           {"1a 06 0a 00 12 02 22 00", false},
           {"4d 00 00 00 00", false},
       }) {
    SCOPED_TRACE(c.hex);
    Decoded<StackState> d = DecodeStateSnapshot(Hex(c.hex));
    EXPECT_EQ(d.error.has_value(), c.fails);
    EXPECT_NE(d.record, nullptr);
  }
}

TEST(StateSnapshot, ReadErrorIsReturnedUnchanged) {
  const Error broken("unexpected EOF");
  bool first = true;
  Result<Decoded<StackState>> read =
      ReadStateSnapshot([&](std::span<char> buf) -> Result<std::size_t> {
        // The first call delivers one byte and the second fails, so the error arrives with data
        // already collected. That data is dropped, not decoded: the result has no record at all.
        if (!first) return Fail(broken);
        first = false;
        buf[0] = '\x08';
        return 1;
      });
  ASSERT_FALSE(read.has_value());
  EXPECT_TRUE(read.error().SameAs(broken));
  EXPECT_FALSE(
      ReadPlan([&](std::span<char>) -> Result<std::size_t> { return Fail(broken); }).has_value());
}

TEST(PlanSnapshot, RoundTripsChangesInOrderWithPlanMode) {
  StackPlan plan;
  for (const char* name : {"one", "two", "three"}) {
    stacks::PlannedChange* change = plan.add_planned_changes();
    auto* raw = change->add_raw();
    raw->set_type_url(std::string("type.example.test/") + name);
    // The explicit length 2 is needed because a plain C string would end at the zero byte. The
    // value thus carries bytes that are not text.
    raw->set_value(std::string("\x00\xff", 2) + name);
    change->add_descriptions()->mutable_output_value_planned()->set_name(name);
  }
  // The description is a oneof, so setting even the default value false selects its case, and that
  // choice has to survive the round trip.
  plan.add_planned_changes()->add_descriptions()->set_plan_applyable(false);
  plan.set_plan_mode(stacks::DESTROY);

  Result<std::string> blob = EncodeSnapshot(plan);
  ASSERT_TRUE(blob.has_value());
  Result<Decoded<StackPlan>> read = ReadPlan(ReaderOf(*blob, 5));
  ASSERT_TRUE(read.has_value());
  ASSERT_FALSE(read->error.has_value());
  // The writer set the format version; everything else is as written.
  EXPECT_EQ(read->record->format_version(), 1);
  // Encoding stamped a copy, so this plan still holds version 0 and would differ from the decoded
  // one.
  plan.set_format_version(1);
  EXPECT_TRUE(MessageDifferencer::Equals(*read->record, plan));
  ASSERT_EQ(read->record->planned_changes_size(), 4);
  EXPECT_EQ(read->record->planned_changes(1).raw(0).type_url(), "type.example.test/two");
  EXPECT_EQ(read->record->planned_changes(3).descriptions(0).description_case(),
            stacks::PlannedChange::ChangeDescription::kPlanApplyable);
  EXPECT_EQ(read->record->plan_mode(), stacks::DESTROY);
}

TEST(ConfigSnapshot, RoundTripsProvidersAndSchemas) {
  StackConfig config;
  // With the version already 1 the record is encoded as it is, and the comparison below needs no
  // adjustment.
  config.set_format_version(1);
  auto* pkg = config.add_provider_plugins();
  pkg->set_source_addr("registry.example.test/acme/thing");
  pkg->set_version("1.2.3");
  pkg->add_hashes("h1:abc");
  auto& schema = (*config.mutable_provider_schemas())["registry.example.test/acme/thing"];
  auto* attr =
      (*schema.mutable_managed_resource_types())["thing_a"].mutable_block()->add_attributes();
  attr->set_name("tags");
  attr->mutable_nested_type()->set_nesting(::zorvane1::dependencies::Schema::Object::MAP);
  attr->set_sensitive(true);

  Result<std::string> blob = EncodeSnapshot(config);
  ASSERT_TRUE(blob.has_value());
  EXPECT_EQ(DecodeRaw(blob->substr(0, 2)), "1: 1\n");
  Decoded<StackConfig> decoded = DecodeStackConfig(*blob);
  ASSERT_FALSE(decoded.error.has_value());
  EXPECT_TRUE(MessageDifferencer::Equals(*decoded.record, config));
}

TEST(Snapshot, FieldsOutsideTheSchemaAreKept) {
  // format_version 1, then field 9 (a string) that this schema does not know.
  std::string blob = Hex("08 01 4a 02 68 69");
  // 4a is 9 * 8 + 2, a field with a length, here the two bytes "hi". Its number is not in the
  // descriptor, so it does not count as mistyped; the runtime keeps it and writes it back.
  Decoded<StackState> decoded = DecodeStateSnapshot(blob);
  ASSERT_FALSE(decoded.error.has_value());
  Result<std::string> again = EncodeSnapshot(*decoded.record);
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(*again, blob);
}

TEST(Snapshot, WritersAlwaysSetFormatVersionOne) {
  StackState state;  // version 0
  (*state.mutable_raw())["k"];
  Result<std::string> blob = EncodeSnapshot(state);
  ASSERT_TRUE(blob.has_value());
  EXPECT_EQ(DecodeStateSnapshot(*blob).record->format_version(), 1);
  EXPECT_EQ(state.format_version(), 0);  // the record itself is not changed
  // Fields at their default take no bytes, so the stamped version is all that an empty record
  // encodes to.
  EXPECT_EQ(*EncodeSnapshot(StackPlan()), Hex("08 01"));
  EXPECT_EQ(*EncodeSnapshot(StackConfig()), Hex("08 01"));
}

}  // namespace
}  // namespace zvk::zvstacksagent1

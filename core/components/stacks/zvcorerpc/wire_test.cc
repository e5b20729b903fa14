// Wire form of the core RPC API against hand-written byte fixtures. Every fixture is also decoded
// by `protoc --decode_raw`, so that a fixture itself cannot be wrong in the same way as the schema.
#include <google/protobuf/util/message_differencer.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "core/components/stacks/zvcorerpc/enum_name.h"
#include "proto/zvcorerpc/dependencies/dependencies.pb.h"
#include "proto/zvcorerpc/packages/packages.pb.h"
#include "proto/zvcorerpc/setup/setup.pb.h"
#include "proto/zvcorerpc/stacks/stacks.pb.h"
#include "proto/zvcorerpc/zorvane1.pb.h"

namespace zvk::zvcorerpc {
namespace {

namespace deps = ::zorvane1::dependencies;
namespace pkgs = ::zorvane1::packages;
namespace setup = ::zorvane1::setup;
namespace stacks = ::zorvane1::stacks;
using google::protobuf::Message;
using google::protobuf::util::MessageDifferencer;

// "0a 01 61" -> the three bytes.
std::string Hex(std::string_view hex) {
  std::string out;
  // The loop header has no increment because the step varies: a space moves on by one character
  // and a digit pair by two.
  for (std::size_t i = 0; i < hex.size();) {
    if (hex[i] == ' ') {
      ++i;
      continue;
    }
    // Each pair is read in base 16, so "1a" becomes 26 and "6b" becomes 107. A pair that doesn't
    // start with a hex digit makes std::stoi throw, which fails the test that passed the text.
    out.push_back(static_cast<char>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
    i += 2;
  }
  return out;
}

// Inverse of Hex for lower-case pairs separated by single spaces. Tests compare this text directly
// with fixture strings, so a fixture written in upper case or with other spacing would not match
// even if its bytes were right.
std::string ToHex(std::string_view bytes) {
  std::string out;
  // The bytes are taken as unsigned char because a signed char of 0x80 or more would be negative,
  // and c >> 4 would then index before the start of kDigits.
  for (unsigned char c : bytes) {
    if (!out.empty()) out.push_back(' ');
    static constexpr char kDigits[] = "0123456789abcdef";
    // The high four bits come first: 0x6b gives 6 and then 11, printed as "6b".
    out.push_back(kDigits[c >> 4]);
    out.push_back(kDigits[c & 15]);
  }
  return out;
}

// Runs `protoc --decode_raw` on `bytes` and returns what it printed.
std::string DecodeRaw(const std::string& bytes) {
  // A writable array, since mkstemp replaces the six X characters in place with the name it
  // picked. The shell command and unlink below use that final name.
  char path[] = "/tmp/zvk-wire-XXXXXX";
  int fd = mkstemp(path);
  // Failures in this helper come back as text instead of stopping the test, so the caller's
  // comparison fails and shows the reason.
  if (fd < 0) return "mkstemp failed";
  // A short write counts as a failure too. Otherwise protoc would decode a truncated message and
  // the mismatch would look like a bad fixture.
  bool written = write(fd, bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size());
  close(fd);
  std::string out = written ? "" : "write failed";
  if (written) {
    // protoc reads the message from standard input, hence the shell redirection. With 2>&1 its
    // error text lands in the returned string and so shows up in the failed comparison.
    std::string cmd = std::string(ZVK_PROTOC) + " --decode_raw < " + path + " 2>&1";
    FILE* p = popen(cmd.c_str(), "r");
    std::array<char, 4096> buf;
    std::size_t n;
    while (p != nullptr && (n = fread(buf.data(), 1, buf.size(), p)) > 0) out.append(buf.data(), n);
    // The marker makes a failing protoc visible even if it printed nothing. The null test comes
    // first so that pclose is only called on an open pipe; pclose also waits for protoc to end, so
    // the file is no longer needed when it is unlinked.
    if (p == nullptr || pclose(p) != 0) out += "[protoc failed]";
  }
  // Reached after a failed write as well, so the temporary file is removed on every path that
  // created one.
  unlink(path);
  return out;
}

// One wire case in three forms that must agree: a message built through the generated setters, its
// bytes, and the schema-free dump of those bytes.
struct Fixture {
  std::string name;
  // A factory and not a message, because the table is filled from an initializer list, which
  // copies its elements, and a unique_ptr can't be copied.
  std::function<std::unique_ptr<Message>()> build;
  // Compared as text with ToHex output, so it must be lower case with one space between bytes.
  std::string hex;
  std::string raw;  // what protoc --decode_raw prints
};

// Turns a function that fills an M into a factory for a fresh M behind the Message base class, so
// that fixtures of different types fit in one vector. M can't be deduced from a lambda, so each
// caller names it; that also gives the generic lambdas their parameter type.
template <class M>
std::function<std::unique_ptr<Message>()> Build(std::function<void(M&)> fill) {
  // fill is captured by value because the returned function runs long after this call has ended.
  return [fill] {
    auto m = std::make_unique<M>();
    fill(*m);
    return std::unique_ptr<Message>(std::move(m));
  };
}

// The table is built on first use and then shared by the tests that loop over it. It is
// deliberately kept on the heap and never deleted, so no destructor runs for it at exit.
const std::vector<Fixture>& Fixtures() {
  static const auto* fixtures = new std::vector<Fixture>{
      {"InstallMethod direct=false is written as field 1 with value 0",
       Build<deps::BuildProviderPluginCache::Request>(
           [](auto& m) { m.add_installation_methods()->set_direct(false); }),
       "1a 02 08 00", "3 {\n  1: 0\n}\n"},
      {"InstallMethod without a member writes nothing for source",
       Build<deps::BuildProviderPluginCache::Request>(
           [](auto& m) { m.add_installation_methods(); }),
       "1a 00", "3: \"\"\n"},
      {"plan event progress is field 10",
       Build<stacks::PlanStackChanges::Event>([](auto& m) { m.mutable_progress(); }), "52 00",
       "10: \"\"\n"},
      {"apply event progress is field 3",
       Build<stacks::ApplyStackChanges::Event>([](auto& m) { m.mutable_progress(); }), "1a 00",
       "3: \"\"\n"},
      {"Schema.Attribute nested_type is field 10", Build<deps::Schema::Attribute>([](auto& m) {
         // Setter order has no effect on the bytes, which follow field numbers. nested_type is set
         // before description here but comes last: its tag is 10 << 3 | 2 = 82 = 0x52, while
         // description has tag 0x1a.
         m.set_name("id");
         m.set_type("\"string\"");
         // LIST has number 2, so the nested message is "18 02" and the outer field adds its tag
         // and length: "52 02 18 02".
         m.mutable_nested_type()->set_nesting(deps::Schema::Object::LIST);
         m.mutable_description()->set_description("d");
         m.set_sensitive(true);
       }),
       "0a 02 69 64 12 08 22 73 74 72 69 6e 67 22 1a 03 0a 01 64 38 01 52 02 18 02",
       "1: \"id\"\n2: \"\\\"string\\\"\"\n3 {\n  1: \"d\"\n}\n7: 1\n10 {\n  3: 2\n}\n"},
      {"Schema.Object nesting is field 3",
       Build<deps::Schema::Object>([](auto& m) { m.set_nesting(deps::Schema::Object::MAP); }),
       "18 04", "3: 4\n"},
      {"ModulePackageVersions.Request source_addr is field 2",
       Build<pkgs::ModulePackageVersions::Request>([](auto& m) { m.set_source_addr("m"); }),
       "12 01 6d", "2: \"m\"\n"},
      {"FetchModulePackage.Response diagnostics are field 1",
       Build<pkgs::FetchModulePackage::Response>(
           [](auto& m) { m.add_diagnostics()->set_severity(::zorvane1::Diagnostic::ERROR); }),
       "0a 02 08 01", "1 {\n  1: 1\n}\n"},
      {"FetchProviderPackage.Response diagnostics are field 2",
       Build<pkgs::FetchProviderPackage::Response>([](auto& m) { m.add_diagnostics(); }), "12 00",
       "2: \"\"\n"},
      {"Handshake.Response capabilities is field 2",
       Build<setup::Handshake::Response>([](auto& m) { m.mutable_capabilities(); }), "12 00",
       "2: \"\"\n"},
      {"Handshake.Request config is field 2", Build<setup::Handshake::Request>([](auto& m) {
         (*m.mutable_config()->mutable_credentials())["h"].set_token("t");
       }),
       "12 0a 0a 08 0a 01 68 12 03 0a 01 74",
       "2 {\n  1 {\n    1: \"h\"\n    2 {\n      1: \"t\"\n    }\n  }\n}\n"},
      {"AppliedChange.ChangeDescription deleted is field 4",
       Build<stacks::AppliedChange::ChangeDescription>([](auto& m) {
         m.set_key("k");
         // Calling the mutable accessor is enough to select this member. The message stays empty,
         // yet its presence is written as tag 0x22 (4 << 3 | 2) and length 0.
         m.mutable_deleted();
       }),
       "0a 01 6b 22 00", "1: \"k\"\n4: \"\"\n"},
      {"AppliedChange.ChangeDescription moved is field 6",
       Build<stacks::AppliedChange::ChangeDescription>([](auto& m) { m.mutable_moved(); }), "32 00",
       "6: \"\"\n"},
      {"AppliedChange.ChangeDescription input_variable is field 7",
       Build<stacks::AppliedChange::ChangeDescription>(
           [](auto& m) { m.mutable_input_variable()->set_name("v"); }),
       "3a 03 0a 01 76", "7 {\n  1: \"v\"\n}\n"},
      {"AppliedChange.ComponentInstance: instance addr 1, component addr 3, in field 5",
       Build<stacks::AppliedChange::ChangeDescription>([](auto& m) {
         // Both calls return the same embedded message, so the two addresses end up in one field 5
         // of six bytes. The instance address is set second but written first, as its field number
         // is lower.
         m.mutable_component_instance()->set_component_addr("c");
         m.mutable_component_instance()->set_component_instance_addr("i");
       }),
       "2a 06 0a 01 69 1a 01 63", "5 {\n  1: \"i\"\n  3: \"c\"\n}\n"},
      {"AppliedChange.ResourceInstance interim is field 3",
       Build<stacks::AppliedChange::ResourceInstance>([](auto& m) {
         m.set_interim(true);
         m.set_resource_mode(stacks::DATA);
         m.set_resource_type("t");
         m.set_provider_addr("p");
       }),
       "18 01 20 02 2a 01 74 32 01 70", "3: 1\n4: 2\n5: \"t\"\n6: \"p\"\n"},
      {"PlannedChange plan_applyable=false is written",
       Build<stacks::PlannedChange::ChangeDescription>(
           [](auto& m) { m.set_plan_applyable(false); }),
       "20 00", "4: 0\n"},
      {"AttributePath.Step element_key_int=0 is written",
       Build<stacks::AttributePath::Step>([](auto& m) { m.set_element_key_int(0); }), "18 00",
       "3: 0\n"},
      {"ChangeType lists are packed", Build<stacks::PlannedChange::ComponentInstance>([](auto& m) {
         // Field 2 holds both numbers in one length-delimited run: tag 12, length 2, then 02 and
         // 04. Without a schema protoc can't tell this from a string, so the expected dump shows
         // octal escapes.
         m.add_actions(stacks::CREATE);
         m.add_actions(stacks::DELETE);
       }),
       "12 02 02 04", "2: \"\\002\\004\"\n"},
      {"ResourceInstanceDeferred: change 1, reason 2",
       Build<stacks::PlannedChange::ResourceInstanceDeferred>([](auto& m) {
         // Field 12 still fits a one-byte tag: 12 << 3 | 2 = 98 = 0x62. The embedded message is
         // therefore three bytes long, "62 01 72".
         m.mutable_resource_instance()->set_resource_name("r");
         m.mutable_deferred()->set_reason(stacks::Deferred::ABSENT_PREREQ);
       }),
       "0a 03 62 01 72 12 02 08 04", "1 {\n  12: \"r\"\n}\n2 {\n  1: 4\n}\n"},
      {"ActionInvocationDeferred: reason 1, invocation 2",
       Build<stacks::PlannedChange::ActionInvocationDeferred>([](auto& m) {
         // The deferral is field 1 here and the invocation field 2, the reverse of
         // ResourceInstanceDeferred above, where the deferral is field 2.
         m.mutable_deferred()->set_reason(stacks::Deferred::INSTANCE_COUNT_UNKNOWN);
         m.mutable_action_invocation()->set_action_type("a");
       }),
       "0a 02 08 01 12 03 1a 01 61", "1 {\n  1: 1\n}\n2 {\n  3: \"a\"\n}\n"},
      {"ActionInvocationInstance triggers are fields 6 and 7",
       Build<stacks::PlannedChange::ActionInvocationInstance>([](auto& m) {
         m.mutable_resource_action_trigger()->set_trigger_event(stacks::PlannedChange::INVOKE);
       }),
       "32 02 10 07", "6 {\n  2: 7\n}\n"},
      {"PlanStackChanges.Request previous_state_handle is field 7",
       Build<stacks::PlanStackChanges::Request>([](auto& m) {
         // The four handles get different values, so two swapped field numbers would change the
         // bytes. The previous state handle, 5, is set third but comes last as "38 05".
         m.set_plan_mode(stacks::DESTROY);
         m.set_stack_config_handle(1);
         m.set_previous_state_handle(5);
         m.set_dependency_locks_handle(2);
         m.set_provider_cache_handle(3);
       }),
       "08 02 10 01 20 02 28 03 38 05", "1: 2\n2: 1\n4: 2\n5: 3\n7: 5\n"},
      {"ApplyStackChanges.Request plan_handle is field 8, keys field 3",
       Build<stacks::ApplyStackChanges::Request>([](auto& m) {
         m.set_stack_config_handle(1);
         // The adder for a repeated string returns a pointer to the new, empty element, and
         // push_back makes it the one-character key "d".
         m.add_known_description_keys()->push_back('d');
         m.set_plan_handle(2);
         m.set_dependency_locks_handle(3);
         m.set_provider_cache_handle(4);
       }),
       "08 01 1a 01 64 28 03 30 04 40 02", "1: 1\n3: \"d\"\n5: 3\n6: 4\n8: 2\n"},
      {"ProvisionerStatus status is an embedded ProvisionerStatus",
       Build<stacks::StackChangeProgress::ProvisionerStatus>([](auto& m) {
         m.set_name("p");
         // The same field number is used at two depths. The inner status is an empty message, "1a
         // 00", and these two bytes are the content of the outer one, "1a 02 1a 00".
         m.mutable_status()->mutable_status();
       }),
       "12 01 70 1a 02 1a 00", "2: \"p\"\n3 {\n  3: \"\"\n}\n"},
      {"ComponentInstanceChanges counts: import 5, action_invocation 10",
       Build<stacks::StackChangeProgress::ComponentInstanceChanges>([](auto& m) {
         // In this address message the component address is field 1, unlike
         // AppliedChange.ComponentInstance, where it is field 3.
         m.mutable_addr()->set_component_addr("c");
         m.set_import(2);
         m.set_action_invocation(1);
       }),
       "0a 03 0a 01 63 28 02 50 01", "1 {\n  1: \"c\"\n}\n5: 2\n10: 1\n"},
      {"ActionInvocationStatus invoke trigger is field 5",
       Build<stacks::StackChangeProgress::ActionInvocationStatus>([](auto& m) {
         m.set_status(stacks::StackChangeProgress::ActionInvocationStatus::RUNNING);
         m.mutable_invoke_action_trigger();
       }),
       "10 02 2a 00", "2: 2\n5: \"\"\n"},
      {"ActionInvocationPlanned invoke trigger is field 4",
       Build<stacks::StackChangeProgress::ActionInvocationPlanned>(
           [](auto& m) { m.mutable_invoke_action_trigger(); }),
       "22 00", "4: \"\"\n"},
      {"OpenZorvaneState.Request raw set to empty bytes",
       Build<stacks::OpenZorvaneState::Request>([](auto& m) { m.set_raw(""); }), "12 00",
       "2: \"\"\n"},
      {"MigrateZorvaneState.Request simple is field 5",
       Build<stacks::MigrateZorvaneState::Request>([](auto& m) { m.mutable_simple(); }), "2a 00",
       "5: \"\"\n"},
      {"a present SourcePos of zeros is an empty embedded message",
       Build<::zorvane1::SourceRange>([](auto& m) { m.mutable_start(); }), "12 00", "2: \"\"\n"},
      {"an empty StackConfig is still present in the response",
       Build<stacks::FindStackConfigurationComponents::Response>(
           [](auto& m) { m.mutable_config(); }),
       "0a 00", "1: \"\"\n"},
      {"Removed blocks are field 5",
       Build<stacks::FindStackConfigurationComponents::Removed>(
           [](auto& m) { m.add_blocks()->set_destroy(true); }),
       "2a 02 20 01", "5 {\n  4: 1\n}\n"},
      {"OpenStackState.RequestItem carries a RawChange",
       Build<stacks::OpenStackState::RequestItem>([](auto& m) {
         // Lengths add up from the inside: the value holds three bytes, so it takes five with tag
         // and length. With three more for the key, the raw change has length 8.
         m.mutable_raw()->set_key("k");
         m.mutable_raw()->mutable_value()->set_type_url("t");
       }),
       "0a 08 0a 01 6b 12 03 0a 01 74", "1 {\n  1: \"k\"\n  2 {\n    1: \"t\"\n  }\n}\n"},
  };
  return *fixtures;
}

TEST(Wire, EncodesAndDecodesFixtures) {
  for (const Fixture& f : Fixtures()) {
    SCOPED_TRACE(f.name);
    std::unique_ptr<Message> built = f.build();
    EXPECT_EQ(ToHex(built->SerializeAsString()), f.hex);
    // New() gives an empty message of the same concrete type, and the caller owns it. The loop can
    // thus parse without knowing the type.
    std::unique_ptr<Message> parsed(built->New());
    // The input is the fixture and not the output serialized above, so an encoder and decoder that
    // are wrong in the same way can't hide each other. A failed parse ends the whole test, as the
    // comparison after it would mean nothing.
    ASSERT_TRUE(parsed->ParseFromString(Hex(f.hex)));
    EXPECT_TRUE(MessageDifferencer::Equals(*parsed, *built)) << parsed->DebugString();
  }
}

// No generated message is involved here: only the two strings of a fixture are checked against
// each other. Each fixture starts its own protoc process, found through ZVK_PROTOC.
TEST(Wire, FixturesAgreeWithProtocDecodeRaw) {
  for (const Fixture& f : Fixtures()) {
    SCOPED_TRACE(f.name);
    EXPECT_EQ(DecodeRaw(Hex(f.hex)), f.raw);
  }
}

TEST(Wire, EmptyMessagesEncodeToZeroBytes) {
  // A lambda called on the spot fills the vector, since move-only unique_ptrs can't be put in an
  // initializer list, and the result can still be const.
  const std::vector<std::unique_ptr<Message>> empty = [] {
    std::vector<std::unique_ptr<Message>> v;
    v.push_back(std::make_unique<stacks::CloseStackConfiguration::Response>());
    v.push_back(std::make_unique<deps::CloseSourceBundle::Response>());
    v.push_back(std::make_unique<deps::CloseDependencyLocks::Response>());
    v.push_back(std::make_unique<deps::GetBuiltInProviders::Request>());
    v.push_back(std::make_unique<setup::Stop::Request>());
    v.push_back(std::make_unique<setup::Config>());
    v.push_back(std::make_unique<stacks::FindStackConfigurationComponents::StackConfig>());
    v.push_back(std::make_unique<stacks::DynamicValue>());
    return v;
  }();
  for (const auto& m : empty) {
    SCOPED_TRACE(m->GetTypeName());
    EXPECT_EQ(m->ByteSizeLong(), 0u);
    std::unique_ptr<Message> parsed(m->New());
    EXPECT_TRUE(parsed->ParseFromString(""));
  }
  setup::HostCredential cred;
  // A plain field has no presence of its own, so setting it to its default value writes nothing.
  // Compare the raw state fixture, where empty bytes in a oneof are written as "12 00".
  cred.set_token("");
  EXPECT_EQ(cred.ByteSizeLong(), 0u);
  ::zorvane1::SourcePos pos;
  pos.set_line(0);
  EXPECT_EQ(pos.ByteSizeLong(), 0u);
}

TEST(Wire, OneofMembersAreReadBack) {
  deps::BuildProviderPluginCache::Request::InstallMethod direct;
  ASSERT_TRUE(direct.ParseFromString(Hex("08 00")));
  // direct() returns false both for an explicit false and for no member at all. Only source_case()
  // tells them apart, which is why both cases are checked.
  EXPECT_EQ(direct.source_case(), direct.kDirect);
  EXPECT_FALSE(direct.direct());
  deps::BuildProviderPluginCache::Request::InstallMethod none;
  ASSERT_TRUE(none.ParseFromString(""));
  EXPECT_EQ(none.source_case(), none.SOURCE_NOT_SET);

  stacks::PlanStackChanges::Event plan;
  ASSERT_TRUE(plan.ParseFromString(Hex("52 00")));
  EXPECT_EQ(plan.event_case(), plan.kProgress);
  // The progress message is present but empty, so the outer oneof is set while its own inner oneof
  // is not.
  EXPECT_EQ(plan.progress().event_case(), stacks::StackChangeProgress::EVENT_NOT_SET);
  // Field 3 of a plan event is reserved: it is kept as an unknown field, not read as progress.
  ASSERT_TRUE(plan.ParseFromString(Hex("1a 00")));
  // Parsing clears the message first, so the progress read from the earlier bytes is gone here.
  EXPECT_EQ(plan.event_case(), plan.EVENT_NOT_SET);
  EXPECT_EQ(ToHex(plan.SerializeAsString()), "1a 00");

  stacks::ApplyStackChanges::Event apply;
  // The same two bytes that a plan event keeps as unknown select progress in an apply event,
  // because the field numbers differ between the two messages.
  ASSERT_TRUE(apply.ParseFromString(Hex("1a 00")));
  EXPECT_EQ(apply.event_case(), apply.kProgress);

  stacks::PlannedChange::ChangeDescription applyable;
  ASSERT_TRUE(applyable.ParseFromString(Hex("20 00")));
  EXPECT_EQ(applyable.description_case(), applyable.kPlanApplyable);
  EXPECT_FALSE(applyable.plan_applyable());

  stacks::AppliedChange::ChangeDescription deleted;
  ASSERT_TRUE(deleted.ParseFromString(Hex("0a 01 6b 22 00")));
  EXPECT_EQ(deleted.description_case(), deleted.kDeleted);

  stacks::OpenZorvaneState::Request raw;
  ASSERT_TRUE(raw.ParseFromString(Hex("12 00")));
  EXPECT_EQ(raw.state_case(), raw.kRaw);
  stacks::MigrateZorvaneState::Request migrate;
  EXPECT_EQ(migrate.mapping_case(), migrate.MAPPING_NOT_SET);

  stacks::PlannedChange::ActionInvocationInstance no_trigger;
  ASSERT_TRUE(no_trigger.ParseFromString(Hex("1a 01 61")));
  EXPECT_EQ(no_trigger.action_trigger_case(), no_trigger.ACTION_TRIGGER_NOT_SET);
}

TEST(Wire, FieldsAreReadInAnyOrderAndUnknownFieldsSurvive) {
  // nested_type first on the wire.
  deps::Schema::Attribute attr;
  ASSERT_TRUE(attr.ParseFromString(Hex("52 02 18 02 0a 02 69 64")));
  EXPECT_EQ(attr.name(), "id");
  EXPECT_TRUE(attr.has_nested_type());
  EXPECT_EQ(attr.nested_type().nesting(), deps::Schema::Object::LIST);

  // A string under field 1 is not the module source address; it is kept and written again.
  pkgs::ModulePackageVersions::Request req;
  // Only the tag differs from the valid form: "0a" is field 1, while the source address would be
  // "12", field 2.
  ASSERT_TRUE(req.ParseFromString(Hex("0a 01 6d")));
  EXPECT_EQ(req.source_addr(), "");
  EXPECT_EQ(ToHex(req.SerializeAsString()), "0a 01 6d");

  // Number 1 of a handshake response is outside the schema.
  setup::Handshake::Response resp;
  ASSERT_TRUE(resp.ParseFromString(Hex("0a 00")));
  EXPECT_FALSE(resp.has_capabilities());
  ASSERT_TRUE(resp.ParseFromString(Hex("0a 00 12 00")));
  EXPECT_TRUE(resp.has_capabilities());
  // Unknown fields are written after the known ones, so the two fields come back in swapped order.
  EXPECT_EQ(ToHex(resp.SerializeAsString()), "12 00 0a 00");

  // Unpacked actions read like packed ones.
  stacks::PlannedChange::ComponentInstance unpacked;
  // Tag 0x10 is field 2 as a single varint, repeated once per element, where the packed form has
  // tag 0x12 and one length.
  ASSERT_TRUE(unpacked.ParseFromString(Hex("10 02 10 04")));
  ASSERT_EQ(unpacked.actions_size(), 2);
  EXPECT_EQ(unpacked.actions(0), stacks::CREATE);
  EXPECT_EQ(unpacked.actions(1), stacks::DELETE);

  // The deprecated fields of Removed and its blocks both stay on the wire.
  stacks::FindStackConfigurationComponents::Removed removed;
  ASSERT_TRUE(removed.ParseFromString(Hex("0a 01 73 20 01 2a 02 20 01")));
  EXPECT_EQ(removed.blocks_size(), 1);
  // Identical output also shows that fields 1 and 4 are known to the schema. As unknown fields
  // they would have moved behind the blocks in field 5.
  EXPECT_EQ(ToHex(removed.SerializeAsString()), "0a 01 73 20 01 2a 02 20 01");
}

TEST(Wire, AbsentMessagesReadAsZeroValues) {
  ::zorvane1::Diagnostic diag;
  ASSERT_TRUE(diag.ParseFromString(Hex("12 01 73")));
  EXPECT_FALSE(diag.has_subject());
  // Reading an absent message yields a shared default instance, so a chain such as
  // subject().start().line() needs no presence checks and adds nothing to the message.
  EXPECT_EQ(diag.subject().source_addr(), "");
  EXPECT_EQ(diag.subject().start().line(), 0);

  deps::ProviderSchema schema;
  ASSERT_TRUE(schema.ParseFromString(""));
  EXPECT_FALSE(schema.has_provider_config());
  EXPECT_EQ(schema.provider_config().block().attributes_size(), 0);

  stacks::PlannedChange::ResourceInstance no_index;
  stacks::PlannedChange::ResourceInstance unknown_index;
  // An index that is present but unknown must stay distinct from no index, so readers have to look
  // at has_index() before the content.
  unknown_index.mutable_index()->set_unknown(true);
  EXPECT_FALSE(no_index.has_index());
  EXPECT_TRUE(unknown_index.has_index());
}

TEST(Wire, MapEntriesAreKeyOneValueTwoAndLaterEntriesWin) {
  // Two entries under "a": the first with a deprecated block, the second with a plain one.
  deps::ProviderSchema schema;
  ASSERT_TRUE(
      schema.ParseFromString(Hex("12 09 0a 01 61 12 04 0a 02 20 01 12 07 0a 01 61 12 02 0a 00")));
  ASSERT_EQ(schema.managed_resource_types_size(), 1);
  EXPECT_TRUE(schema.managed_resource_types().at("a").has_block());
  // The later entry replaces the earlier one as a whole. Had the two values been merged, the
  // deprecated flag of the first would still be true.
  EXPECT_FALSE(schema.managed_resource_types().at("a").block().deprecated());
  // Decodes the first entry alone to prove that it does carry the flag (field 4 is 1), so the
  // false above really comes from the second entry.
  EXPECT_EQ(DecodeRaw(Hex("12 09 0a 01 61 12 04 0a 02 20 01")),
            "2 {\n  1: \"a\"\n  2 {\n    1 {\n      4: 1\n    }\n  }\n}\n");

  // A variable present with an empty value differs from no variable at all.
  stacks::PlanStackChanges::Request with_var;
  (*with_var.mutable_input_values())["x"];
  stacks::PlanStackChanges::Request parsed;
  ASSERT_TRUE(parsed.ParseFromString(with_var.SerializeAsString()));
  // Looking the key up by count keeps the check free of side effects, since operator[] would
  // insert a missing "x" and hide its loss.
  EXPECT_EQ(parsed.input_values().count("x"), 1u);
  EXPECT_EQ(stacks::PlanStackChanges::Request().ByteSizeLong(), 0u);

  stacks::AppliedChange::ComponentInstance ci;
  ci.set_component_addr("c");
  EXPECT_EQ(ToHex(ci.SerializeAsString()), "1a 01 63");
}

TEST(Wire, EmbeddedStacksNestAtEveryDepth) {
  stacks::FindStackConfigurationComponents::StackConfig root;
  // Points at the config to be filled next. It always refers to memory owned by root, so root must
  // outlive it.
  auto* level = &root;
  for (int depth = 0; depth < 5; ++depth) {
    // The keys run from "a" at depth 0 to "e" at depth 4, one embedded stack per level.
    auto& child =
        (*level->mutable_embedded_stacks())[std::string(1, static_cast<char>('a' + depth))];
    child.set_source_addr("./s");
    // Creates the child's config and steps into it. After the loop, level is the sixth config
    // counting root, and the component is added there so that the deepest level has content to
    // lose.
    level = child.mutable_config();
  }
  (*level->mutable_components())["c"].set_instances(
      stacks::FindStackConfigurationComponents::FOR_EACH);
  stacks::FindStackConfigurationComponents::StackConfig back;
  ASSERT_TRUE(back.ParseFromString(root.SerializeAsString()));
  EXPECT_TRUE(MessageDifferencer::Equals(back, root));
}

TEST(EnumName, UndeclaredNumbersPrintAsDecimal) {
  ::zorvane1::Diagnostic diag;
  // Number 3 is not a declared severity. The parser still keeps it in the field, and serializing
  // gives the same bytes back.
  ASSERT_TRUE(diag.ParseFromString(Hex("08 03")));
  EXPECT_EQ(static_cast<int>(diag.severity()), 3);
  EXPECT_EQ(diag.SerializeAsString(), Hex("08 03"));

  deps::BuildProviderPluginCache::Event::FetchComplete fetched;
  ASSERT_TRUE(fetched.ParseFromString(Hex("10 07")));

  deps::Schema::Object object;
  // 5 lies just above MAP, which is 4 on the wire.
  ASSERT_TRUE(object.ParseFromString(Hex("18 05")));

  stacks::StackChangeProgress::ComponentInstanceStatus status;
  ASSERT_TRUE(status.ParseFromString(Hex("10 08")));

  struct Case {
    std::string got, want;
  };
  // The list type is spelled out because nested braces can't be deduced in a range-based for.
  // Undeclared numbers come both from parsed bytes and from casts, including a negative one that
  // must keep its sign, and they are mixed with declared names so that printing every value as a
  // number would fail too.
  for (const Case& c : std::initializer_list<Case>{
           {EnumName(diag.severity()), "3"},
           {EnumName(::zorvane1::Diagnostic::WARNING), "WARNING"},
           {EnumName(fetched.auth_result()), "7"},
           {EnumName(deps::BuildProviderPluginCache::Event::FetchComplete::PARTNER_SIGNED),
            "PARTNER_SIGNED"},
           {EnumName(object.nesting()), "5"},
           {EnumName(deps::Schema::NestedBlock::GROUP), "GROUP"},
           {EnumName(status.status()), "8"},
           {EnumName(static_cast<stacks::FindStackConfigurationComponents::Instances>(3)), "3"},
           {EnumName(stacks::FindStackConfigurationComponents::FOR_EACH), "FOR_EACH"},
           {EnumName(static_cast<stacks::PlanMode>(9)), "9"},
           {EnumName(static_cast<stacks::Deferred::Reason>(-1)), "-1"},
           {EnumName(stacks::StackChangeProgress::INVOKE), "INVOKE"},
       }) {
    EXPECT_EQ(c.got, c.want);
  }
}

}  // namespace
}  // namespace zvk::zvcorerpc

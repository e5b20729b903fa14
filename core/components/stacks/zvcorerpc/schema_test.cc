// Shape of the compiled schema files: message and enumeration counts, imports, reserved numbers,
// and every RPC's method path, streaming kind and message types.
#include <google/protobuf/descriptor.h>
#include <google/protobuf/descriptor.pb.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "proto/zvcorerpc/dependencies/dependencies.pb.h"
#include "proto/zvcorerpc/packages/packages.pb.h"
#include "proto/zvcorerpc/setup/setup.pb.h"
#include "proto/zvcorerpc/stacks/stacks.pb.h"
#include "proto/zvcorerpc/zorvane1.pb.h"
#include "proto/zvcorerpc/zvstacksagent1.pb.h"

namespace zvk::zvcorerpc {
namespace {

using google::protobuf::Descriptor;
using google::protobuf::DescriptorPool;
using google::protobuf::FileDescriptor;

// Totals over a whole file, nested types included. Map entries are also part of `messages`, so the
// two numbers overlap.
struct Counts {
  int messages = 0, map_entries = 0, enums = 0, oneofs = 0;
};

// Adds one message and everything nested in it to the counts. Enumerations at file level belong to
// no message, so the caller has to put them in first.
void CountMessage(const Descriptor* d, Counts& c) {
  ++c.messages;
  // For each map field protobuf generates a nested entry message that carries this option.
  if (d->options().map_entry()) ++c.map_entries;
  c.enums += d->enum_type_count();
  // The "real" count leaves out the oneofs that protobuf makes up for proto3 optional fields, so
  // only those written in the schema are counted.
  c.oneofs += d->real_oneof_decl_count();
  for (int i = 0; i < d->nested_type_count(); ++i) CountMessage(d->nested_type(i), c);
}

// The files are looked up through one of their messages, which also links their registration in.
const FileDescriptor* File(const std::string& name) {
  for (const FileDescriptor* f : {::zorvane1::Diagnostic::descriptor()->file(),
                                  ::zorvane1::setup::Config::descriptor()->file(),
                                  ::zorvane1::dependencies::Schema::descriptor()->file(),
                                  ::zorvane1::packages::FetchProviderPackage::descriptor()->file(),
                                  ::zorvane1::stacks::PlannedChange::descriptor()->file(),
                                  ::zvstacksagent1::StackState::descriptor()->file()}) {
    // Names are compared as they were registered, such as "setup/setup.proto", which is shorter
    // than the path of the generated header.
    if (f->name() == name) return f;
  }
  // An unknown name fails the test and gives null. A schema file that is added later has to be put
  // in the list above before it can be looked up.
  ADD_FAILURE() << "no file " << name;
  return nullptr;
}

TEST(Schema, FilesHaveTheirPackagesImportsAndTypeCounts) {
  struct Case {
    std::string file, package;
    std::vector<std::string> imports;
    // The numbers in each row follow this order. `top_level` counts only messages directly in the
    // file, while `messages` includes nested ones. A negative `top_level` means that it is not
    // checked.
    int top_level, messages, map_entries, enums, oneofs, services;
  };
  // The last row shows how the numbers fit together: zvstacksagent1.proto has 3 top-level messages
  // and 6 in all, and the 3 nested ones are exactly its 3 map entries. In setup.proto, 11 messages
  // with 6 at the top leave 5 nested, one of them a map entry.
  for (const Case& c : std::initializer_list<Case>{
           {"zorvane1.proto", "zorvane1", {}, 5, 5, 0, 1, 0, 0},
           {"setup/setup.proto", "zorvane1.setup", {}, 6, 11, 1, 0, 0, 1},
           {"dependencies/dependencies.proto",
            "zorvane1.dependencies",
            {"zorvane1.proto"},
            15,
            54,
            3,
            4,
            2,
            1},
           {"packages/packages.proto", "zorvane1.packages", {"zorvane1.proto"}, 5, 16, 0, 0, 0, 1},
           {"stacks/stacks.proto",
            "zorvane1.stacks",
            {"google/protobuf/any.proto", "zorvane1.proto"},
            -1,
            118,
            13,
            11,
            13,
            1},
           {"zvstacksagent1.proto",
            "zvstacksagent1",
            {"google/protobuf/any.proto", "zorvane1.proto", "dependencies/dependencies.proto",
             "stacks/stacks.proto"},
            3,
            6,
            3,
            0,
            0,
            0},
       }) {
    SCOPED_TRACE(c.file);
    const FileDescriptor* f = File(c.file);
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(f->package(), c.package);
    // The syntax is checked because it changes how fields behave, for instance whether a plain
    // scalar field records that it was set.
    EXPECT_EQ(f->syntax(), FileDescriptor::SYNTAX_PROTO3);
    std::vector<std::string> imports;
    // Imports are collected in the order of declaration, so reordering them in the schema fails
    // the comparison as well.
    for (int i = 0; i < f->dependency_count(); ++i) imports.push_back(f->dependency(i)->name());
    EXPECT_EQ(imports, c.imports);
    Counts n;
    // Starts from the file-level enumerations. CountMessage then adds those declared inside
    // messages.
    n.enums = f->enum_type_count();
    for (int i = 0; i < f->message_type_count(); ++i) CountMessage(f->message_type(i), n);
    // stacks.proto has -1 here, so only its total of 118 messages is checked.
    if (c.top_level >= 0) {
      EXPECT_EQ(f->message_type_count(), c.top_level);
    }
    EXPECT_EQ(n.messages, c.messages);
    EXPECT_EQ(n.map_entries, c.map_entries);
    EXPECT_EQ(n.enums, c.enums);
    EXPECT_EQ(n.oneofs, c.oneofs);
    EXPECT_EQ(f->service_count(), c.services);
  }
}

// Reserved numbers protect the wire format: a number that is reserved cannot be given to a new
// field by mistake. The test pins the exact ranges, so that dropping or widening one is noticed.
TEST(Schema, ReservedAndUnusedNumbers) {
  struct Case {
    std::string message;
    std::vector<std::pair<int, int>> reserved;  // [start, end)
  };
  // The end is exclusive, so {3, 7} reserves 3 to 6 and {20000, 20001} reserves just 20000. An
  // empty list demands that nothing is reserved.
  for (const Case& c : std::initializer_list<Case>{
           {"zorvane1.stacks.PlannedChange", {{3, 7}}},
           {"zorvane1.stacks.PlanStackChanges.Event", {{3, 10}}},
           {"zorvane1.stacks.ApplyStackChanges.Request", {{2, 3}}},
           {"zorvane1.stacks.AppliedChange.ChangeDescription", {{20000, 20001}}},
           // Number 5 is neither used nor reserved.
           {"zorvane1.stacks.PlannedChange.ActionInvocationInstance", {}},
           {"zorvane1.setup.Handshake.Response", {}},
       }) {
    SCOPED_TRACE(c.message);
    const Descriptor* d = DescriptorPool::generated_pool()->FindMessageTypeByName(c.message);
    ASSERT_NE(d, nullptr);
    std::vector<std::pair<int, int>> got;
    // The descriptor's ranges also have an exclusive end, so they can be compared with the table
    // without adjustment.
    for (int i = 0; i < d->reserved_range_count(); ++i) {
      got.emplace_back(d->reserved_range(i)->start, d->reserved_range(i)->end);
    }
    EXPECT_EQ(got, c.reserved);
  }
  const Descriptor* invocation =
      ::zorvane1::stacks::PlannedChange::ActionInvocationInstance::descriptor();
  // A lookup by number gives null for a number without a field. Together with the next check, this
  // shows that 5 is a plain gap, which the compiler would let a new field take.
  EXPECT_EQ(invocation->FindFieldByNumber(5), nullptr);
  EXPECT_FALSE(invocation->IsReservedNumber(5));
  // The table above already requires that this message reserves nothing, so number 1 is a gap here
  // too.
  EXPECT_EQ(::zorvane1::setup::Handshake::Response::descriptor()->FindFieldByNumber(1), nullptr);

  // Only the four old fields of Removed carry the deprecated mark.
  const Descriptor* removed =
      ::zorvane1::stacks::FindStackConfigurationComponents::Removed::descriptor();
  for (int i = 0; i < removed->field_count(); ++i) {
    // Comparing the two conditions checks both directions: fields 1 to 4 must have the mark, and
    // any field with a higher number must not.
    EXPECT_EQ(removed->field(i)->options().deprecated(), removed->field(i)->number() <= 4)
        << removed->field(i)->name();
  }
}

// Protobuf looks up a short type name from the innermost scope outwards. A name that exists in
// several messages can therefore bind to another type than intended and still compile.
TEST(Schema, NamesResolveToTheTypesOfTheirOwnScope) {
  // Gives the full name of the type of a field, or the plain scalar name such as "bytes". An
  // unknown message or field gives "missing", which matches no row and so fails the comparison
  // without stopping the loop.
  auto type_of = [](const std::string& message, const std::string& field) {
    const Descriptor* d = DescriptorPool::generated_pool()->FindMessageTypeByName(message);
    if (d == nullptr || d->FindFieldByName(field) == nullptr) return std::string("missing");
    const auto* f = d->FindFieldByName(field);
    // An enumeration or message field has a descriptor for its type, and for other fields both
    // lookups give null, which leaves the scalar name.
    if (f->enum_type() != nullptr) return f->enum_type()->full_name();
    if (f->message_type() != nullptr) return f->message_type()->full_name();
    return std::string(f->type_name());
  };
  struct Case {
    std::string message, field, type;
  };
  // The first two rows use the same short names in two scopes, and each must bind to the one
  // beside it. `raw` differs between OpenStackState and OpenStackPlan in the same way. In
  // ProvisionerStatus, `status` resolves to the enclosing message itself. A map field has its
  // generated entry message as its type, as with DescriptionsEntry.
  for (const Case& c : std::initializer_list<Case>{
           {"zorvane1.stacks.PlannedChange.ResourceActionTrigger", "trigger_event",
            "zorvane1.stacks.PlannedChange.ActionTriggerEvent"},
           {"zorvane1.stacks.StackChangeProgress.ResourceActionTrigger", "trigger_event",
            "zorvane1.stacks.StackChangeProgress.ActionTriggerEvent"},
           {"zorvane1.stacks.StackChangeProgress.ProvisionerStatus", "status",
            "zorvane1.stacks.StackChangeProgress.ProvisionerStatus"},
           {"zorvane1.stacks.StackChangeProgress.ResourceInstancePlannedChange", "imported",
            "zorvane1.stacks.StackChangeProgress.ResourceInstancePlannedChange.Imported"},
           {"zorvane1.stacks.PlannedChange.ChangeDescription", "output_value_planned",
            "zorvane1.stacks.PlannedChange.OutputValue"},
           {"zorvane1.stacks.AppliedChange.ChangeDescription", "resource_instance",
            "zorvane1.stacks.AppliedChange.ResourceInstance"},
           {"zorvane1.stacks.OpenStackState.RequestItem", "raw",
            "zorvane1.stacks.AppliedChange.RawChange"},
           {"zorvane1.stacks.OpenStackPlan.RequestItem", "raw", "google.protobuf.Any"},
           {"zorvane1.dependencies.Schema.Attribute", "type", "bytes"},
           {"zorvane1.stacks.InspectExpressionResult.Request", "expression_src", "bytes"},
           {"zorvane1.stacks.StackChangeProgress.ComponentInstanceChanges", "import", "int32"},
           {"zvstacksagent1.StackState", "descriptions",
            "zvstacksagent1.StackState.DescriptionsEntry"},
       }) {
    // The message and field are added to the output because the compared type names alone would
    // not tell which row failed.
    EXPECT_EQ(type_of(c.message, c.field), c.type) << c.message << "." << c.field;
  }
}

// Every RPC: "Service/Method kind request response", kind being unary, client, server.
std::vector<std::string> Rpcs(const google::protobuf::ServiceDescriptor* s) {
  std::vector<std::string> out;
  for (int i = 0; i < s->method_count(); ++i) {
    const auto* m = s->method(i);
    // The two streaming flags give four kinds. "bidi" stands for streaming both ways, and no row
    // in this test expects it.
    const char* kind = m->client_streaming() ? (m->server_streaming() ? "bidi" : "client")
                                             : (m->server_streaming() ? "server" : "unary");
    // The first part is the path that gRPC uses on the wire, so a renamed package, service or
    // method would break existing peers. One result reads "/zorvane1.setup.Setup/Stop unary
    // zorvane1.setup.Stop.Request zorvane1.setup.Stop.Response".
    out.push_back("/" + s->full_name() + "/" + m->name() + " " + kind + " " +
                  m->input_type()->full_name() + " " + m->output_type()->full_name());
  }
  return out;
}

// Each service is compared with a full list of expected lines. Where message names follow from the
// method name, the lines are built in a loop, otherwise they are spelled out.
TEST(Schema, MethodPathsKindsAndTypes) {
  EXPECT_EQ(Rpcs(File("setup/setup.proto")->service(0)),
            (std::vector<std::string>{
                "/zorvane1.setup.Setup/Handshake unary zorvane1.setup.Handshake.Request "
                "zorvane1.setup.Handshake.Response",
                "/zorvane1.setup.Setup/Stop unary zorvane1.setup.Stop.Request "
                "zorvane1.setup.Stop.Response",
            }));

  std::vector<std::string> deps;
  // The names stand in the order in which the service declares its methods, which the comparison
  // depends on.
  for (const char* rpc :
       {"OpenSourceBundle", "CloseSourceBundle", "OpenDependencyLockFile", "CreateDependencyLocks",
        "CloseDependencyLocks", "GetLockedProviderDependencies", "BuildProviderPluginCache",
        "OpenProviderPluginCache", "CloseProviderPluginCache", "GetCachedProviders",
        "GetBuiltInProviders", "GetProviderSchema"}) {
    std::string name = rpc;
    bool stream = name == "BuildProviderPluginCache";
    deps.push_back("/zorvane1.dependencies.Dependencies/" + name +
                   (stream ? " server " : " unary ") + "zorvane1.dependencies." + name +
                   ".Request zorvane1.dependencies." + name + (stream ? ".Event" : ".Response"));
  }
  EXPECT_EQ(Rpcs(File("dependencies/dependencies.proto")->service(0)), deps);

  std::vector<std::string> pkgs;
  // All of these are unary and named after their messages, so the method name is enough to build
  // each line.
  for (const char* rpc :
       {"ProviderPackageVersions", "FetchProviderPackage", "ModulePackageVersions",
        "ModulePackageSourceAddr", "FetchModulePackage"}) {
    std::string name = rpc;
    pkgs.push_back("/zorvane1.packages.Packages/" + name + " unary zorvane1.packages." + name +
                   ".Request zorvane1.packages." + name + ".Response");
  }
  EXPECT_EQ(Rpcs(File("packages/packages.proto")->service(0)), pkgs);

  // Message names cannot be derived from the method here: OpenState, for example, takes
  // OpenStackState.RequestItem. Each row therefore gives both names, without the package.
  struct Rpc {
    std::string name, kind, request, response;
  };
  std::vector<std::string> stacks;
  // A client stream takes RequestItem messages and ends in one Response, while a server stream
  // takes one Request and sends Event messages. New methods have to be entered at the position
  // they have in the schema.
  for (const Rpc& r : std::initializer_list<Rpc>{
           {"OpenStackConfiguration", "unary", "OpenStackConfiguration.Request",
            "OpenStackConfiguration.Response"},
           {"CloseStackConfiguration", "unary", "CloseStackConfiguration.Request",
            "CloseStackConfiguration.Response"},
           {"ValidateStackConfiguration", "unary", "ValidateStackConfiguration.Request",
            "ValidateStackConfiguration.Response"},
           {"FindStackConfigurationComponents", "unary", "FindStackConfigurationComponents.Request",
            "FindStackConfigurationComponents.Response"},
           {"OpenState", "client", "OpenStackState.RequestItem", "OpenStackState.Response"},
           {"CloseState", "unary", "CloseStackState.Request", "CloseStackState.Response"},
           {"PlanStackChanges", "server", "PlanStackChanges.Request", "PlanStackChanges.Event"},
           {"OpenPlan", "client", "OpenStackPlan.RequestItem", "OpenStackPlan.Response"},
           {"ClosePlan", "unary", "CloseStackPlan.Request", "CloseStackPlan.Response"},
           {"ApplyStackChanges", "server", "ApplyStackChanges.Request", "ApplyStackChanges.Event"},
           {"OpenStackInspector", "unary", "OpenStackInspector.Request",
            "OpenStackInspector.Response"},
           {"InspectExpressionResult", "unary", "InspectExpressionResult.Request",
            "InspectExpressionResult.Response"},
           {"OpenZorvaneState", "unary", "OpenZorvaneState.Request", "OpenZorvaneState.Response"},
           {"CloseZorvaneState", "unary", "CloseZorvaneState.Request",
            "CloseZorvaneState.Response"},
           {"MigrateZorvaneState", "server", "MigrateZorvaneState.Request",
            "MigrateZorvaneState.Event"},
           {"ListResourceIdentities", "unary", "ListResourceIdentities.Request",
            "ListResourceIdentities.Response"},
       }) {
    // Adds the package to the short names, so the row for ClosePlan becomes
    // "/zorvane1.stacks.Stacks/ClosePlan unary zorvane1.stacks.CloseStackPlan.Request
    // zorvane1.stacks.CloseStackPlan.Response".
    stacks.push_back("/zorvane1.stacks.Stacks/" + r.name + " " + r.kind + " zorvane1.stacks." +
                     r.request + " zorvane1.stacks." + r.response);
  }
  EXPECT_EQ(Rpcs(File("stacks/stacks.proto")->service(0)), stacks);
}

}  // namespace
}  // namespace zvk::zvcorerpc

/*
 * Pins the exact text of the event lines and the stream sender's behavior when serialization or
 * writing fails. The golden cases build an event, serialize it through Line and compare it with
 * expected text whose correlator marks ExpandCorrelators fills in. The sender tests put a
 * ScriptedWriter behind NewJSONStreamSender, which takes a chosen number of bytes from each write,
 * and use BadEvent to supply failed or malformed lines. Expected strings are compared byte for
 * byte, so a change of key order, escaping or line feeds shows up here.
 */
#include "core/components/stacks/eventstream/eventstream.h"

#include <gtest/gtest.h>

#include <deque>
#include <functional>
#include <memory>

#include "core/components/stacks/correlator/correlator_test_util.h"

namespace zvk::stacks::eventstream {
namespace {

using correlator::calculateCorrelator;
using correlator::ExpandCorrelators;

// Uses EXPECT because a gtest ASSERT can only stand in a function that returns void. After a
// failure the empty string makes the caller's comparison fail too, without reading a missing
// value.
std::string Line(const Event& e) {
  auto line = e.asJSONLine();
  EXPECT_TRUE(line.has_value());
  return line ? *line : "";
}

TEST(StructuredEvents, GoldenLines) {
  // line is a function, so an event is built and serialized only when its case runs, under that
  // case's trace. want leaves out the final line feed, which the loop adds.
  struct Case {
    const char* name;
    std::function<std::string()> line;
    std::string want;
  };
  // In the expected text <C:address> marks the correlator of a component and <I:address> that of a
  // component instance. The address inside a mark is raw, with plain quotes, while the same
  // address in a JSON value beside it is escaped, because correlators are calculated before
  // escaping.
  const Case
      cases[] =
          {
              {"component expanded",
               [] {
                 EvtComponentExpanded e;
                 e.ComponentAddr = "component.web";
                 // Two instances show that the array keeps their order and that each gets the
                 // correlator of its own address.
                 e.InstanceAddrs = {"component.web[\"a\"]", "component.web[\"b\"]"};
                 return Line(e);
               },
               R"({"type":"component_expanded","component_addr":"component.web","component_correlator":"<C:component.web>","instances":[{"component_instance_addr":"component.web[\"a\"]","instance_correlator":"<I:component.web["a"]>"},{"component_instance_addr":"component.web[\"b\"]","instance_correlator":"<I:component.web["b"]>"}]})"},
              {"component expanded without instances",
               [] {
                 // InstanceAddrs stays empty and must give [], not null or a missing key.
                 EvtComponentExpanded e;
                 e.ComponentAddr = "c";
                 return Line(e);
               },
               R"({"type":"component_expanded","component_addr":"c","component_correlator":"<C:c>","instances":[]})"},
              {"component instance status, escapes",
               [] {
                 EvtComponentInstanceStatus e;
                 e.ComponentAddr = "component.\"w\"<&";
                 e.ComponentInstanceAddr = "component.x";
                 e.Status = "planned";
                 return Line(e);
               },
               R"({"type":"component_instance_status","component_addr":"component.\"w\"\u003c\u0026","component_instance_addr":"component.x","correlator":"<C:component."w"<&>","instance_correlator":"<I:component.x>","status":"planned"})"},
              {"component instance changes",
               [] {
                 EvtComponentInstanceChanges e;
                 e.ComponentInstanceAddr = "component.x";
                 // Each count has a different number, so two fields written under each other's
                 // keys would show. The expected object lists them by key, not in this order.
                 e.Total = 9, e.Add = 1, e.Change = 2, e.Import = 3, e.Remove = 4, e.Defer = 5;
                 e.Move = 6, e.Forget = 7, e.ActionInvocation = 8;
                 return Line(e);
               },
               R"({"type":"component_instance_changes","changes":{"action_invocation":8,"add":1,"change":2,"defer":5,"forget":7,"import":3,"move":6,"remove":4,"total":9},"component_instance_addr":"component.x","instance_correlator":"<I:component.x>"})"},
              {"resource instance status",
               [] {
                 // A resource event names the correlator key "component_instance_correlator",
                 // where the component events above use "instance_correlator".
                 EvtResourceInstanceStatus e;
                 e.ComponentInstanceAddr = "component.x";
                 e.ResourceInstanceAddr = "aws_s3.b";
                 e.ProviderAddr = "registry.zv.io/hc/aws";
                 e.Status = "applied";
                 return Line(e);
               },
               R"({"type":"resource_instance_status","component_instance_addr":"component.x","component_instance_correlator":"<I:component.x>","provider_addr":"registry.zv.io/hc/aws","resource_instance_addr":"aws_s3.b","status":"applied"})"},
              {"planned resource, moved, known import id",
               [] {
                 EvtResourceInstancePlanned e;
                 e.ComponentInstanceAddr = "component.x";
                 e.ResourceInstanceAddr = "r.b";
                 e.ProviderAddr = "p";
                 // "delete" before "create" is not alphabetical, so this shows that the actions
                 // are not sorted.
                 e.Actions = {"delete", "create"};
                 e.PreviousComponentInstanceAddr = "component.old";
                 e.PreviousResourceInstanceAddr = "r.a";
                 // ImportIdUnknown stays unset, so the id is written with "unknown" false.
                 e.ImportId = "i-1";
                 return Line(e);
               },
               R"({"type":"resource_instance_planned","actions":["delete","create"],"component_instance_addr":"component.x","component_instance_correlator":"<I:component.x>","importing":{"id":"i-1","unknown":false},"previous_addr":{"component_instance_addr":"component.old","component_instance_correlator":"<I:component.old>","resource_instance_addr":"r.a"},"provider_addr":"p","resource_instance_addr":"r.b"})"},
              {"planned resource, unknown import id wins, no previous address",
               [] {
                 EvtResourceInstancePlanned e;
                 // Both import fields are set on purpose: the known id must be dropped and null
                 // written. With neither previous address set, "previous_addr" must be missing
                 // altogether.
                 e.ImportId = "i-1";
                 e.ImportIdUnknown = true;
                 return Line(e);
               },
               R"({"type":"resource_instance_planned","actions":[],"component_instance_addr":"","component_instance_correlator":"<I:>","importing":{"id":null,"unknown":true},"provider_addr":"","resource_instance_addr":""})"},
              {"deferred resource",
               [] {
                 // The expected "change" object holds the planned members but no "type" of its
                 // own, and no "importing" or "previous_addr", since those fields are unset.
                 EvtResourceInstanceDeferred e;
                 e.Change.ComponentInstanceAddr = "c";
                 e.Change.ResourceInstanceAddr = "r";
                 e.Change.ProviderAddr = "p";
                 e.Change.Actions = {"create"};
                 e.Reason = "absent_prereq";
                 return Line(e);
               },
               R"({"type":"resource_instance_deferred","change":{"actions":["create"],"component_instance_addr":"c","component_instance_correlator":"<I:c>","provider_addr":"p","resource_instance_addr":"r"},"deferred":{"reason":"absent_prereq"}})"},
              {"action planned, lifecycle trigger with zero indexes",
               [] {
                 EvtActionInvocationPlanned e;
                 e.ComponentInstanceAddr = "c";
                 e.ActionInvocationInstanceAddr = "action.a.b";
                 e.ProviderAddr = "p";
                 e.TriggerType = "lifecycle";
                 e.TriggerEvent = "before_create";
                 e.TriggeringResourceAddr = "r.x";
                 // Zero is a real index and must appear in the line; a test for a nonzero value
                 // would lose both keys. ActionType is left unset to show that a plain string is
                 // written even when empty.
                 e.ActionTriggerBlockIndex = 0;
                 e.ActionsListIndex = 0;
                 return Line(e);
               },
               R"({"type":"action_invocation_planned","action_invocation_instance_addr":"action.a.b","action_trigger_block_index":0,"action_type":"","actions_list_index":0,"component_instance_addr":"c","component_instance_correlator":"<I:c>","provider_addr":"p","trigger_event":"before_create","trigger_type":"lifecycle","triggering_resource_addr":"r.x"})"},
              {"action status, invoke trigger",
               [] {
                 // None of the four optional trigger fields is set, so their keys must be missing
                 // and not null.
                 EvtActionInvocationStatus e;
                 e.ComponentInstanceAddr = "c";
                 e.ActionInvocationInstanceAddr = "action.a.b";
                 e.ProviderAddr = "p";
                 e.TriggerType = "invoke";
                 e.Status = "running";
                 return Line(e);
               },
               R"({"type":"action_invocation_status","action_invocation_instance_addr":"action.a.b","component_instance_addr":"c","component_instance_correlator":"<I:c>","provider_addr":"p","status":"running","trigger_type":"invoke"})"},
              {"action progress",
               [] {
                 EvtActionInvocationProgress e;
                 e.ComponentInstanceAddr = "c";
                 e.ActionInvocationInstanceAddr = "action.a.b";
                 e.Message = "50%\u2028done";
                 return Line(e);
               },
               R"({"type":"action_progress","action_invocation_instance_addr":"action.a.b","component_instance_addr":"c","component_instance_correlator":"<I:c>","message":"50%\u2028done","provider_addr":"","trigger_type":""})"},
              {"provider installation events",
               [] {
                 // Seven lines are joined into one text. Each Line result ends with a line feed,
                 // so the expected text has one after every line but the last, where the loop adds
                 // it.
                 EvtProviderInstStarted none;
                 // An unset list must give null and a filled one an array; the two lines stand
                 // side by side to show the difference.
                 EvtProviderInstStarted two;
                 two.ProviderAddrs = std::vector<std::string>{"a", "b"};
                 EvtProviderInstQueryStarted q;
                 q.ProviderAddr = "a";
                 q.Versions = "~> 1.0";
                 EvtProviderInstQueryComplete qc;
                 qc.ProviderAddr = "a";
                 qc.SelectedVersion = "1.2.0";
                 EvtProviderInstFetchStarted f;
                 f.ProviderAddr = "a";
                 f.Version = "1.2.0";
                 EvtProviderInstFetchComplete fc;
                 fc.ProviderAddr = "a";
                 fc.Version = "1.2.0";
                 fc.AuthType = "signed";
                 fc.KeyIDForDisplay = "ABC";
                 EvtProviderInstWarnings w;
                 w.ProviderAddr = "a";
                 return Line(none) + Line(two) + Line(q) + Line(qc) + Line(f) + Line(fc) + Line(w);
               },
               "{\"type\":\"providerinst_begin\",\"providers\":null}\n"
               "{\"type\":\"providerinst_begin\",\"providers\":[\"a\",\"b\"]}\n"
               "{\"type\":\"providerinst_query_begin\",\"provider\":\"a\",\"versions\":\"~\\u003e "
               "1.0\"}\n"
               "{\"type\":\"providerinst_query_complete\",\"provider\":\"a\",\"version\":\"1.2.0\"}"
               "\n"
               "{\"type\":\"providerinst_fetch_begin\",\"provider\":\"a\",\"version\":\"1.2.0\"}\n"
               "{\"type\":\"providerinst_fetch_complete\",\"auth\":\"signed\",\"provider\":\"a\","
               "\"signing_key\":\"ABC\",\"version\":\"1.2.0\"}\n"
               "{\"type\":\"providerinst_warnings\",\"provider\":\"a\",\"warnings\":null}"},
              {"source bundle events",
               [] {
                 EvtSourceBundleDownloadStarted d;
                 d.PackageAddr = "git::https://h/r.git";
                 EvtSourceBundleDownloadComplete dc;
                 dc.PackageAddr = "x";
                 // Set to true because the default is false, so the expected value can come only
                 // from the field.
                 dc.Succeeded = true;
                 EvtSourceBundleRegistryStarted r;
                 r.PackageAddr = "reg/a/b";
                 r.Version = "1.0.0";
                 EvtSourceBundleRegistryComplete none;
                 none.PackageAddr = "reg/a/b";
                 none.Version = "1.0.0";
                 // A copy that differs only in SourceAddr, so the two registry lines must be alike
                 // except for "source", once null and once a string.
                 EvtSourceBundleRegistryComplete src = none;
                 src.SourceAddr = "git::https://h/r.git";
                 return Line(d) + Line(dc) + Line(r) + Line(none) + Line(src);
               },
               "{\"type\":\"sourcebundle_download_begin\",\"pkg\":\"git::https://h/r.git\"}\n"
               "{\"type\":\"sourcebundle_download_complete\",\"pkg\":\"x\",\"success\":true}\n"
               "{\"type\":\"sourcebundle_registry_begin\",\"pkg\":\"reg/a/"
               "b\",\"version\":\"1.0.0\"}\n"
               "{\"type\":\"sourcebundle_registry_complete\",\"pkg\":\"reg/a/b\",\"source\":null,"
               "\"version\":\"1.0.0\"}\n"
               "{\"type\":\"sourcebundle_registry_complete\",\"pkg\":\"reg/a/b\",\"source\":"
               "\"git::https://h/r.git\",\"version\":\"1.0.0\"}"},
          };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Calling line() inside the traced scope lets a failure within Line name its case as well.
    EXPECT_EQ(c.line(), ExpandCorrelators(c.want) + "\n");
  }
}

TEST(MarshalJSONLine, TypeFirstOtherKeysInByteOrder) {
  // "type" comes third so that it has to be moved, and "B" must sort before "a" because its byte
  // value is lower (0x42 against 0x61). The values are JSON text already and must come through
  // unchanged.
  auto line = marshalJSONLine({{"b", "1"}, {"a", "[]"}, {"type", "\"t\""}, {"B", "null"}});
  ASSERT_TRUE(line.has_value());
  EXPECT_EQ(*line, "{\"type\":\"t\",\"B\":null,\"a\":[],\"b\":1}\n");
}

TEST(MarshalJSONLine, InvalidUTF8BecomesReplacementCharacter) {
  EvtSourceBundleDownloadStarted e;
  e.PackageAddr = "a\xff";
  EXPECT_EQ(Line(e), "{\"type\":\"sourcebundle_download_begin\",\"pkg\":\"a\\ufffd\"}\n");
}

// Picks entries 0, 8, 9 and 15 of the table, so a missing or shifted line between them would give
// the wrong text.
TEST(FixedEvents, ExactLines) {
  EXPECT_EQ(Line(EvtPlanStarted), "{\"type\":\"plan_begin\",\"stream_format\":1}\n");
  // The 40 bytes include the line feed. The partial write cases below cut this same line after 10
  // bytes, which leaves 30.
  EXPECT_EQ(Line(EvtPlanStarted).size(), 40u);
  EXPECT_EQ(Line(EvtConfigDescriptionUpdated), "{\"type\":\"config_desc\"}\n");
  EXPECT_EQ(Line(EvtPrepareStarted), "{\"type\":\"prepare_begin\",\"stream_format\":1}\n");
  EXPECT_EQ(Line(EvtOrchestrateComplete), "{\"type\":\"orchestrate_complete\"}\n");
}

// Takes at most the first of `accepts` bytes of each write (all of them once `accepts` is
// empty), and fails when it took fewer than all.
class ScriptedWriter : public Writer {
 public:
  std::string out;
  // One entry is used up by each write, in order.
  std::deque<size_t> accepts;
  // Counts calls, also those that take nothing, so a test can tell that the writer was never
  // reached.
  int writes = 0;
  Written Write(std::string_view bytes) override {
    ++writes;
    // An entry at least as large as the write lets it succeed whole, and is still used up.
    if (accepts.empty() || accepts.front() >= bytes.size()) {
      if (!accepts.empty()) accepts.pop_front();
      out.append(bytes);
      return {bytes.size(), std::nullopt};
    }
    const size_t n = accepts.front();
    accepts.pop_front();
    out.append(bytes.substr(0, n));
    // The count goes back together with the error, as the sender needs it to know where to go on.
    // An entry of 0 gives a failure that took nothing.
    return {n, Error("disk full")};
  }
};

// Returns whatever result the test puts in line, and so stands for events whose serialization
// fails or breaks the line rule. Its type name appears in the expected messages.
class BadEvent : public Event {
 public:
  Result<std::string> line;
  Result<std::string> asJSONLine() const override { return line; }
  std::string_view typeName() const override { return "eventstream.BadEvent"; }
};

TEST(JSONStreamSender, WritesLinesAndRefusesBadSerializations) {
  auto w = std::make_shared<ScriptedWriter>();
  auto sender = NewJSONStreamSender(w);
  ASSERT_TRUE(sender->SendEvent(EvtApplyStarted).has_value());
  EXPECT_EQ(w->out, "{\"type\":\"apply_begin\",\"stream_format\":1}\n");

  BadEvent bad;
  bad.line = Fail("boom");
  EXPECT_EQ(sender->SendEvent(bad).error().Message(),
            "cannot serialize eventstream.BadEvent as JSON: boom");
  // This is valid JSON, so the refusal can come only from the missing line feed.
  bad.line = std::string("{}");
  EXPECT_EQ(sender->SendEvent(bad).error().Message(),
            "invalid serialization of eventstream.BadEvent as JSON: does not end with a newline");
  // The single write is that of EvtApplyStarted: both refusals must happen before the writer is
  // called.
  EXPECT_EQ(w->writes, 1);
}

// Each case scripts what the writer takes of each write while two lines are sent, then lets it
// take everything for a third: the stream never keeps part of a line for good.
TEST(JSONStreamSender, FailedWritesNeverLeavePartOfALine) {
  // The expected streams are built from the events' own lines; their exact text is checked by
  // other tests.
  const std::string first = *EvtPlanStarted.asJSONLine();
  const std::string second = *EvtPlanComplete.asJSONLine();
  // The script runs on across both sends, including the extra writes the sender makes to finish a
  // line. An empty error text means that the send must succeed.
  struct Case {
    std::string name;
    std::deque<size_t> accepts;
    std::string first_error, second_error;
    std::string out_after_two;  // the stream after the second send
    std::string out_after_three;
  };
  // In {10}, 10 bytes go out, then the other 30 at once. In {0}, the first line is dropped and
  // never sent later. In {10, 0}, the kept 30 bytes go out ahead of the second line although the
  // first send reported an error. In {10, 0, 0}, the second send cannot move the rest, so its line
  // is refused and not kept; the third send then writes the rest and its own line, which gives
  // first + second.
  for (const Case& c :
       std::vector<Case>{{"a write that took part of a line is followed by one that takes the rest",
                          {10},
                          "",
                          "",
                          first + second,
                          first + second + second},
                         {"several partial writes complete the line",
                          {1, 2, 3},
                          "",
                          "",
                          first + second,
                          first + second + second},
                         {"nothing taken: the stream stays as it was",
                          {0},
                          "writing JSON object: disk full",
                          "",
                          second,
                          second + second},
                         {"the rest that could not go out goes before the next line",
                          {10, 0},
                          "writing JSON object: disk full",
                          "",
                          first + second,
                          first + second + second},
                         {"while the rest still cannot go out, the next line is refused",
                          {10, 0, 0},
                          "writing JSON object: disk full",
                          "earlier write was incomplete; JSON stream is corrupted",
                          first.substr(0, 10),
                          first + second}}) {
    SCOPED_TRACE(c.name);
    // Each case needs a new writer and sender, because an unsent rest stays in the sender and
    // would run into the next case.
    auto w = std::make_shared<ScriptedWriter>();
    w->accepts = c.accepts;
    auto sender = NewJSONStreamSender(w);
    auto sent = sender->SendEvent(EvtPlanStarted);
    EXPECT_EQ(sent ? "" : sent.error().Message(), c.first_error);
    sent = sender->SendEvent(EvtPlanComplete);
    EXPECT_EQ(sent ? "" : sent.error().Message(), c.second_error);
    EXPECT_EQ(w->out, c.out_after_two);
    // With an empty script each write succeeds whole, so a rest that is still held must go out
    // now, before the third line.
    w->accepts.clear();
    EXPECT_TRUE(sender->SendEvent(EvtPlanComplete).has_value());
    EXPECT_EQ(w->out, c.out_after_three);
  }
}

TEST(DiscardSender, AcceptsEverythingWritesNothing) {
  auto sender = NewDiscardSender();
  BadEvent bad;
  // The stream sender refuses this event. Success here shows that the discard sender does not
  // depend on the event's line.
  bad.line = Fail("boom");
  EXPECT_TRUE(sender->SendEvent(EvtPlanStarted).has_value());
  EXPECT_TRUE(sender->SendEvent(bad).has_value());
}

}  // namespace
}  // namespace zvk::stacks::eventstream

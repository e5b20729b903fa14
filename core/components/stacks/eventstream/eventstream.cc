/*
 * Turns the events of a stack job into JSON lines and writes those lines whole and in order to a
 * byte writer. Most events gather pairs of a key and its JSON text, encoded by the small helpers
 * at the top, and marshalJSONLine orders and joins them; the fixed events return a precomputed
 * line instead. The stream sender serializes an event before it takes its lock and writes under
 * it, so a failed serialization never touches the stream. What it carries from one call to the
 * next is the unsent end of a line cut short, which must go out before any other line.
 */
#include "core/components/stacks/eventstream/eventstream.h"

#include <algorithm>
#include <cstdlib>

#include "core/components/stacks/correlator/correlator.h"
#include "lib/json/writer.h"

namespace zvk::stacks::eventstream {
namespace {

using correlator::calculateCorrelator;

// The result is finished JSON text, quotes and escapes included, so it can be a member's value as
// it stands. Passing it through Str again would quote it twice.
std::string Str(std::string_view s) {
  std::string out;
  json::AppendString(out, s);
  return out;
}

std::string Int(int64_t v) {
  std::string out;
  json::AppendInt(out, v);
  return out;
}

// An absent string becomes the bare word null, while a present but empty one becomes a pair of
// quotes, so a reader can tell them apart.
std::string OptStr(const std::optional<std::string>& s) { return s ? Str(*s) : "null"; }

// Keeps the items in the order given, since only object keys are sorted. An empty list gives [].
std::string StrList(const std::vector<std::string>& items) {
  std::string out = "[";
  for (size_t i = 0; i < items.size(); ++i) {
    if (i > 0) out.push_back(',');
    json::AppendString(out, items[i]);
  }
  out.push_back(']');
  return out;
}

std::string OptStrList(const std::optional<std::vector<std::string>>& items) {
  return items ? StrList(*items) : "null";
}

// std::string compares bytes as unsigned values whatever the locale, so "B" sorts before "a".
// Equal keys are neither merged nor refused, so callers must not give the same key twice.
bool KeyLess(const JSONMember& a, const JSONMember& b) { return a.first < b.first; }

// The members as one JSON object, in the order given.
std::string JoinObject(const std::vector<JSONMember>& members) {
  std::string out = "{";
  for (size_t i = 0; i < members.size(); ++i) {
    if (i > 0) out.push_back(',');
    // The key is escaped here, but the value is pasted in unchanged, so it must already be valid
    // JSON text.
    json::AppendString(out, members[i].first);
    out.push_back(':');
    out += members[i].second;
  }
  out.push_back('}');
  return out;
}

// A nested object from members given in any order; written with the keys in byte order.
std::string Object(std::vector<JSONMember> members) {
  std::sort(members.begin(), members.end(), KeyLess);
  return JoinObject(members);
}

// The correlator is calculated from the raw address and only its result is escaped, so it does not
// depend on how the address looks in JSON.
std::string InstanceCorrelator(std::string_view addr) {
  return Str(calculateCorrelator("component_instance", addr));
}

// The members shared by the action invocation events, "type" and the kind's own text excluded.
std::vector<JSONMember> ActionMembers(const ActionInvocationFields& f) {
  // The order of this list does not matter, because marshalJSONLine sorts the members. The caller
  // must still add "type", without which marshalJSONLine aborts.
  std::vector<JSONMember> m = {
      {"action_invocation_instance_addr", Str(f.ActionInvocationInstanceAddr)},
      {"component_instance_addr", Str(f.ComponentInstanceAddr)},
      {"component_instance_correlator", InstanceCorrelator(f.ComponentInstanceAddr)},
      {"provider_addr", Str(f.ProviderAddr)},
      {"trigger_type", Str(f.TriggerType)},
  };
  // This tests whether a value is present, not whether it is nonzero, so index 0 is written. An
  // absent field leaves its key out of the line instead of writing null.
  if (f.ActionTriggerBlockIndex) {
    m.emplace_back("action_trigger_block_index", Int(*f.ActionTriggerBlockIndex));
  }
  if (f.ActionsListIndex) m.emplace_back("actions_list_index", Int(*f.ActionsListIndex));
  if (f.TriggerEvent) m.emplace_back("trigger_event", Str(*f.TriggerEvent));
  if (f.TriggeringResourceAddr) {
    m.emplace_back("triggering_resource_addr", Str(*f.TriggeringResourceAddr));
  }
  return m;
}

// evtFixed's index selects the entry, so the order here must match the constants in the header:
// EvtPrepareStarted is 8 and finds "prepare_begin". These lines bypass marshalJSONLine, so each
// must itself put "type" first and end with a line feed.
constexpr std::array<std::string_view, fixedEventCount> fixedEventJSON = {
    "{\"type\":\"plan_begin\",\"stream_format\":1}\n",
    "{\"type\":\"plan_desc\"}\n",
    "{\"type\":\"plan_complete\"}\n",
    "{\"type\":\"apply_begin\",\"stream_format\":1}\n",
    "{\"type\":\"apply_desc\"}\n",
    "{\"type\":\"apply_state_desc\"}\n",
    "{\"type\":\"apply_complete\"}\n",
    "{\"type\":\"providerinst_complete\"}\n",
    "{\"type\":\"prepare_begin\",\"stream_format\":1}\n",
    "{\"type\":\"config_desc\"}\n",
    "{\"type\":\"prepare_complete\"}\n",
    "{\"type\":\"sourcebundle_begin\"}\n",
    "{\"type\":\"sourcebundle_complete\"}\n",
    "{\"type\":\"progress_unrecognized\"}\n",
    "{\"type\":\"orchestrate_start\"}\n",
    "{\"type\":\"orchestrate_complete\"}\n",
};

// Lock and leftover belong to one sender object. Two senders over the same writer would not wait
// for each other and could mix their lines, so a stream should have a single shared sender.
class jsonStreamSender final : public Sender {
 public:
  explicit jsonStreamSender(std::shared_ptr<Writer> w) : w_(std::move(w)) {}

  Result<void> SendEvent(const Event& event) override {
    // Done before the lock is taken, so a slow serialization does not hold up other tasks. Lines
    // therefore go out in the order in which callers get the lock.
    auto line = event.asJSONLine();
    if (!line) {
      return Fail(Errorf("cannot serialize {} as JSON: {}", event.typeName(), line.error()));
    }
    // The empty test must come first, because back() on an empty string is undefined. Without the
    // line feed the next event would land on the same line.
    if (line->empty() || line->back() != '\n') {
      return Fail(Error(fmt::format(
          "invalid serialization of {} as JSON: does not end with a newline", event.typeName())));
    }
    std::lock_guard lock(mu_);
    // The end of a line cut short earlier goes out first; until it has, nothing else may.
    if (!pending_.empty()) {
      // The view passed to writeOut points into pending_, so pending_ may change only after the
      // call returns. With 30 bytes pending and 12 left, the first 18 are erased.
      const lineWrite rest = writeOut(pending_);
      pending_.erase(0, pending_.size() - rest.left);
      // The refused event is not queued; a caller that wants it in the stream has to send it
      // again.
      if (!pending_.empty()) return Fail("earlier write was incomplete; JSON stream is corrupted");
    }
    const lineWrite out = writeOut(*line);
    // Only a line that went out in part is kept. If 10 of 40 bytes were taken, left is 30 and the
    // text from offset 10 is stored. If none were taken, the stream still ends at a line boundary
    // and the event is simply dropped.
    if (out.left != 0 && out.left != line->size()) pending_ = line->substr(line->size() - out.left);
    // An error does not prove that the line is lost: a stored tail is completed by a later send,
    // and sending the same event again would then write it twice.
    if (out.err) return Fail(Errorf("writing JSON object: {}", *out.err));
    return {};
  }

 private:
  // The two fields are independent: err can be set with left at 0, when the last write took all
  // the bytes and still reported a failure.
  struct lineWrite {
    size_t left = 0;  // bytes not taken
    std::optional<Error> err;
  };

  // Writes `bytes`, going on with the rest after a write that took part of them and failed, as
  // long as each write takes some: a line cut short is completed where the writer allows.
  lineWrite writeOut(std::string_view bytes) {
    // Ends because each further turn has fewer bytes to write. With a 40-byte line and failed
    // writes that take 1, 2 and 3 bytes, the fourth call offers 34; if it succeeds, the earlier
    // errors are dropped.
    while (true) {
      Writer::Written res = w_->Write(bytes);
      // A success counts as all bytes taken; the reported count is not looked at.
      if (!res.err) return {};
      // Capped because remove_prefix with more than the view holds is undefined.
      const size_t n = std::min(res.n, bytes.size());
      bytes.remove_prefix(n);
      // Stopping when nothing was taken keeps a writer that fails for good from being called
      // forever.
      if (n == 0 || bytes.empty()) return {bytes.size(), std::move(res.err)};
    }
  }

  std::shared_ptr<Writer> w_;
  // The end of a line that a failed write cut short, written before the next line; guarded by
  // mu_.
  std::string pending_;
  std::mutex mu_;
};

// Never asks the event for its line, so even an event that cannot be serialized is accepted.
class discardSender final : public Sender {
 public:
  Result<void> SendEvent(const Event&) override { return {}; }
};

}  // namespace

std::shared_ptr<Sender> NewJSONStreamSender(std::shared_ptr<Writer> w) {
  return std::make_shared<jsonStreamSender>(std::move(w));
}

std::shared_ptr<Sender> NewDiscardSender() { return std::make_shared<discardSender>(); }

Result<std::string> evtFixed::asJSONLine() const {
  // at() throws std::out_of_range for an index outside the table; a negative index becomes a huge
  // size_t and throws as well.
  return std::string(fixedEventJSON.at(static_cast<size_t>(index_)));
}

Result<std::string> marshalJSONLine(std::vector<JSONMember> members) {
  auto type = std::find_if(members.begin(), members.end(),
                           [](const JSONMember& m) { return m.first == "type"; });
  // A missing "type" ends the process and is not returned as an error, so callers must always
  // supply it.
  if (type == members.end()) {
    std::fputs("eventstream: event members without \"type\"\n", stderr);
    std::abort();
  }
  // The swap may move another member out of place, which the sort of the rest repairs: b, a, type,
  // B becomes type, a, b, B and then type, B, a, b. Sorting everything would put "type" behind
  // keys such as "status".
  std::iter_swap(members.begin(), type);
  std::sort(members.begin() + 1, members.end(), KeyLess);
  return JoinObject(members) + "\n";
}

// The instances form an array of objects in the order of InstanceAddrs, each with a correlator of
// its own; no instances give [].
Result<std::string> EvtComponentExpanded::asJSONLine() const {
  std::string instances = "[";
  for (size_t i = 0; i < InstanceAddrs.size(); ++i) {
    if (i > 0) instances.push_back(',');
    instances += Object({{"component_instance_addr", Str(InstanceAddrs[i])},
                         {"instance_correlator", InstanceCorrelator(InstanceAddrs[i])}});
  }
  instances.push_back(']');
  return marshalJSONLine({
      {"type", Str("component_expanded")},
      {"component_addr", Str(ComponentAddr)},
      {"component_correlator", Str(calculateCorrelator("component", ComponentAddr))},
      {"instances", std::move(instances)},
  });
}

// The component's correlator is under "correlator" here but under "component_correlator" in
// component_expanded. The value is calculated the same way, so the two events can be matched by
// it.
Result<std::string> EvtComponentInstanceStatus::asJSONLine() const {
  return marshalJSONLine({
      {"type", Str("component_instance_status")},
      {"component_addr", Str(ComponentAddr)},
      {"component_instance_addr", Str(ComponentInstanceAddr)},
      {"correlator", Str(calculateCorrelator("component", ComponentAddr))},
      {"instance_correlator", InstanceCorrelator(ComponentInstanceAddr)},
      {"status", Str(Status)},
  });
}

// All nine counts are written even when zero, inside a nested object that Object sorts by itself.
Result<std::string> EvtComponentInstanceChanges::asJSONLine() const {
  return marshalJSONLine({
      {"type", Str("component_instance_changes")},
      {"changes", Object({{"action_invocation", Int(ActionInvocation)},
                          {"add", Int(Add)},
                          {"change", Int(Change)},
                          {"defer", Int(Defer)},
                          {"forget", Int(Forget)},
                          {"import", Int(Import)},
                          {"move", Int(Move)},
                          {"remove", Int(Remove)},
                          {"total", Int(Total)}})},
      {"component_instance_addr", Str(ComponentInstanceAddr)},
      {"instance_correlator", InstanceCorrelator(ComponentInstanceAddr)},
  });
}

// The instance's correlator has the key "component_instance_correlator" in resource and action
// events, but "instance_correlator" in component events.
Result<std::string> EvtResourceInstanceStatus::asJSONLine() const {
  return marshalJSONLine({
      {"type", Str("resource_instance_status")},
      {"component_instance_addr", Str(ComponentInstanceAddr)},
      {"component_instance_correlator", InstanceCorrelator(ComponentInstanceAddr)},
      {"provider_addr", Str(ProviderAddr)},
      {"resource_instance_addr", Str(ResourceInstanceAddr)},
      {"status", Str(Status)},
  });
}

// Kept apart from asJSONLine so that EvtResourceInstanceDeferred can nest the same members in its
// own line.
std::vector<JSONMember> EvtResourceInstancePlanned::members() const {
  std::vector<JSONMember> m = {
      {"type", Str("resource_instance_planned")},
      {"actions", StrList(Actions)},
      {"component_instance_addr", Str(ComponentInstanceAddr)},
      {"component_instance_correlator", InstanceCorrelator(ComponentInstanceAddr)},
      {"provider_addr", Str(ProviderAddr)},
      {"resource_instance_addr", Str(ResourceInstanceAddr)},
  };
  // An unknown id wins over ImportId. A flag that is absent or false falls through to ImportId,
  // and with neither there is no "importing" key. The null, true and false are bare JSON words, so
  // they do not go through Str.
  if (ImportIdUnknown && *ImportIdUnknown) {
    m.emplace_back("importing", Object({{"id", "null"}, {"unknown", "true"}}));
  } else if (ImportId) {
    m.emplace_back("importing", Object({{"id", Str(*ImportId)}, {"unknown", "false"}}));
  }
  // Either previous address is enough to write the object; the one that is absent is written as an
  // empty string.
  if (PreviousComponentInstanceAddr || PreviousResourceInstanceAddr) {
    const std::string prev_component = PreviousComponentInstanceAddr.value_or("");
    m.emplace_back(
        "previous_addr",
        Object({{"component_instance_addr", Str(prev_component)},
                {"component_instance_correlator", InstanceCorrelator(prev_component)},
                {"resource_instance_addr", Str(PreviousResourceInstanceAddr.value_or(""))}}));
  }
  return m;
}

Result<std::string> EvtResourceInstancePlanned::asJSONLine() const {
  return marshalJSONLine(members());
}

Result<std::string> EvtResourceInstanceDeferred::asJSONLine() const {
  std::vector<JSONMember> change = Change.members();
  // The nested change must not carry the planned event's own "type"; only the outer line names a
  // type. The members are a copy, so Change is untouched.
  std::erase_if(change, [](const JSONMember& m) { return m.first == "type"; });
  return marshalJSONLine({
      {"type", Str("resource_instance_deferred")},
      {"change", Object(std::move(change))},
      {"deferred", Object({{"reason", Str(Reason)}})},
  });
}

Result<std::string> EvtActionInvocationPlanned::asJSONLine() const {
  std::vector<JSONMember> m = ActionMembers(*this);
  m.emplace_back("type", Str("action_invocation_planned"));
  m.emplace_back("action_type", Str(ActionType));
  return marshalJSONLine(std::move(m));
}

Result<std::string> EvtActionInvocationStatus::asJSONLine() const {
  std::vector<JSONMember> m = ActionMembers(*this);
  m.emplace_back("type", Str("action_invocation_status"));
  m.emplace_back("status", Str(Status));
  return marshalJSONLine(std::move(m));
}

// The type is "action_progress", without the "action_invocation_" prefix of the other two action
// events.
Result<std::string> EvtActionInvocationProgress::asJSONLine() const {
  std::vector<JSONMember> m = ActionMembers(*this);
  m.emplace_back("type", Str("action_progress"));
  m.emplace_back("message", Str(Message));
  return marshalJSONLine(std::move(m));
}

Result<std::string> EvtProviderInstStarted::asJSONLine() const {
  return marshalJSONLine(
      {{"type", Str("providerinst_begin")}, {"providers", OptStrList(ProviderAddrs)}});
}

Result<std::string> EvtProviderInstQueryStarted::asJSONLine() const {
  return marshalJSONLine({{"type", Str("providerinst_query_begin")},
                          {"provider", Str(ProviderAddr)},
                          {"versions", Str(Versions)}});
}

Result<std::string> EvtProviderInstQueryComplete::asJSONLine() const {
  return marshalJSONLine({{"type", Str("providerinst_query_complete")},
                          {"provider", Str(ProviderAddr)},
                          {"version", Str(SelectedVersion)}});
}

Result<std::string> EvtProviderInstFetchStarted::asJSONLine() const {
  return marshalJSONLine({{"type", Str("providerinst_fetch_begin")},
                          {"provider", Str(ProviderAddr)},
                          {"version", Str(Version)}});
}

Result<std::string> EvtProviderInstFetchComplete::asJSONLine() const {
  return marshalJSONLine({{"type", Str("providerinst_fetch_complete")},
                          {"auth", Str(AuthType)},
                          {"provider", Str(ProviderAddr)},
                          {"signing_key", Str(KeyIDForDisplay)},
                          {"version", Str(Version)}});
}

Result<std::string> EvtProviderInstWarnings::asJSONLine() const {
  return marshalJSONLine({{"type", Str("providerinst_warnings")},
                          {"provider", Str(ProviderAddr)},
                          {"warnings", OptStrList(Warnings)}});
}

Result<std::string> EvtSourceBundleDownloadStarted::asJSONLine() const {
  return marshalJSONLine({{"type", Str("sourcebundle_download_begin")}, {"pkg", Str(PackageAddr)}});
}

Result<std::string> EvtSourceBundleDownloadComplete::asJSONLine() const {
  // Succeeded becomes a bare JSON true or false; through Str it would turn into a string.
  return marshalJSONLine({{"type", Str("sourcebundle_download_complete")},
                          {"pkg", Str(PackageAddr)},
                          {"success", Succeeded ? "true" : "false"}});
}

Result<std::string> EvtSourceBundleRegistryStarted::asJSONLine() const {
  return marshalJSONLine({{"type", Str("sourcebundle_registry_begin")},
                          {"pkg", Str(PackageAddr)},
                          {"version", Str(Version)}});
}

// An absent SourceAddr keeps its key with the value null, unlike the optional action fields, whose
// keys are left out.
Result<std::string> EvtSourceBundleRegistryComplete::asJSONLine() const {
  return marshalJSONLine({{"type", Str("sourcebundle_registry_complete")},
                          {"pkg", Str(PackageAddr)},
                          {"source", OptStr(SourceAddr)},
                          {"version", Str(Version)}});
}

}  // namespace zvk::stacks::eventstream

/*
 * Turns orchestration events into JSON lines and adapts a byte writer so that the stream sender
 * can send them. Each event builds its object in a string, checks the writer's state once at the
 * end and only then adds the line feed, so a failed encoding gives an error and no partial line.
 */
#include "core/components/stacks/events.h"

#include "core/components/stacks/orchestrate/orchestrate.h"
#include "lib/dynval/json.h"
#include "lib/json/writer.h"

namespace zvk::stacks {

namespace {

// Adapts a byte writer to the stream sender's writer. The byte writer cannot say how much of a
// failed write went out, so a failure is reported as nothing written; a success that took fewer
// bytes than the line is a partial write.
class byteWriter final : public eventstream::Writer {
 public:
  explicit byteWriter(std::shared_ptr<retryhttp::Writer> w) : w_(std::move(w)) {}

  Written Write(std::string_view bytes) override {
    auto n = w_->Write(bytes);
    if (!n) return {0, n.error()};
    // For example, 4 bytes taken of 10 gives a count of 4 together with an error.
    if (*n < bytes.size()) return {*n, Error("short write")};
    return {bytes.size(), std::nullopt};
  }

 private:
  std::shared_ptr<retryhttp::Writer> w_;
};

}  // namespace

std::shared_ptr<Sender> NewJSONStreamSender(std::shared_ptr<retryhttp::Writer> w) {
  return eventstream::NewJSONStreamSender(std::make_shared<byteWriter>(std::move(w)));
}

// The event owns a copy of the context, so the caller's value need not outlive it.
EvtOrchestrateContext::EvtOrchestrateContext(std::string operation, const dynval::Value& context)
    : operation_(std::move(operation)), context_(std::make_unique<dynval::Value>(context)) {}
// Defined where dynval::Value is a complete type, which unique_ptr needs to delete it.
EvtOrchestrateContext::~EvtOrchestrateContext() = default;

Result<std::string> EvtOrchestrateContext::asJSONLine() const {
  std::string out;
  json::Writer w(out);
  w.BeginObject().Key("type").String("orchestrate_context").Key("context");
  // A context that cannot be converted does not fail the event: the line still goes out, with null
  // in its place and the error dropped.
  auto ctx = dynval::MarshalJSON(*context_, context_->Type());
  if (ctx) {
    w.Raw(*ctx);
  } else {
    w.Null();
  }
  w.Key("operation").String(operation_).EndObject();
  if (auto st = w.status(); !st) return Fail(st.error());
  out.push_back('\n');
  return out;
}

Result<std::string> EvtOrchestrateResult::asJSONLine() const {
  std::string out;
  json::Writer w(out);
  w.BeginObject().Key("type").String("orchestrate_result");
  w.Key("operation").String(operation_);
  w.Key("rule_type").String(result_->Type);
  w.Key("rules").BeginArray();
  for (const orchestrate::RuleResult& r : result_->Results) {
    w.BeginObject();
    if (!r.Description.empty()) w.Key("description").String(r.Description);
    w.Key("name").String(r.Name);
    w.Key("reasons");
    // A rule without reasons gets null, not an empty array, whereas `rules` is an array even when
    // there are no results.
    if (r.Reasons.empty()) {
      w.Null();
    } else {
      w.BeginArray();
      for (const std::string& reason : r.Reasons) w.String(reason);
      w.EndArray();
    }
    w.Key("status").String(orchestrate::String(r.Status));
    w.EndObject();
  }
  w.EndArray();
  w.Key("status").String(orchestrate::String(result_->Status())).EndObject();
  if (auto st = w.status(); !st) return Fail(st.error());
  out.push_back('\n');
  return out;
}

}  // namespace zvk::stacks

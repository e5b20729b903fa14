#include "core/components/stacks/events.h"

#include <array>

#include "core/components/stacks/orchestrate/orchestrate.h"
#include "lib/dynval/json.h"
#include "lib/json/writer.h"

namespace zvk::stacks {

namespace {

constexpr std::array<std::string_view, 16> kFixedEventJSON = {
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

class jsonStreamSender final : public Sender {
 public:
  explicit jsonStreamSender(std::shared_ptr<retryhttp::Writer> w) : w_(std::move(w)) {}

  Result<void> SendEvent(const Event& event) override {
    auto line = event.asJSONLine();
    if (!line) {
      return Fail(Errorf("cannot serialize {} as JSON: {}", event.typeName(), line.error()));
    }
    if (line->empty() || line->back() != '\n') {
      return Fail(Error(fmt::format(
          "invalid serialization of {} as JSON: does not end with a newline", event.typeName())));
    }
    // One write per line under the lock, so lines of concurrent senders never interleave. The
    // writer takes a whole line or fails without a partial count.
    std::lock_guard lock(mu_);
    auto n = w_->Write(*line);
    if (n) return {};
    return Fail(Errorf("writing JSON object: {}", n.error()));
  }

 private:
  std::shared_ptr<retryhttp::Writer> w_;
  std::mutex mu_;
};

class discardSender final : public Sender {
 public:
  Result<void> SendEvent(const Event&) override { return {}; }
};

}  // namespace

std::shared_ptr<Sender> NewJSONStreamSender(std::shared_ptr<retryhttp::Writer> w) {
  return std::make_shared<jsonStreamSender>(std::move(w));
}

std::shared_ptr<Sender> NewDiscardSender() { return std::make_shared<discardSender>(); }

Result<std::string> evtFixed::asJSONLine() const {
  return std::string(kFixedEventJSON.at(static_cast<size_t>(index_)));
}

EvtOrchestrateContext::EvtOrchestrateContext(std::string operation, const dynval::Value& context)
    : operation_(std::move(operation)), context_(std::make_unique<dynval::Value>(context)) {}
EvtOrchestrateContext::~EvtOrchestrateContext() = default;

Result<std::string> EvtOrchestrateContext::asJSONLine() const {
  std::string out;
  json::Writer w(out);
  w.BeginObject().Key("type").String("orchestrate_context").Key("context");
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

// The user-interface event stream of a stack job: one JSON object per line, written into the
// job's output stream. Parts of a job build events and hand them to a Sender; they never write to
// the stream themselves. The stream itself and the shared events live in eventstream; this adds
// the orchestration events and a sender over the job's byte writer.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "core/components/stacks/eventstream/eventstream.h"
#include "lib/base/error.h"
#include "lib/retryhttp/io.h"

namespace zvk::orchestrate {
struct RuleSetResult;
}  // namespace zvk::orchestrate
namespace zvk::dynval {
class Value;
}  // namespace zvk::dynval

namespace zvk::stacks {

using Event = eventstream::Event;
using Sender = eventstream::Sender;
using eventstream::NewDiscardSender;

using eventstream::EvtApplyComplete;
using eventstream::EvtApplyDescriptionUpdated;
using eventstream::EvtApplyStarted;
using eventstream::EvtApplyStateDescriptionUpdated;
using eventstream::EvtConfigDescriptionUpdated;
using eventstream::evtFixed;
using eventstream::EvtOrchestrateComplete;
using eventstream::EvtOrchestrateStarted;
using eventstream::EvtPlanComplete;
using eventstream::EvtPlanDescriptionUpdated;
using eventstream::EvtPlanStarted;
using eventstream::EvtPrepareComplete;
using eventstream::EvtPrepareStarted;
using eventstream::EvtProgressUnrecognized;
using eventstream::EvtProviderInstComplete;
using eventstream::EvtSourceBundleComplete;
using eventstream::EvtSourceBundleStarted;

// Writes each event's line to `w` in one write through eventstream's stream sender. `w` takes a
// whole line or fails; a failure counts as nothing written, while a success that took only part
// of a line is followed by a write of the rest.
std::shared_ptr<Sender> NewJSONStreamSender(std::shared_ptr<retryhttp::Writer> w);

// {"type":"orchestrate_context","context":<the context value, or null>,"operation":..}
class EvtOrchestrateContext final : public Event {
 public:
  EvtOrchestrateContext(std::string operation, const dynval::Value& context);
  ~EvtOrchestrateContext() override;
  Result<std::string> asJSONLine() const override;
  std::string_view typeName() const override { return "stacks.EvtOrchestrateContext"; }

 private:
  std::string operation_;
  std::unique_ptr<dynval::Value> context_;
};

// {"type":"orchestrate_result","operation":..,"rule_type":..,"rules":[..],"status":..}
class EvtOrchestrateResult final : public Event {
 public:
  EvtOrchestrateResult(std::string operation, const orchestrate::RuleSetResult& result)
      : operation_(std::move(operation)), result_(&result) {}
  Result<std::string> asJSONLine() const override;
  std::string_view typeName() const override { return "stacks.EvtOrchestrateResult"; }

 private:
  std::string operation_;
  const orchestrate::RuleSetResult* result_;
};

}  // namespace zvk::stacks

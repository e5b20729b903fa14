// The user-interface event stream of a stack job: one JSON object per line, written into the
// job's output stream. Parts of a job build events and hand them to a Sender; they never write to
// the stream themselves.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "lib/base/error.h"
#include "lib/retryhttp/io.h"

namespace zvk::orchestrate {
struct RuleSetResult;
}  // namespace zvk::orchestrate
namespace zvk::dynval {
class Value;
}  // namespace zvk::dynval

namespace zvk::stacks {

class Event {
 public:
  virtual ~Event() = default;
  // The event as one complete line, ending with a line feed.
  [[nodiscard]] virtual Result<std::string> asJSONLine() const = 0;
  // The record's type name, for messages.
  virtual std::string_view typeName() const = 0;
};

class Sender {
 public:
  virtual ~Sender() = default;
  [[nodiscard]] virtual Result<void> SendEvent(const Event& event) = 0;
};

// Writes each event's line to `w` in one write.
std::shared_ptr<Sender> NewJSONStreamSender(std::shared_ptr<retryhttp::Writer> w);
// Drops every event.
std::shared_ptr<Sender> NewDiscardSender();

// One of the precomputed fixed lines.
class evtFixed final : public Event {
 public:
  explicit evtFixed(int index) : index_(index) {}
  Result<std::string> asJSONLine() const override;
  std::string_view typeName() const override { return "stacks.evtFixed"; }

 private:
  int index_;
};

inline const evtFixed EvtPlanStarted{0};
inline const evtFixed EvtPlanDescriptionUpdated{1};
inline const evtFixed EvtPlanComplete{2};
inline const evtFixed EvtApplyStarted{3};
inline const evtFixed EvtApplyDescriptionUpdated{4};
inline const evtFixed EvtApplyStateDescriptionUpdated{5};
inline const evtFixed EvtApplyComplete{6};
inline const evtFixed EvtProviderInstComplete{7};
inline const evtFixed EvtPrepareStarted{8};
inline const evtFixed EvtConfigDescriptionUpdated{9};
inline const evtFixed EvtPrepareComplete{10};
inline const evtFixed EvtSourceBundleStarted{11};
inline const evtFixed EvtSourceBundleComplete{12};
inline const evtFixed EvtProgressUnrecognized{13};
inline const evtFixed EvtOrchestrateStarted{14};
inline const evtFixed EvtOrchestrateComplete{15};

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

// The structured events of a stack job's user-interface stream: one record per kind of progress
// that the service's user interface shows. Each serializes as one JSON line, "type" first and
// the other keys in byte order, and is sent through the job's Sender.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "lib/base/error.h"

namespace zvk::stacks::eventstream {

// One event of the stream.
class Event {
 public:
  virtual ~Event() = default;
  // The event as one complete line, ending with a line feed.
  [[nodiscard]] virtual Result<std::string> asJSONLine() const = 0;
  // The record's type name, for messages.
  virtual std::string_view typeName() const = 0;
};

// Where a job's events go; safe to call from several tasks at once.
class Sender {
 public:
  virtual ~Sender() = default;
  [[nodiscard]] virtual Result<void> SendEvent(const Event& event) = 0;
};

// Takes the bytes of one line in one call. A failed write tells how many bytes went out before
// it failed, so that the sender knows whether the stream now holds a partial line.
class Writer {
 public:
  struct Written {
    size_t n = 0;
    std::optional<Error> err;
  };
  virtual ~Writer() = default;
  virtual Written Write(std::string_view bytes) = 0;
};

// Writes each event's line to `w` in one write, under a lock so that lines of concurrent
// senders never interleave. A write that fails after part of a line went out is followed by
// writes of the rest while each takes some of it; what is still left is written before the next
// line, and until it has gone out every later event is refused ("earlier write was incomplete")
// and nothing of it is written.
std::shared_ptr<Sender> NewJSONStreamSender(std::shared_ptr<Writer> w);
// Drops every event.
std::shared_ptr<Sender> NewDiscardSender();

// One of the sixteen precomputed lines.
class evtFixed final : public Event {
 public:
  explicit constexpr evtFixed(int index) : index_(index) {}
  Result<std::string> asJSONLine() const override;
  std::string_view typeName() const override { return "eventstream.evtFixed"; }

 private:
  int index_;
};

inline constexpr int fixedEventCount = 16;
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

// A top-level member: its key and its value as JSON text.
using JSONMember = std::pair<std::string, std::string>;

// One line from the members: "type" first, then the other keys in ascending byte order, no
// white space, a line feed at the end. `members` must hold "type" (a programming error
// otherwise).
[[nodiscard]] Result<std::string> marshalJSONLine(std::vector<JSONMember> members);

class EvtComponentExpanded final : public Event {
 public:
  std::string ComponentAddr;
  std::vector<std::string> InstanceAddrs;
  Result<std::string> asJSONLine() const override;
  std::string_view typeName() const override { return "eventstream.EvtComponentExpanded"; }
};

class EvtComponentInstanceStatus final : public Event {
 public:
  std::string ComponentAddr;
  std::string ComponentInstanceAddr;
  std::string Status;
  Result<std::string> asJSONLine() const override;
  std::string_view typeName() const override { return "eventstream.EvtComponentInstanceStatus"; }
};

class EvtComponentInstanceChanges final : public Event {
 public:
  std::string ComponentInstanceAddr;
  int64_t Total = 0, Add = 0, Change = 0, Import = 0, Remove = 0, Defer = 0, Move = 0, Forget = 0,
          ActionInvocation = 0;
  Result<std::string> asJSONLine() const override;
  std::string_view typeName() const override { return "eventstream.EvtComponentInstanceChanges"; }
};

class EvtResourceInstanceStatus final : public Event {
 public:
  std::string ComponentInstanceAddr;
  std::string ResourceInstanceAddr;
  std::string ProviderAddr;
  std::string Status;
  Result<std::string> asJSONLine() const override;
  std::string_view typeName() const override { return "eventstream.EvtResourceInstanceStatus"; }
};

class EvtResourceInstancePlanned final : public Event {
 public:
  std::string ComponentInstanceAddr;
  std::string ResourceInstanceAddr;
  std::string ProviderAddr;
  std::vector<std::string> Actions;
  std::optional<std::string> PreviousComponentInstanceAddr;
  std::optional<std::string> PreviousResourceInstanceAddr;
  std::optional<std::string> ImportId;
  std::optional<bool> ImportIdUnknown;
  Result<std::string> asJSONLine() const override;
  std::string_view typeName() const override { return "eventstream.EvtResourceInstancePlanned"; }
  // The members of the line, "type" included.
  std::vector<JSONMember> members() const;
};

class EvtResourceInstanceDeferred final : public Event {
 public:
  EvtResourceInstancePlanned Change;
  std::string Reason;
  Result<std::string> asJSONLine() const override;
  std::string_view typeName() const override { return "eventstream.EvtResourceInstanceDeferred"; }
};

// The fields shared by the three action invocation events.
struct ActionInvocationFields {
  std::string ComponentInstanceAddr;
  std::string ActionInvocationInstanceAddr;
  std::string ProviderAddr;
  std::string TriggerType;
  std::optional<std::string> TriggerEvent;
  std::optional<std::string> TriggeringResourceAddr;
  std::optional<int64_t> ActionTriggerBlockIndex;
  std::optional<int64_t> ActionsListIndex;
};

class EvtActionInvocationPlanned final : public Event, public ActionInvocationFields {
 public:
  std::string ActionType;
  Result<std::string> asJSONLine() const override;
  std::string_view typeName() const override { return "eventstream.EvtActionInvocationPlanned"; }
};

class EvtActionInvocationStatus final : public Event, public ActionInvocationFields {
 public:
  std::string Status;
  Result<std::string> asJSONLine() const override;
  std::string_view typeName() const override { return "eventstream.EvtActionInvocationStatus"; }
};

class EvtActionInvocationProgress final : public Event, public ActionInvocationFields {
 public:
  std::string Message;
  Result<std::string> asJSONLine() const override;
  std::string_view typeName() const override { return "eventstream.EvtActionInvocationProgress"; }
};

class EvtProviderInstStarted final : public Event {
 public:
  std::optional<std::vector<std::string>> ProviderAddrs;  // none is written as null
  Result<std::string> asJSONLine() const override;
  std::string_view typeName() const override { return "eventstream.EvtProviderInstStarted"; }
};

class EvtProviderInstQueryStarted final : public Event {
 public:
  std::string ProviderAddr;
  std::string Versions;
  Result<std::string> asJSONLine() const override;
  std::string_view typeName() const override { return "eventstream.EvtProviderInstQueryStarted"; }
};

class EvtProviderInstQueryComplete final : public Event {
 public:
  std::string ProviderAddr;
  std::string SelectedVersion;
  Result<std::string> asJSONLine() const override;
  std::string_view typeName() const override { return "eventstream.EvtProviderInstQueryComplete"; }
};

class EvtProviderInstFetchStarted final : public Event {
 public:
  std::string ProviderAddr;
  std::string Version;
  Result<std::string> asJSONLine() const override;
  std::string_view typeName() const override { return "eventstream.EvtProviderInstFetchStarted"; }
};

class EvtProviderInstFetchComplete final : public Event {
 public:
  std::string ProviderAddr;
  std::string Version;
  std::string AuthType;
  std::string KeyIDForDisplay;
  Result<std::string> asJSONLine() const override;
  std::string_view typeName() const override { return "eventstream.EvtProviderInstFetchComplete"; }
};

class EvtProviderInstWarnings final : public Event {
 public:
  std::string ProviderAddr;
  std::optional<std::vector<std::string>> Warnings;  // none is written as null
  Result<std::string> asJSONLine() const override;
  std::string_view typeName() const override { return "eventstream.EvtProviderInstWarnings"; }
};

class EvtSourceBundleDownloadStarted final : public Event {
 public:
  std::string PackageAddr;
  Result<std::string> asJSONLine() const override;
  std::string_view typeName() const override {
    return "eventstream.EvtSourceBundleDownloadStarted";
  }
};

class EvtSourceBundleDownloadComplete final : public Event {
 public:
  std::string PackageAddr;
  bool Succeeded = false;
  Result<std::string> asJSONLine() const override;
  std::string_view typeName() const override {
    return "eventstream.EvtSourceBundleDownloadComplete";
  }
};

class EvtSourceBundleRegistryStarted final : public Event {
 public:
  std::string PackageAddr;
  std::string Version;
  Result<std::string> asJSONLine() const override;
  std::string_view typeName() const override {
    return "eventstream.EvtSourceBundleRegistryStarted";
  }
};

class EvtSourceBundleRegistryComplete final : public Event {
 public:
  std::string PackageAddr;
  std::string Version;
  std::optional<std::string> SourceAddr;
  Result<std::string> asJSONLine() const override;
  std::string_view typeName() const override {
    return "eventstream.EvtSourceBundleRegistryComplete";
  }
};

}  // namespace zvk::stacks::eventstream

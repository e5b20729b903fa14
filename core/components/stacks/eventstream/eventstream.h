// The structured events of a stack job's user-interface stream: one record per kind of progress
// that the service's user interface shows. Each serializes as one JSON line, "type" first and
// the other keys in byte order, and is sent through the job's Sender.
#pragma once

#include <cstdint>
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

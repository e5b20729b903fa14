// Records of the ACL policy, plugin runtime and raft storage members of Sys.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "lib/base/error.h"
#include "lib/cellarix/api/sys.h"

namespace zvk::cellarix::api {

// A runtime named in the path by its type's text form and its name.
struct GetPluginRuntimeInput {
  std::string Name;
  // Picks a path segment through its text form, unlike the registration body, where the type is a
  // number.
  PluginRuntimeType Type;
};

// Has no field table because it is not written as it stands: RegisterPluginRuntime copies all but
// the name into a separate body record.
struct RegisterPluginRuntimeInput {
  std::string Name;  // only in the path
  PluginRuntimeType Type;
  std::string OCIRuntime, CgroupParent;
  // Sent as "cpu_nanos" and "memory_bytes", so a limit of 64 MiB is given as 67108864. Zero is
  // left out of the body and so cannot be sent as an explicit limit.
  std::int64_t CPU = 0, Memory = 0;
  // Goes out on registration only; the details read back have no such member.
  bool Rootless = false;
};

// One runtime as the server describes it, used both for a single read and for each entry of the
// listing. Type is text here, not the number sent on registration.
struct PluginRuntimeDetails {
  std::string Type, Name, OCIRuntime, CgroupParent;
  std::int64_t CPU = 0, Memory = 0;
  static constexpr auto Fields() {
    using R = PluginRuntimeDetails;
    // Each member has two keys because the record is decoded in two ways: GetPluginRuntime goes by
    // the json key, ListPluginRuntimes by the mapstructure key. A new member needs both, or one of
    // the calls will not find it under its intended name.
    return std::make_tuple(
        Field("Type", &R::Type, R"(json:"type" mapstructure:"type")"),
        Field("Name", &R::Name, R"(json:"name" mapstructure:"name")"),
        Field("OCIRuntime", &R::OCIRuntime, R"(json:"oci_runtime" mapstructure:"oci_runtime")"),
        Field("CgroupParent", &R::CgroupParent,
              R"(json:"cgroup_parent" mapstructure:"cgroup_parent")"),
        Field("CPU", &R::CPU, R"(json:"cpu_nanos" mapstructure:"cpu_nanos")"),
        Field("Memory", &R::Memory, R"(json:"memory_bytes" mapstructure:"memory_bytes")"));
  }
};
using GetPluginRuntimeResponse = PluginRuntimeDetails;

// A filter the client applies; never sent.
struct ListPluginRuntimesInput {
  // Must not be 0, which ListPluginRuntimes refuses. To list every type, pass a null input instead
  // of an empty one.
  PluginRuntimeType Type;
};
struct ListPluginRuntimesResponse {
  // Keeps the order of the reply. Empty when the filter matches nothing.
  std::vector<PluginRuntimeDetails> Runtimes;
};

// What a node sends to join a raft cluster. Nothing is checked on the client side:
// RaftJoinWithContext writes the record as it stands.
struct RaftJoinRequest {
  std::string AutoJoin, AutoJoinScheme;
  std::uint32_t AutoJoinPort = 0;
  std::string LeaderAPIAddr, LeaderCACert, LeaderClientCert, LeaderClientKey;
  bool Retry = false, NonVoter = false;
  static constexpr auto Fields() {
    using R = RaftJoinRequest;
    // No key has omitempty, so unset members are written too: a default request still carries
    // "auto_join_port":0, "retry":false and empty strings.
    return std::make_tuple(
        Field("AutoJoin", &R::AutoJoin, R"(json:"auto_join")"),
        Field("AutoJoinScheme", &R::AutoJoinScheme, R"(json:"auto_join_scheme")"),
        Field("AutoJoinPort", &R::AutoJoinPort, R"(json:"auto_join_port")"),
        Field("LeaderAPIAddr", &R::LeaderAPIAddr, R"(json:"leader_api_addr")"),
        Field("LeaderCACert", &R::LeaderCACert, R"(json:"leader_ca_cert")"),
        Field("LeaderClientCert", &R::LeaderClientCert, R"(json:"leader_client_cert")"),
        Field("LeaderClientKey", &R::LeaderClientKey, R"(json:"leader_client_key")"),
        Field("Retry", &R::Retry, R"(json:"retry")"),
        Field("NonVoter", &R::NonVoter, R"(json:"non_voter")"));
  }
};

struct RaftJoinResponse {
  // Stays false when the reply has no "joined" member, so a successful call alone does not prove
  // that the node joined.
  bool Joined = false;
  static constexpr auto Fields() {
    return std::make_tuple(Field("Joined", &RaftJoinResponse::Joined, R"(json:"joined")"));
  }
};

// A snapshot that arrived whole but without a readable, non-empty "SHA256SUMS.sealed".
inline const zvk::Error ErrIncompleteSnapshot(
    "incomplete snapshot, unable to read SHA256SUMS.sealed file");

}  // namespace zvk::cellarix::api

namespace zvk::cellarix::api {

// The autopilot settings of raft storage. The three durations have no decoding key: they are
// read by the duration rule (seconds, "<n>d", or a duration text).
struct AutopilotConfig {
  bool CleanupDeadServers = false;
  // Held in nanoseconds, so a setting of "10s" is 10000000000 here. Assign through chrono units
  // rather than bare counts.
  std::chrono::nanoseconds LastContactThreshold{0}, DeadServerLastContactThreshold{0};
  std::uint64_t MaxTrailingLogs = 0, MinQuorum = 0;
  std::chrono::nanoseconds ServerStabilizationTime{0};
  bool DisableUpgradeMigration = false;
  // Lists four of the seven members. Code that walks this table alone misses the durations, so the
  // whole record has to go through MarshalJSON and UnmarshalJSON.
  static constexpr auto Fields() {
    using R = AutopilotConfig;
    return std::make_tuple(
        Field("CleanupDeadServers", &R::CleanupDeadServers,
              R"(mapstructure:"cleanup_dead_servers")"),
        Field("MaxTrailingLogs", &R::MaxTrailingLogs, R"(mapstructure:"max_trailing_logs")"),
        Field("MinQuorum", &R::MinQuorum, R"(mapstructure:"min_quorum")"),
        Field("DisableUpgradeMigration", &R::DisableUpgradeMigration,
              R"(mapstructure:"disable_upgrade_migration")"));
  }
  // The seven members in key order, durations as text ("10s", "1m30s").
  [[nodiscard]] Result<std::string> MarshalJSON() const;
  // An object whose members are converted where their value reads as the field's type.
  [[nodiscard]] Result<void> UnmarshalJSON(std::string_view bytes);
};

// One server as autopilot reports it, held in AutopilotState under a string key. The keys are
// mapstructure keys only, so a decoder has to be told to use them, as the runtime listing does.
struct AutopilotServer {
  // LastContact stays as the server's text, as does StableSince below; neither is turned into a
  // duration or time, unlike the thresholds in AutopilotConfig.
  std::string ID, Name, Address, NodeStatus, LastContact;
  // Unsigned 64-bit, since raft terms and log indexes start at zero and only grow.
  std::uint64_t LastTerm = 0, LastIndex = 0;
  bool Healthy = false;
  std::string StableSince, Status, Version, UpgradeVersion, RedundancyZone, NodeType;
  std::string String() const;
  static constexpr auto Fields() {
    using R = AutopilotServer;
    return std::make_tuple(
        Field("ID", &R::ID, R"(mapstructure:"id")"),
        Field("Name", &R::Name, R"(mapstructure:"name")"),
        Field("Address", &R::Address, R"(mapstructure:"address")"),
        Field("NodeStatus", &R::NodeStatus, R"(mapstructure:"node_status")"),
        Field("LastContact", &R::LastContact, R"(mapstructure:"last_contact")"),
        Field("LastTerm", &R::LastTerm, R"(mapstructure:"last_term")"),
        Field("LastIndex", &R::LastIndex, R"(mapstructure:"last_index")"),
        Field("Healthy", &R::Healthy, R"(mapstructure:"healthy")"),
        Field("StableSince", &R::StableSince, R"(mapstructure:"stable_since")"),
        Field("Status", &R::Status, R"(mapstructure:"status")"),
        Field("Version", &R::Version, R"(mapstructure:"version")"),
        Field("UpgradeVersion", &R::UpgradeVersion, R"(mapstructure:"upgrade_version")"),
        Field("RedundancyZone", &R::RedundancyZone, R"(mapstructure:"redundancy_zone")"),
        Field("NodeType", &R::NodeType, R"(mapstructure:"node_type")"));
  }
};

// The state of one redundancy zone. It holds its servers as plain strings, not as AutopilotServer
// records, so their details have to be looked up in the state's own Servers map.
struct AutopilotZone {
  std::vector<std::string> Servers, Voters;
  std::int64_t FailureTolerance = 0;
  std::string String() const;
  static constexpr auto Fields() {
    using R = AutopilotZone;
    return std::make_tuple(
        Field("Servers", &R::Servers, R"(mapstructure:"servers")"),
        Field("Voters", &R::Voters, R"(mapstructure:"voters")"),
        Field("FailureTolerance", &R::FailureTolerance, R"(mapstructure:"failure_tolerance")"));
  }
};

// Splits the servers of one zone two ways, by target or other version and by voter or non-voter,
// which gives four lists. Read replicas have no list at this level; only AutopilotUpgrade has
// those.
struct AutopilotZoneUpgradeVersions {
  std::vector<std::string> TargetVersionVoters, TargetVersionNonVoters, OtherVersionVoters,
      OtherVersionNonVoters;
  std::string String() const;
  static constexpr auto Fields() {
    using R = AutopilotZoneUpgradeVersions;
    return std::make_tuple(Field("TargetVersionVoters", &R::TargetVersionVoters,
                                 R"(mapstructure:"target_version_voters")"),
                           Field("TargetVersionNonVoters", &R::TargetVersionNonVoters,
                                 R"(mapstructure:"target_version_non_voters")"),
                           Field("OtherVersionVoters", &R::OtherVersionVoters,
                                 R"(mapstructure:"other_version_voters")"),
                           Field("OtherVersionNonVoters", &R::OtherVersionNonVoters,
                                 R"(mapstructure:"other_version_non_voters")"));
  }
};

// The progress of a version upgrade. Two version groups times three roles give the six lists for
// the cluster, and RedundancyZones repeats the voter and non-voter split for each zone.
struct AutopilotUpgrade {
  std::string Status, TargetVersion;
  std::vector<std::string> TargetVersionVoters, TargetVersionNonVoters, TargetVersionReadReplicas,
      OtherVersionVoters, OtherVersionNonVoters, OtherVersionReadReplicas;
  // Same key as the RedundancyZones map of AutopilotState but with a different value type: here
  // the version split, there the zone's servers and tolerance.
  std::map<std::string, AutopilotZoneUpgradeVersions> RedundancyZones;
  std::string String() const;
  static constexpr auto Fields() {
    using R = AutopilotUpgrade;
    return std::make_tuple(
        Field("Status", &R::Status, R"(mapstructure:"status")"),
        Field("TargetVersion", &R::TargetVersion, R"(mapstructure:"target_version")"),
        Field("TargetVersionVoters", &R::TargetVersionVoters,
              R"(mapstructure:"target_version_voters")"),
        Field("TargetVersionNonVoters", &R::TargetVersionNonVoters,
              R"(mapstructure:"target_version_non_voters")"),
        Field("TargetVersionReadReplicas", &R::TargetVersionReadReplicas,
              R"(mapstructure:"target_version_read_replicas")"),
        Field("OtherVersionVoters", &R::OtherVersionVoters,
              R"(mapstructure:"other_version_voters")"),
        Field("OtherVersionNonVoters", &R::OtherVersionNonVoters,
              R"(mapstructure:"other_version_non_voters")"),
        Field("OtherVersionReadReplicas", &R::OtherVersionReadReplicas,
              R"(mapstructure:"other_version_read_replicas")"),
        Field("RedundancyZones", &R::RedundancyZones, R"(mapstructure:"redundancy_zones")"));
  }
};

// The top of the autopilot report; the server, zone and upgrade records above hang from it. Voters
// and NonVoters are lists of strings, whereas Servers and RedundancyZones are maps and so iterate
// in key order, not in the order of the reply.
struct AutopilotState {
  bool Healthy = false;
  std::int64_t FailureTolerance = 0;
  std::map<std::string, AutopilotServer> Servers;
  std::string Leader;
  std::vector<std::string> Voters, NonVoters;
  std::map<std::string, AutopilotZone> RedundancyZones;
  // Optional so that a report without upgrade data can be told from an upgrade whose members are
  // empty; test it before use.
  std::optional<AutopilotUpgrade> Upgrade;
  std::int64_t OptimisticFailureTolerance = 0;
  std::string String() const;
  static constexpr auto Fields() {
    using R = AutopilotState;
    // Upgrade is the one member whose key is not its own name in lower case with underscores: it
    // is read from "upgrade_info".
    return std::make_tuple(
        Field("Healthy", &R::Healthy, R"(mapstructure:"healthy")"),
        Field("FailureTolerance", &R::FailureTolerance, R"(mapstructure:"failure_tolerance")"),
        Field("Servers", &R::Servers, R"(mapstructure:"servers")"),
        Field("Leader", &R::Leader, R"(mapstructure:"leader")"),
        Field("Voters", &R::Voters, R"(mapstructure:"voters")"),
        Field("NonVoters", &R::NonVoters, R"(mapstructure:"non_voters")"),
        Field("RedundancyZones", &R::RedundancyZones, R"(mapstructure:"redundancy_zones")"),
        Field("Upgrade", &R::Upgrade, R"(mapstructure:"upgrade_info")"),
        Field("OptimisticFailureTolerance", &R::OptimisticFailureTolerance,
              R"(mapstructure:"optimistic_failure_tolerance")"));
  }
};

// The context key under which the autopilot reads find a DR token.
inline const ContextKey<std::string> kDRTokenKey("dr-token");

}  // namespace zvk::cellarix::api

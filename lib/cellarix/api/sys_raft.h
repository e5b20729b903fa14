// Records of the ACL policy, plugin runtime and raft storage members of Sys.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "lib/base/error.h"
#include "lib/cellarix/api/sys.h"

namespace zvk::cellarix::api {

// A runtime named in the path by its type's text form and its name.
struct GetPluginRuntimeInput {
  std::string Name;
  PluginRuntimeType Type;
};

struct RegisterPluginRuntimeInput {
  std::string Name;  // only in the path
  PluginRuntimeType Type;
  std::string OCIRuntime, CgroupParent;
  std::int64_t CPU = 0, Memory = 0;
  bool Rootless = false;
};

struct PluginRuntimeDetails {
  std::string Type, Name, OCIRuntime, CgroupParent;
  std::int64_t CPU = 0, Memory = 0;
  static constexpr auto Fields() {
    using R = PluginRuntimeDetails;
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
  PluginRuntimeType Type;
};
struct ListPluginRuntimesResponse {
  std::vector<PluginRuntimeDetails> Runtimes;
};

struct RaftJoinRequest {
  std::string AutoJoin, AutoJoinScheme;
  std::uint32_t AutoJoinPort = 0;
  std::string LeaderAPIAddr, LeaderCACert, LeaderClientCert, LeaderClientKey;
  bool Retry = false, NonVoter = false;
  static constexpr auto Fields() {
    using R = RaftJoinRequest;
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
  bool Joined = false;
  static constexpr auto Fields() {
    return std::make_tuple(Field("Joined", &RaftJoinResponse::Joined, R"(json:"joined")"));
  }
};

// A snapshot that arrived whole but without a readable, non-empty "SHA256SUMS.sealed".
inline const zvk::Error ErrIncompleteSnapshot(
    "incomplete snapshot, unable to read SHA256SUMS.sealed file");

}  // namespace zvk::cellarix::api

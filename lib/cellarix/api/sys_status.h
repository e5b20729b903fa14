// Records of the Sys members for root and operation-token generation, initialisation, and the
// server's health, leader and HA status. Every reply here is read from the whole body.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "lib/cellarix/api/kv.h"
#include "lib/cellarix/api/sys.h"

namespace zvk::cellarix::api {

// One record serves the status, init and update replies of all three token flows. A reply may
// leave members out and still decode, so a blank field can mean either empty or not sent.
struct GenerateRootStatusResponse {
  std::string Nonce;
  bool Started = false;
  // Take Complete as sent instead of comparing these two: a reply with progress 2, required 3 and
  // complete true is stored exactly so.
  std::int64_t Progress = 0, Required = 0;
  bool Complete = false;
  // EncodedToken and EncodedRootToken come from separate members of the reply, and neither is
  // copied into the other when one is missing.
  std::string EncodedToken, EncodedRootToken, PGPFingerprint, OTP;
  std::int64_t OTPLength = 0;
  // Pairs each member with its JSON name. The names are given by hand, PGPFingerprint being
  // "pgp_fingerprint", so a member added to the struct also needs an entry here to be read from
  // the reply.
  static constexpr auto Fields() {
    using R = GenerateRootStatusResponse;
    return std::make_tuple(
        Field("Nonce", &R::Nonce, R"(json:"nonce")"),
        Field("Started", &R::Started, R"(json:"started")"),
        Field("Progress", &R::Progress, R"(json:"progress")"),
        Field("Required", &R::Required, R"(json:"required")"),
        Field("Complete", &R::Complete, R"(json:"complete")"),
        Field("EncodedToken", &R::EncodedToken, R"(json:"encoded_token")"),
        Field("EncodedRootToken", &R::EncodedRootToken, R"(json:"encoded_root_token")"),
        Field("PGPFingerprint", &R::PGPFingerprint, R"(json:"pgp_fingerprint")"),
        Field("OTP", &R::OTP, R"(json:"otp")"),
        Field("OTPLength", &R::OTPLength, R"(json:"otp_length")"));
  }
};

struct HANode {
  std::string Hostname, APIAddress, ClusterAddress;
  bool ActiveNode = false;
  // Nullable because last_echo can arrive as null, which must stay distinct from a real time.
  Nullable<KVTime> LastEcho;
  // The Millis suffix stands for _ms in the JSON names; the values are plain integers, so no
  // duration type guards against mixing units.
  std::int64_t EchoDurationMillis = 0, ClockSkewMillis = 0;
  std::string Version, UpgradeVersion, RedundancyZone;
  std::int64_t ReplicationPrimaryCanaryAgeMillis = 0;
  static constexpr auto Fields() {
    using R = HANode;
    return std::make_tuple(
        Field("Hostname", &R::Hostname, R"(json:"hostname")"),
        Field("APIAddress", &R::APIAddress, R"(json:"api_address")"),
        Field("ClusterAddress", &R::ClusterAddress, R"(json:"cluster_address")"),
        Field("ActiveNode", &R::ActiveNode, R"(json:"active_node")"),
        Field("LastEcho", &R::LastEcho, R"(json:"last_echo")"),
        Field("EchoDurationMillis", &R::EchoDurationMillis, R"(json:"echo_duration_ms")"),
        Field("ClockSkewMillis", &R::ClockSkewMillis, R"(json:"clock_skew_ms")"),
        Field("Version", &R::Version, R"(json:"version")"),
        Field("UpgradeVersion", &R::UpgradeVersion, R"(json:"upgrade_version,omitempty")"),
        Field("RedundancyZone", &R::RedundancyZone, R"(json:"redundancy_zone,omitempty")"),
        Field("ReplicationPrimaryCanaryAgeMillis", &R::ReplicationPrimaryCanaryAgeMillis,
              R"(json:"replication_primary_canary_age_ms")"));
  }
};

// Nodes is read from the member "nodes" by name.
struct HAStatusResponse {
  std::vector<HANode> Nodes;
  static constexpr auto Fields() {
    // No tag is given, so the field name itself is used, and "Nodes" has to match the reply's
    // "nodes" despite the difference in case.
    return std::make_tuple(Field("Nodes", &HAStatusResponse::Nodes));
  }
};

// Filled for a sealed, standby or uninitialised server too, since HealthWithContext has those
// states answer with a success code; the flags tell them apart.
struct HealthResponse {
  bool Initialized = false, Sealed = false, Standby = false, PerformanceStandby = false;
  std::string ReplicationPerformanceMode, ReplicationDRMode;
  // A bare integer, unlike ActiveTime and LastEcho, which are parsed from time text.
  std::int64_t ServerTimeUTC = 0;
  std::string Version, ClusterName, ClusterID;
  // The full unsigned range is needed: 18446744073709551615 (2^64 - 1) must decode, and a signed
  // field would stop at 9223372036854775807.
  std::uint64_t LastWAL = 0;
  bool Enterprise = false;
  std::int64_t EchoDurationMillis = 0, ClockSkewMillis = 0, ReplicationPrimaryCanaryAgeMillis = 0;
  // Each has three states: true, false, or no value when the server did not report it. A plain
  // bool would turn a missing ha_connection_healthy into false, which reads as an unhealthy
  // connection.
  Nullable<bool> RemovedFromCluster, HAConnectionHealthy;
  std::int64_t LastRequestForwardingHeartbeatMillis = 0;
  static constexpr auto Fields() {
    using R = HealthResponse;
    return std::make_tuple(
        Field("Initialized", &R::Initialized, R"(json:"initialized")"),
        Field("Sealed", &R::Sealed, R"(json:"sealed")"),
        Field("Standby", &R::Standby, R"(json:"standby")"),
        Field("PerformanceStandby", &R::PerformanceStandby, R"(json:"performance_standby")"),
        Field("ReplicationPerformanceMode", &R::ReplicationPerformanceMode,
              R"(json:"replication_performance_mode")"),
        Field("ReplicationDRMode", &R::ReplicationDRMode, R"(json:"replication_dr_mode")"),
        Field("ServerTimeUTC", &R::ServerTimeUTC, R"(json:"server_time_utc")"),
        Field("Version", &R::Version, R"(json:"version")"),
        Field("ClusterName", &R::ClusterName, R"(json:"cluster_name,omitempty")"),
        Field("ClusterID", &R::ClusterID, R"(json:"cluster_id,omitempty")"),
        Field("LastWAL", &R::LastWAL, R"(json:"last_wal,omitempty")"),
        Field("Enterprise", &R::Enterprise, R"(json:"enterprise")"),
        Field("EchoDurationMillis", &R::EchoDurationMillis, R"(json:"echo_duration_ms")"),
        Field("ClockSkewMillis", &R::ClockSkewMillis, R"(json:"clock_skew_ms")"),
        Field("ReplicationPrimaryCanaryAgeMillis", &R::ReplicationPrimaryCanaryAgeMillis,
              R"(json:"replication_primary_canary_age_ms")"),
        Field("RemovedFromCluster", &R::RemovedFromCluster,
              R"(json:"removed_from_cluster,omitempty")"),
        Field("HAConnectionHealthy", &R::HAConnectionHealthy,
              R"(json:"ha_connection_healthy,omitempty")"),
        Field("LastRequestForwardingHeartbeatMillis", &R::LastRequestForwardingHeartbeatMillis,
              R"(json:"last_request_forwarding_heartbeat_ms,omitempty")"));
  }
};

// Initialized is read from the member "initialized" by name.
struct InitStatusResponse {
  // InitStatusWithContext unwraps the record and hands out just this flag. A value of another
  // type, such as the string "yes", fails the decode and is not converted.
  bool Initialized = false;
  static constexpr auto Fields() {
    return std::make_tuple(Field("Initialized", &InitStatusResponse::Initialized));
  }
};

// Written whole: absent key lists as null.
struct InitRequest {
  // None of the counts is tagged omitempty, so a zero is written as 0 and not left out: a request
  // with only shares 5 and threshold 3 set still sends "recovery_shares":0.
  std::int64_t SecretShares = 0, SecretThreshold = 0, StoredShares = 0;
  // A list that was set is written as an array, such as ["k"], so setting one and leaving it unset
  // give the server different input.
  Nullable<std::vector<std::string>> PGPKeys;
  std::int64_t RecoveryShares = 0, RecoveryThreshold = 0;
  Nullable<std::vector<std::string>> RecoveryPGPKeys;
  std::string RootTokenPGPKey;
  // Members are written in tuple order, and the request test compares the body byte for byte, so
  // moving an entry changes what is sent.
  static constexpr auto Fields() {
    using R = InitRequest;
    return std::make_tuple(
        Field("SecretShares", &R::SecretShares, R"(json:"secret_shares")"),
        Field("SecretThreshold", &R::SecretThreshold, R"(json:"secret_threshold")"),
        Field("StoredShares", &R::StoredShares, R"(json:"stored_shares")"),
        Field("PGPKeys", &R::PGPKeys, R"(json:"pgp_keys")"),
        Field("RecoveryShares", &R::RecoveryShares, R"(json:"recovery_shares")"),
        Field("RecoveryThreshold", &R::RecoveryThreshold, R"(json:"recovery_threshold")"),
        Field("RecoveryPGPKeys", &R::RecoveryPGPKeys, R"(json:"recovery_pgp_keys")"),
        Field("RootTokenPGPKey", &R::RootTokenPGPKey, R"(json:"root_token_pgp_key")"));
  }
};

struct InitResponse {
  // Keys and KeysB64 are read from separate lists and not computed from one another. As plain
  // vectors they cannot show the difference between a list left out and an empty one.
  std::vector<std::string> Keys, KeysB64, RecoveryKeys, RecoveryKeysB64;
  std::string RootToken;
  static constexpr auto Fields() {
    using R = InitResponse;
    return std::make_tuple(
        Field("Keys", &R::Keys, R"(json:"keys")"),
        Field("KeysB64", &R::KeysB64, R"(json:"keys_base64")"),
        Field("RecoveryKeys", &R::RecoveryKeys, R"(json:"recovery_keys")"),
        Field("RecoveryKeysB64", &R::RecoveryKeysB64, R"(json:"recovery_keys_base64")"),
        Field("RootToken", &R::RootToken, R"(json:"root_token")"));
  }
};

struct LeaderResponse {
  bool HAEnabled = false, IsSelf = false;
  // Not nullable: text that is no time, such as "yesterday", fails the whole reply, so the other
  // members are lost with it.
  KVTime ActiveTime;
  std::string LeaderAddress, LeaderClusterAddress;
  bool PerfStandby = false;
  // Zero is also the default, so a reply without raft_applied_index cannot be told from one that
  // sends 0.
  std::uint64_t PerfStandbyLastRemoteWAL = 0, LastWAL = 0, RaftCommittedIndex = 0,
                RaftAppliedIndex = 0;
  static constexpr auto Fields() {
    using R = LeaderResponse;
    return std::make_tuple(
        Field("HAEnabled", &R::HAEnabled, R"(json:"ha_enabled")"),
        Field("IsSelf", &R::IsSelf, R"(json:"is_self")"),
        Field("ActiveTime", &R::ActiveTime, R"(json:"active_time")"),
        Field("LeaderAddress", &R::LeaderAddress, R"(json:"leader_address")"),
        Field("LeaderClusterAddress", &R::LeaderClusterAddress, R"(json:"leader_cluster_address")"),
        Field("PerfStandby", &R::PerfStandby, R"(json:"performance_standby")"),
        Field("PerfStandbyLastRemoteWAL", &R::PerfStandbyLastRemoteWAL,
              R"(json:"performance_standby_last_remote_wal")"),
        Field("LastWAL", &R::LastWAL, R"(json:"last_wal")"),
        Field("RaftCommittedIndex", &R::RaftCommittedIndex,
              R"(json:"raft_committed_index,omitempty")"),
        Field("RaftAppliedIndex", &R::RaftAppliedIndex, R"(json:"raft_applied_index,omitempty")"));
  }
};

}  // namespace zvk::cellarix::api

// Records of the Sys members for rekeying, key rotation and status, sealing and unsealing,
// reports and the custom messages of the server's user interface.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "lib/cellarix/api/kv.h"
#include "lib/cellarix/api/sys.h"

namespace zvk::cellarix::api {

// Written whole; Backup goes under its field name.
struct RekeyInitRequest {
  // None of these tags carries omitempty, so a count left at zero is still sent: five shares with
  // a threshold of three go out with "stored_shares":0 beside them.
  std::int64_t SecretShares = 0, SecretThreshold = 0, StoredShares = 0;
  Nullable<std::vector<std::string>> PGPKeys;  // absent: written as null
  bool Backup = false, RequireVerification = false;
  // The order of the tuple is the order of the members in the body, and the test compares that
  // body byte for byte, so moving an entry changes what is sent. The capital in the "Backup" tag
  // has to stay as well, although the response records below spell theirs "backup".
  static constexpr auto Fields() {
    using R = RekeyInitRequest;
    return std::make_tuple(
        Field("SecretShares", &R::SecretShares, R"(json:"secret_shares")"),
        Field("SecretThreshold", &R::SecretThreshold, R"(json:"secret_threshold")"),
        Field("StoredShares", &R::StoredShares, R"(json:"stored_shares")"),
        Field("PGPKeys", &R::PGPKeys, R"(json:"pgp_keys")"),
        Field("Backup", &R::Backup, R"(json:"Backup")"),
        Field("RequireVerification", &R::RequireVerification, R"(json:"require_verification")"));
  }
};

// Progress of a rekey as the server tells it. A member the server leaves out keeps the default
// given here, so a zero or an empty text can also mean that nothing was sent.
struct RekeyStatusResponse {
  std::string Nonce;
  bool Started = false;
  std::int64_t T = 0, N = 0, Progress = 0, Required = 0;
  std::vector<std::string> PGPFingerprints;
  bool Backup = false, VerificationRequired = false;
  std::string VerificationNonce;
  // The verification nonce is written here even when it is empty, whereas RekeyUpdateResponse
  // drops it through omitempty. Keep the two tags apart when copying entries between the records.
  static constexpr auto Fields() {
    using R = RekeyStatusResponse;
    return std::make_tuple(
        Field("Nonce", &R::Nonce, R"(json:"nonce")"),
        Field("Started", &R::Started, R"(json:"started")"), Field("T", &R::T, R"(json:"t")"),
        Field("N", &R::N, R"(json:"n")"), Field("Progress", &R::Progress, R"(json:"progress")"),
        Field("Required", &R::Required, R"(json:"required")"),
        Field("PGPFingerprints", &R::PGPFingerprints, R"(json:"pgp_fingerprints")"),
        Field("Backup", &R::Backup, R"(json:"backup")"),
        Field("VerificationRequired", &R::VerificationRequired, R"(json:"verification_required")"),
        Field("VerificationNonce", &R::VerificationNonce, R"(json:"verification_nonce")"));
  }
};

// Answer to one submitted key share. Complete tells whether that share finished the operation, so
// look at it before relying on the key lists, which stay empty when the reply has none.
struct RekeyUpdateResponse {
  std::string Nonce;
  bool Complete = false;
  // Two lists for the new keys, read from separate JSON members, "keys" and "keys_base64". Nothing
  // in this record ties their lengths together, so check both before indexing one by a position in
  // the other.
  std::vector<std::string> Keys, KeysB64, PGPFingerprints;
  bool Backup = false, VerificationRequired = false;
  std::string VerificationNonce;
  static constexpr auto Fields() {
    using R = RekeyUpdateResponse;
    return std::make_tuple(
        Field("Nonce", &R::Nonce, R"(json:"nonce")"),
        Field("Complete", &R::Complete, R"(json:"complete")"),
        Field("Keys", &R::Keys, R"(json:"keys")"),
        Field("KeysB64", &R::KeysB64, R"(json:"keys_base64")"),
        Field("PGPFingerprints", &R::PGPFingerprints, R"(json:"pgp_fingerprints")"),
        Field("Backup", &R::Backup, R"(json:"backup")"),
        Field("VerificationRequired", &R::VerificationRequired, R"(json:"verification_required")"),
        Field("VerificationNonce", &R::VerificationNonce,
              R"(json:"verification_nonce,omitempty")"));
  }
};

struct RekeyVerificationStatusResponse {
  std::string Nonce;
  bool Started = false;
  std::int64_t T = 0, N = 0, Progress = 0;
  static constexpr auto Fields() {
    using R = RekeyVerificationStatusResponse;
    return std::make_tuple(Field("Nonce", &R::Nonce, R"(json:"nonce")"),
                           Field("Started", &R::Started, R"(json:"started")"),
                           Field("T", &R::T, R"(json:"t")"), Field("N", &R::N, R"(json:"n")"),
                           Field("Progress", &R::Progress, R"(json:"progress")"));
  }
};

// Carries the nonce and the completion flag but no keys, so a caller has to keep the keys from the
// earlier RekeyUpdateResponse.
struct RekeyVerificationUpdateResponse {
  std::string Nonce;
  bool Complete = false;
  static constexpr auto Fields() {
    using R = RekeyVerificationUpdateResponse;
    return std::make_tuple(Field("Nonce", &R::Nonce, R"(json:"nonce")"),
                           Field("Complete", &R::Complete, R"(json:"complete")"));
  }
};

// Comes inside the "data" member of the reply rather than at its top level. A reply without "data"
// makes RekeyRetrieveBackup fail with "data from server response is empty" instead of giving an
// empty record.
struct RekeyRetrieveResponse {
  std::string Nonce;
  // One map key can hold several texts: {"fp":["a","b"]} becomes a single entry "fp" with two
  // elements. Reading with operator[] inserts an empty list for an unknown key, so use find where
  // the record must not change.
  std::map<std::string, std::vector<std::string>> Keys, KeysB64;
  static constexpr auto Fields() {
    using R = RekeyRetrieveResponse;
    return std::make_tuple(Field("Nonce", &R::Nonce, R"(json:"nonce")"),
                           Field("Keys", &R::Keys, R"(json:"keys")"),
                           Field("KeysB64", &R::KeysB64, R"(json:"keys_base64")"));
  }
};

// Has no Fields() tuple, unlike its neighbours, because its members are checked one by one and a
// bad one is reported by name. Term and install time are required, and a reply lacking either is
// an error, while the encryption count may be absent.
struct KeyStatus {
  std::int64_t Term = 0;
  // Must arrive as RFC 3339 text with a zone: "2024-01-02T03:04:05Z" is read, but the same text
  // without the Z is refused. Fractions of a second are accepted.
  KVTime InstallTime;
  // Stays 0 when the server sends no count, so 0 does not prove that nothing was encrypted. A
  // count sent as text, such as "9", is an error.
  std::int64_t Encryptions = 0;
};

// Read from the top level of the reply, with no "data" member around it. Unsealing answers with
// this same record, so one call both submits a share and shows the resulting Sealed and Progress
// values.
struct SealStatusResponse {
  std::string Type;
  bool Initialized = false, Sealed = false;
  std::int64_t T = 0, N = 0, Progress = 0;
  std::string Nonce, Version, BuildDate;
  bool Migration = false;
  std::string ClusterName, ClusterID;
  bool RecoverySeal = false;
  std::string RecoverySealType, StorageType, QRMLinkStatus, QRMLinkResourceID;
  // Three states: null when the server said nothing, otherwise true or false. Callers that need a
  // plain flag choose the meaning of null themselves, as with value_or(false).
  Nullable<bool> RemovedFromCluster;
  std::vector<std::string> Warnings;
  // The flags and counts have no omitempty, so "sealed":false is written out and can be told from
  // a missing member. The optional texts are dropped when empty. The tag "qrm_link_resource_ID"
  // really ends in capitals, and a reply is expected to spell it so.
  static constexpr auto Fields() {
    using R = SealStatusResponse;
    return std::make_tuple(
        Field("Type", &R::Type, R"(json:"type")"),
        Field("Initialized", &R::Initialized, R"(json:"initialized")"),
        Field("Sealed", &R::Sealed, R"(json:"sealed")"), Field("T", &R::T, R"(json:"t")"),
        Field("N", &R::N, R"(json:"n")"), Field("Progress", &R::Progress, R"(json:"progress")"),
        Field("Nonce", &R::Nonce, R"(json:"nonce")"),
        Field("Version", &R::Version, R"(json:"version")"),
        Field("BuildDate", &R::BuildDate, R"(json:"build_date")"),
        Field("Migration", &R::Migration, R"(json:"migration")"),
        Field("ClusterName", &R::ClusterName, R"(json:"cluster_name,omitempty")"),
        Field("ClusterID", &R::ClusterID, R"(json:"cluster_id,omitempty")"),
        Field("RecoverySeal", &R::RecoverySeal, R"(json:"recovery_seal")"),
        Field("RecoverySealType", &R::RecoverySealType, R"(json:"recovery_seal_type,omitempty")"),
        Field("StorageType", &R::StorageType, R"(json:"storage_type,omitempty")"),
        Field("QRMLinkStatus", &R::QRMLinkStatus, R"(json:"qrm_link_status,omitempty")"),
        Field("QRMLinkResourceID", &R::QRMLinkResourceID,
              R"(json:"qrm_link_resource_ID,omitempty")"),
        Field("RemovedFromCluster", &R::RemovedFromCluster,
              R"(json:"removed_from_cluster,omitempty")"),
        Field("Warnings", &R::Warnings, R"(json:"warnings,omitempty")"));
  }
};

// Callers fill this by position, as in {"k", false, true} for a migration without a reset.
// Swapping the two flags in the declaration would still compile and would silently turn that call
// into a reset.
struct UnsealOpts {
  std::string Key;
  bool Reset = false, Migrate = false;
  // Sends all three members even when they are false. Unseal and ResetUnsealProcess send less,
  // {"key":"k"} and {"reset":true}, so this record is the form for calls that state every option.
  static constexpr auto Fields() {
    using R = UnsealOpts;
    return std::make_tuple(Field("Key", &R::Key, R"(json:"key")"),
                           Field("Reset", &R::Reset, R"(json:"reset")"),
                           Field("Migrate", &R::Migrate, R"(json:"migrate")"));
  }
};

// An aggregate, so a caller can pass {true} directly. A false value is sent as well, not left out.
struct ReportingScanRequest {
  bool Async = false;
  static constexpr auto Fields() {
    return std::make_tuple(Field("Async", &ReportingScanRequest::Async, R"(json:"async")"));
  }
};

struct ReportingScanOutput {
  // The timestamp is kept as the text the server sent; no parsing or check of its format happens
  // in this record.
  std::string Timestamp, FullDirectoryPath;
  static constexpr auto Fields() {
    using R = ReportingScanOutput;
    return std::make_tuple(
        Field("Timestamp", &R::Timestamp, R"(json:"timestamp")"),
        Field("FullDirectoryPath", &R::FullDirectoryPath, R"(json:"full_directory_path")"));
  }
};

struct UtilizationReportReplicationStatusInformation {
  bool DRPrimary = false;
  std::string DRState;
  bool PRPrimary = false;
  std::string PRState;
  static constexpr auto Fields() {
    using R = UtilizationReportReplicationStatusInformation;
    return std::make_tuple(Field("DRPrimary", &R::DRPrimary, R"(json:"dr_primary")"),
                           Field("DRState", &R::DRState, R"(json:"dr_state")"),
                           Field("PRPrimary", &R::PRPrimary, R"(json:"pr_primary")"),
                           Field("PRState", &R::PRState, R"(json:"pr_state")"));
  }
};

struct UtilizationReportPKIInformation {
  std::int64_t TotalRoles = 0, TotalIssuers = 0;
  static constexpr auto Fields() {
    using R = UtilizationReportPKIInformation;
    return std::make_tuple(Field("TotalRoles", &R::TotalRoles, R"(json:"total_roles")"),
                           Field("TotalIssuers", &R::TotalIssuers, R"(json:"total_issuers")"));
  }
};

struct UtilizationReportSecretSyncInformation {
  std::int64_t TotalSources = 0, TotalDestinations = 0;
  static constexpr auto Fields() {
    using R = UtilizationReportSecretSyncInformation;
    return std::make_tuple(
        Field("TotalSources", &R::TotalSources, R"(json:"total_sources")"),
        Field("TotalDestinations", &R::TotalDestinations, R"(json:"total_destinations")"));
  }
};

struct UtilizationReportGlobalLeaseCountQuotaInformation {
  std::string Name;
  std::int64_t Capacity = 0, Count = 0;
  static constexpr auto Fields() {
    using R = UtilizationReportGlobalLeaseCountQuotaInformation;
    return std::make_tuple(Field("Name", &R::Name, R"(json:"name")"),
                           Field("Capacity", &R::Capacity, R"(json:"capacity")"),
                           Field("Count", &R::Count, R"(json:"count")"));
  }
};

struct UtilizationReportLeaseCountQuotaInformation {
  std::int64_t TotalLeaseCountQuotas = 0;
  // Null when the reply describes no global quota. Since the enclosing record is itself nullable
  // in the report, test both levels before reading Capacity or Count.
  Nullable<UtilizationReportGlobalLeaseCountQuotaInformation> GlobalLeaseCountQuotaInformation;
  static constexpr auto Fields() {
    using R = UtilizationReportLeaseCountQuotaInformation;
    return std::make_tuple(
        Field("TotalLeaseCountQuotas", &R::TotalLeaseCountQuotas,
              R"(json:"total_lease_count_quotas")"),
        Field("GlobalLeaseCountQuotaInformation", &R::GlobalLeaseCountQuotaInformation,
              R"(json:"global_lease_count_quota")"));
  }
};

// A report in which every member may be missing. A missing number reads as 0 and a missing map as
// empty, so those cannot be told from real zeros, but the nested records are nullable and do show
// their absence.
struct UtilizationReportOutput {
  std::int64_t Namespaces = 0, KVV1Secrets = 0, KVV2Secrets = 0;
  // Counts by name, such as {"jwt":1}. Looking up an unknown name with operator[] adds it with
  // count 0.
  std::map<std::string, std::int64_t> AuthMethods, SecretEngines, LeasesByAuthMethod;
  Nullable<UtilizationReportReplicationStatusInformation> ReplicationStatus;
  Nullable<UtilizationReportPKIInformation> PKI;
  Nullable<UtilizationReportSecretSyncInformation> SecretSync;
  Nullable<UtilizationReportLeaseCountQuotaInformation> LeaseCountQuotas;
  // With omitempty throughout, writing a default report gives no members, and a count of 0 read
  // from a server is lost when the record is written again.
  static constexpr auto Fields() {
    using R = UtilizationReportOutput;
    return std::make_tuple(
        Field("Namespaces", &R::Namespaces, R"(json:"namespaces,omitempty")"),
        Field("KVV1Secrets", &R::KVV1Secrets, R"(json:"kvv1_secrets,omitempty")"),
        Field("KVV2Secrets", &R::KVV2Secrets, R"(json:"kvv2_secrets,omitempty")"),
        Field("AuthMethods", &R::AuthMethods, R"(json:"auth_methods,omitempty")"),
        Field("SecretEngines", &R::SecretEngines, R"(json:"secret_engines,omitempty")"),
        Field("LeasesByAuthMethod", &R::LeasesByAuthMethod,
              R"(json:"leases_by_auth_method,omitempty")"),
        Field("ReplicationStatus", &R::ReplicationStatus, R"(json:"replication_status,omitempty")"),
        Field("PKI", &R::PKI, R"(json:"pki,omitempty")"),
        Field("SecretSync", &R::SecretSync, R"(json:"secret_sync,omitempty")"),
        Field("LeaseCountQuotas", &R::LeaseCountQuotas, R"(json:"lease_count_quotas,omitempty")"));
  }
};

// Filters of a custom-message listing; each set one becomes a query parameter.
struct UICustomMessageListRequest {
  // Optional rather than plain bool, because false is a filter of its own: WithActive(false) sends
  // active=false, while an unset filter sends nothing.
  std::optional<bool> Authenticated;
  std::optional<std::string> Type;
  std::optional<bool> Active;
  // Returns the object itself so that setters can be chained. On a temporary that reference lasts
  // until the end of the full expression, so pass the chain straight to the call or copy it, but
  // do not bind it to a reference.
  UICustomMessageListRequest& WithAuthenticated(bool v) {
    Authenticated = v;
    return *this;
  }
  UICustomMessageListRequest& WithType(std::string v) {
    Type = std::move(v);
    return *this;
  }
  UICustomMessageListRequest& WithActive(bool v) {
    Active = v;
    return *this;
  }
};

// A link of a custom message; its JSON form is one member named by the title holding the href.
struct uiCustomMessageLink {
  // The title is the JSON member name, so it changes from link to link. A Fields() tuple fixes its
  // names at compile time, which is why this type has its own methods for JSON instead.
  std::string Title, Href;
  // An empty title is not refused: a default link gives {"":""}.
  [[nodiscard]] Result<std::string> MarshalJSON() const;
  // An object of texts: null or {} leave the link unchanged, otherwise one member is taken.
  [[nodiscard]] Result<void> UnmarshalJSON(std::string_view bytes);
  void Encode(zvjson::Encoder& e) const;
  [[nodiscard]] Result<void> DecodeJSON(json::Value v);
};

// The same record serves creating and updating a message. It checks nothing itself, so an empty
// title, type or start time is sent as an empty text.
struct UICustomMessageRequest {
  std::string Title, Message;
  bool Authenticated = false;
  // The times are plain texts passed on as given. An empty EndTime is left out of the body,
  // whereas an empty StartTime is written.
  std::string Type, StartTime, EndTime;
  Nullable<uiCustomMessageLink> Link;
  // Values may be of differing JSON kinds, for example {"k":1} with an integer. An empty map
  // leaves "options" out.
  FreeMap Options;
  // Replaces the whole link, so a second call does not add another one. Returning the request lets
  // further members be set in the same statement.
  UICustomMessageRequest& WithLink(std::string title, std::string href) {
    Link = uiCustomMessageLink{std::move(title), std::move(href)};
    return *this;
  }
  static constexpr auto Fields() {
    using R = UICustomMessageRequest;
    return std::make_tuple(Field("Title", &R::Title, R"(json:"title")"),
                           Field("Message", &R::Message, R"(json:"message")"),
                           Field("Authenticated", &R::Authenticated, R"(json:"authenticated")"),
                           Field("Type", &R::Type, R"(json:"type")"),
                           Field("StartTime", &R::StartTime, R"(json:"start_time")"),
                           Field("EndTime", &R::EndTime, R"(json:"end_time,omitempty")"),
                           Field("Link", &R::Link, R"(json:"link,omitempty")"),
                           Field("Options", &R::Options, R"(json:"options,omitempty")"));
  }
};

}  // namespace zvk::cellarix::api

// The server's system backend (paths under "/v1/sys/") and the small shared pieces of the client:
// plugin and renew-behaviour enumerations, replication status and the table of paths that need
// the sudo capability. Every form without "WithContext" runs under a background context.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "lib/cellarix/api/client.h"
#include "lib/cellarix/api/request.h"

namespace zvk::cellarix::api {

// Kinds of plugins.
struct PluginType {
  // Can hold any 32-bit number, not only the four named kinds, and a failed UnmarshalJSON may have
  // changed it, so test that call's result before using the value.
  std::uint32_t value = 0;
  // "unknown", "auth", "database", "secret"; any other value "unsupported".
  std::string String() const;
  // The text form as a JSON string.
  std::string MarshalJSON() const;
  // A JSON string (null counts as "") by its text, or a number; 0 after an unknown text.
  [[nodiscard]] Result<void> UnmarshalJSON(std::string_view bytes);
  // The defaulted operator also supplies ==, so a type can be compared with the constants below or
  // serve as a key of an ordered container.
  auto operator<=>(const PluginType&) const = default;
};
// The constants and the texts use different words: PluginTypeCredential is 1 and reads "auth",
// PluginTypeSecrets is 3 and reads "secret". The numbers are accepted as JSON input too, so
// renumbering them changes what a bare number means.
inline constexpr PluginType PluginTypeUnknown{0}, PluginTypeCredential{1}, PluginTypeDatabase{2},
    PluginTypeSecrets{3};
// The type named exactly `text`; others give 0 and "%q is not a supported plugin type".
[[nodiscard]] Result<PluginType> ParsePluginType(std::string_view text);

// A runtime kind kept as a plain number. Unlike PluginType, it puts an unknown number into its
// text, so 5 reads "PluginRuntimeType(5)", and it has no JSON methods of its own.
struct PluginRuntimeType {
  // The default 0 reads "unsupported" but still counts as one of the two defined values, so
  // IsAPluginRuntimeType() is true for it.
  std::uint32_t value = 0;
  std::string String() const;  // "unsupported", "container", else "PluginRuntimeType(%d)"
  // Must agree with String() and the two tables, which hold exactly 0 and 1; raise the bound when
  // a value is added to them.
  bool IsAPluginRuntimeType() const { return value <= 1; }
};
// The valid runtime types and their names.
const std::vector<PluginRuntimeType>& PluginRuntimeTypeValues();
// Keyed by the text that String() returns for the defined values, so a lookup reverses it. A name
// that is not listed is simply absent from the map.
const std::map<std::string, PluginRuntimeType>& PluginRuntimeTypeNames();

// What the lifetime watcher does with renewal errors.
struct RenewBehavior {
  // Defaults to 0, which reads "IgnoreErrors". Numbers above 2 can be stored as well and are
  // written with their digits.
  std::uint64_t value = 0;
  std::string String() const;  // "IgnoreErrors", "RenewDisabled", "ErrorOnErrors"
  // String() makes the same test before it indexes its array of names, so the two bounds have to
  // move together.
  bool IsARenewBehavior() const { return value <= 2; }
};
// Each number is the index of its name in the array inside String(), so reordering either one
// breaks the pairing: 1 must stay "RenewDisabled".
inline constexpr RenewBehavior RenewBehaviorIgnoreErrors{0}, RenewBehaviorRenewDisabled{1},
    RenewBehaviorErrorOnErrors{2};
// In numeric order 0, 1, 2. The reference is to a static built on first use, so callers may keep
// it without copying.
const std::vector<RenewBehavior>& RenewBehaviorValues();
// The inverse of String() for the three defined values. Iteration goes by name: ErrorOnErrors,
// IgnoreErrors, RenewDisabled.
const std::map<std::string, RenewBehavior>& RenewBehaviorNames();

// Whether `path` (without "/v1") needs the sudo capability: a template of the table or a path
// that one of its patterns matches.
bool IsSudoPath(std::string_view path);

// One peer in the Primaries or Secondaries list of a replication status. All values are text,
// including those in milliseconds, so a caller that needs numbers must convert them and allow for
// an empty string when the reply had no such member.
struct ClusterInfo {
  std::string APIAddr, ClusterAddress, ConnectionStatus, LastHeartBeat, LastHeartBeatDurationMillis,
      ClockSkewMillis, NodeID, ReplicationPrimaryCanaryAgeMillis;
  // Describes the record to the JSON code: each entry joins a name, a member pointer and a tag
  // with the JSON key, so APIAddr goes with "api_address". A member left out of the tuple has no
  // key, so add new members here as well.
  static constexpr auto Fields() {
    using R = ClusterInfo;
    // The alias R does not clash with the raw strings, because the R in front of a quote is read
    // as part of the literal. The raw form lets the tags hold quotes without escapes.
    return std::make_tuple(
        Field("APIAddr", &R::APIAddr, R"(json:"api_address,omitempty")"),
        Field("ClusterAddress", &R::ClusterAddress, R"(json:"cluster_address,omitempty")"),
        Field("ConnectionStatus", &R::ConnectionStatus, R"(json:"connection_status,omitempty")"),
        Field("LastHeartBeat", &R::LastHeartBeat, R"(json:"last_heartbeat,omitempty")"),
        Field("LastHeartBeatDurationMillis", &R::LastHeartBeatDurationMillis,
              R"(json:"last_heartbeat_duration_ms,omitempty")"),
        Field("ClockSkewMillis", &R::ClockSkewMillis, R"(json:"clock_skew_ms,omitempty")"),
        Field("NodeID", &R::NodeID, R"(json:"node_id,omitempty")"),
        Field("ReplicationPrimaryCanaryAgeMillis", &R::ReplicationPrimaryCanaryAgeMillis,
              R"(json:"replication_primary_canary_age_ms,omitempty")"));
  }
};

// One side of the replication status, used for both DR and performance. Numbers default to 0 and
// the other members to empty, so a member the reply leaves out cannot be told from one sent as
// zero or empty.
struct ReplicationStatusGenericResponse {
  // The integers need their initialisers: without them a default-built record would hold
  // indeterminate values, and empty() would read them.
  std::uint64_t LastDRWAL = 0;
  std::string LastReindexEpoch, ClusterID;
  std::uint64_t LastWAL = 0;
  std::string MerkleRoot, Mode, PrimaryClusterAddr;
  std::uint64_t LastPerformanceWAL = 0;
  std::string State;
  std::uint64_t LastRemoteWAL = 0;
  std::string SecondaryID;
  std::uint64_t SSCTGenerationCounter = 0;
  // Plain text entries, in contrast to Primaries and Secondaries, which hold a ClusterInfo for
  // each peer.
  std::vector<std::string> KnownSecondaries, KnownPrimaryClusterAddrs;
  std::vector<ClusterInfo> Primaries, Secondaries;
  // Tests each of the members above by hand against its default, so it must grow with the record;
  // a member forgotten there could be set in a record that still counts as empty.
  bool empty() const;
  // Keep these entries in step with the members and with empty(). The keys are in snake case, so
  // LastDRWAL goes with "last_dr_wal", and all are marked omitempty.
  static constexpr auto Fields() {
    using R = ReplicationStatusGenericResponse;
    return std::make_tuple(
        Field("LastDRWAL", &R::LastDRWAL, R"(json:"last_dr_wal,omitempty")"),
        Field("LastReindexEpoch", &R::LastReindexEpoch, R"(json:"last_reindex_epoch,omitempty")"),
        Field("ClusterID", &R::ClusterID, R"(json:"cluster_id,omitempty")"),
        Field("LastWAL", &R::LastWAL, R"(json:"last_wal,omitempty")"),
        Field("MerkleRoot", &R::MerkleRoot, R"(json:"merkle_root,omitempty")"),
        Field("Mode", &R::Mode, R"(json:"mode,omitempty")"),
        Field("PrimaryClusterAddr", &R::PrimaryClusterAddr,
              R"(json:"primary_cluster_addr,omitempty")"),
        Field("LastPerformanceWAL", &R::LastPerformanceWAL,
              R"(json:"last_performance_wal,omitempty")"),
        Field("State", &R::State, R"(json:"state,omitempty")"),
        Field("LastRemoteWAL", &R::LastRemoteWAL, R"(json:"last_remote_wal,omitempty")"),
        Field("SecondaryID", &R::SecondaryID, R"(json:"secondary_id,omitempty")"),
        Field("SSCTGenerationCounter", &R::SSCTGenerationCounter,
              R"(json:"ssct_generation_counter,omitempty")"),
        Field("KnownSecondaries", &R::KnownSecondaries, R"(json:"known_secondaries,omitempty")"),
        Field("KnownPrimaryClusterAddrs", &R::KnownPrimaryClusterAddrs,
              R"(json:"known_primary_cluster_addrs,omitempty")"),
        Field("Primaries", &R::Primaries, R"(json:"primaries,omitempty")"),
        Field("Secondaries", &R::Secondaries, R"(json:"secondaries,omitempty")"));
  }
};

// Holds both halves of a status. A query to the performance or the DR endpoint fills only its own
// half and leaves the other at its defaults, which empty() can detect.
struct ReplicationStatusResponse {
  // Filled alone when the path is "/v1/sys/replication/dr/status"; with the general status path it
  // comes from the "dr" member of the data.
  ReplicationStatusGenericResponse DR;
  ReplicationStatusGenericResponse Performance;
  // These keys matter only when the data holds both halves; the data of the single endpoints is
  // decoded straight into DR or Performance and bypasses this list.
  static constexpr auto Fields() {
    using R = ReplicationStatusResponse;
    return std::make_tuple(
        Field("DR", &R::DR, R"(json:"dr,omitempty")"),
        Field("Performance", &R::Performance, R"(json:"performance,omitempty")"));
  }
};

// One audit device as returned by ListAudit, which keys the records by the member names of the
// reply's data map. EnableAuditOptions is the form for requests and has no Path, since there the
// path goes into the URL.
struct Audit {
  std::string Type, Description;
  // A plain map, so absent options and an empty set look the same here, unlike in
  // EnableAuditOptions.
  std::map<std::string, std::string> Options;
  bool Local = false;
  std::string Path;
  static constexpr auto Fields() {
    return std::make_tuple(Field("Type", &Audit::Type, R"(json:"type")"),
                           Field("Description", &Audit::Description, R"(json:"description")"),
                           Field("Options", &Audit::Options, R"(json:"options")"),
                           Field("Local", &Audit::Local, R"(json:"local")"),
                           Field("Path", &Audit::Path, R"(json:"path")"));
  }
};

// The JSON body of an enable request. The device's path is not part of it;
// EnableAuditWithOptionsWithContext takes that as a separate argument and appends it to the URL.
struct EnableAuditOptions {
  std::string Type, Description;
  Nullable<std::map<std::string, std::string>> Options;  // absent: written as null
  // Stays false through EnableAudit, which has no argument for it; a caller that needs true must
  // fill this record and use EnableAuditWithOptions.
  bool Local = false;
  // No key is marked omitempty, so a record left at its defaults still has all four in its JSON,
  // with "local" as false.
  static constexpr auto Fields() {
    using R = EnableAuditOptions;
    return std::make_tuple(Field("Type", &R::Type, R"(json:"type")"),
                           Field("Description", &R::Description, R"(json:"description")"),
                           Field("Options", &R::Options, R"(json:"options")"),
                           Field("Local", &R::Local, R"(json:"local")"));
  }
};

// The flags choose the revocation endpoint: Force is tested first, then Prefix, and with neither
// set LeaseID names a single lease. The record is passed by pointer, and a null pointer is
// reported as an error.
struct RevokeOptions {
  // Appended to the endpoint's path as a full lease id, or as a prefix when Force or Prefix is
  // set. With "a/b" and Prefix alone the path is "/v1/sys/leases/revoke-prefix/a/b".
  std::string LeaseID;
  // Takes precedence over Prefix and also leaves out the request body, so Sync is not sent.
  bool Force = false;
  bool Prefix = false;
  // Sent as "sync" in the body, whether true or false, whenever Force is false.
  bool Sync = false;
};

// Used in both directions: ConfigureCORS sends it, and CORSStatus returns it through the
// CORSResponse alias, so a changed key affects both.
struct CORSRequest {
  // Sent whole with each ConfigureCORS call; the client does not merge them with the settings that
  // CORSStatus reports.
  std::vector<std::string> AllowedOrigins, AllowedHeaders;
  // False by default, so a record filled only with origins is sent with "enabled" as false; set it
  // explicitly to turn CORS on.
  bool Enabled = false;
  static constexpr auto Fields() {
    using R = CORSRequest;
    return std::make_tuple(Field("AllowedOrigins", &R::AllowedOrigins, R"(json:"allowed_origins")"),
                           Field("AllowedHeaders", &R::AllowedHeaders, R"(json:"allowed_headers")"),
                           Field("Enabled", &R::Enabled, R"(json:"enabled")"));
  }
};
using CORSResponse = CORSRequest;

// One named measurement whose data stays a free-form map, so callers must check that a key exists
// and what kind of value it has.
struct UsageMetric {
  std::string MetricName;
  FreeMap MetricData;
  static constexpr auto Fields() {
    return std::make_tuple(Field("MetricName", &UsageMetric::MetricName, R"(json:"metric_name")"),
                           Field("MetricData", &UsageMetric::MetricData, R"(json:"metric_data")"));
  }
};
// The metrics of one month. Month and UpdatedAt are kept as the server's text and are not parsed
// as dates here.
struct BillingMonth {
  std::string Month, UpdatedAt;
  // A list rather than a map, so finding one metric means a search by MetricName, and nothing here
  // rules out repeated names.
  std::vector<UsageMetric> UsageMetrics;
  static constexpr auto Fields() {
    return std::make_tuple(
        Field("Month", &BillingMonth::Month, R"(json:"month")"),
        Field("UpdatedAt", &BillingMonth::UpdatedAt, R"(json:"updated_at")"),
        Field("UsageMetrics", &BillingMonth::UsageMetrics, R"(json:"usage_metrics")"));
  }
};
// The data map of the billing reply. DecodeData fills the whole nesting in one go: Months holds
// BillingMonth records, and their UsageMetrics hold the names and free-form data.
struct BillingOverviewResponse {
  std::vector<BillingMonth> Months;
  static constexpr auto Fields() {
    return std::make_tuple(Field("Months", &BillingOverviewResponse::Months, R"(json:"months")"));
  }
};

// These types are only declared here, which is enough for the method declarations in Sys to name
// them. Code that calls such a method needs the full definition, so it must include the matching
// records header, such as sys_mounts.h for MountInput.
struct MountInput;
struct MountConfigInput;
struct TuneMountConfigInput;
struct MountOutput;
struct MountConfigOutput;
struct MountMigrationOutput;
struct MountMigrationStatusOutput;
struct GetPluginRuntimeInput;
struct PluginRuntimeDetails;
using GetPluginRuntimeResponse = PluginRuntimeDetails;
struct RegisterPluginRuntimeInput;
struct ListPluginRuntimesInput;
struct ListPluginRuntimesResponse;
struct RaftJoinRequest;
struct RaftJoinResponse;
using DeregisterPluginRuntimeInput = GetPluginRuntimeInput;
struct AutopilotConfig;
struct AutopilotState;
// Monitor returns this type in a unique_ptr, and destroying that pointer needs the complete class,
// so callers must include sys_monitor.h.
class LogMonitor;
struct ListPluginsInput;
struct ListPluginsResponse;
struct GetPluginInput;
struct GetPluginResponse;
struct RegisterPluginInput;
struct RegisterPluginResponse;
struct DeregisterPluginInput;
struct RootReloadPluginInput;
struct ReloadPluginInput;
struct ReloadPluginStatusInput;
struct ReloadStatusResponse;
struct GenerateRootStatusResponse;
struct HAStatusResponse;
struct HealthResponse;
struct InitRequest;
struct InitResponse;
struct LeaderResponse;
struct RekeyInitRequest;
struct RekeyStatusResponse;
struct RekeyUpdateResponse;
struct RekeyVerificationStatusResponse;
struct RekeyVerificationUpdateResponse;
struct RekeyRetrieveResponse;
struct KeyStatus;
struct SealStatusResponse;
struct UnsealOpts;
struct ReportingScanRequest;
struct ReportingScanOutput;
struct UtilizationReportOutput;
struct UICustomMessageListRequest;
struct UICustomMessageRequest;

// Front end of the system backend. It holds nothing but a shared pointer to the client, so copies
// are cheap and all act on the same client, including its token and time-out. The inline forms
// without a context only forward to their partner with Background(), so a change of behaviour
// belongs in the context form.
class Sys {
 public:
  // explicit stops a client pointer from turning into a Sys unasked. The pointer is stored without
  // a check and dereferenced by the calls, so it must not be null.
  explicit Sys(std::shared_ptr<Client> c) : c_(std::move(c)) {}

  // Leases.
  Result<std::optional<Secret>> Renew(const std::string& lease_id, std::int64_t increment);
  // The outer Result carries a failure and the inner optional tells whether there was a secret, so
  // callers must test both before they use it. The increment counts seconds.
  Result<std::optional<Secret>> RenewWithContext(const Context& ctx, const std::string& lease_id,
                                                 std::int64_t increment);

  // Sends the lease id in the body. A reply that parses to no secret comes back as none, not as an
  // error.
  Result<std::optional<Secret>> LookupWithContext(const Context& ctx, const std::string& lease_id);
  // Revokes one lease by an id in the body; RevokeWithOptionsWithContext without flags puts the id
  // in the path instead.
  Result<void> RevokeWithContext(const Context& ctx, const std::string& lease_id);
  // The prefix becomes the tail of the path: "aws/creds/dev" gives
  // "/v1/sys/leases/revoke-prefix/aws/creds/dev". The reply's body is not returned, so success
  // says only that the request did not fail.
  Result<void> RevokePrefixWithContext(const Context& ctx, const std::string& prefix);
  // Like RevokePrefixWithContext but for the revoke-force endpoint. With a non-empty prefix both
  // paths, taken without "/v1", match entries of the sudo table.
  Result<void> RevokeForceWithContext(const Context& ctx, const std::string& prefix);
  // A null opts gives "nil options provided" without a request. The record is only read during the
  // call, so a local of the caller will do.
  Result<void> RevokeWithOptionsWithContext(const Context& ctx, const RevokeOptions* opts);

  // Audit devices.
  Result<std::string> AuditHashWithContext(const Context& ctx, const std::string& path,
                                           const std::string& input);
  // A reply without a data map is an error, not an empty result.
  Result<std::map<std::string, Audit>> ListAuditWithContext(const Context& ctx);
  // The path is appended to "/v1/sys/audit/", so "file" is enabled at "/v1/sys/audit/file". The
  // device type travels in the body and need not equal the path.
  Result<void> EnableAuditWithOptionsWithContext(const Context& ctx, const std::string& path,
                                                 const EnableAuditOptions& opts);
  // Fills an EnableAuditOptions and forwards it under a background context. Options is set even
  // from an empty map, so it counts as present and is not written as null.
  Result<void> EnableAudit(const std::string& path, const std::string& type,
                           const std::string& description,
                           const std::map<std::string, std::string>& options);
  Result<void> DisableAuditWithContext(const Context& ctx, const std::string& path);

  // Capabilities, CORS and billing.
  Result<std::vector<std::string>> CapabilitiesWithContext(const Context& ctx,
                                                           const std::string& token,
                                                           const std::string& path);
  // The token is read from the client when the call is made, so a later change of token affects
  // only later calls.
  Result<std::vector<std::string>> CapabilitiesSelfWithContext(const Context& ctx,
                                                               const std::string& path);
  // Names the token by its accessor, so the caller need not hold the token itself. The reply is
  // read as in the other two forms, by path first and then by "capabilities".
  Result<std::vector<std::string>> CapabilitiesAccessorWithContext(const Context& ctx,
                                                                   const std::string& accessor,
                                                                   const std::string& path);
  Result<CORSResponse> CORSStatusWithContext(const Context& ctx);
  // Returns no settings; what is in force afterwards takes a CORSStatus call to see.
  Result<void> ConfigureCORSWithContext(const Context& ctx, const CORSRequest& req);
  Result<void> DisableCORSWithContext(const Context& ctx);
  // refresh adds "refresh_data=true" to the query; when it is false the parameter is left out, not
  // sent as false.
  Result<BillingOverviewResponse> BillingOverviewWithContext(const Context& ctx, bool refresh);

  // Replication status; an empty path means "/v1/sys/replication/status".
  Result<ReplicationStatusResponse> ReplicationStatusWithContext(const Context& ctx,
                                                                 const std::string& path);
  // Asks the performance endpoint and returns that half alone, by value. A reply without "data" is
  // an error from the shared status method.
  Result<ReplicationStatusGenericResponse> ReplicationPerformanceStatusWithContext(
      const Context& ctx);
  // The DR counterpart, with its own endpoint. A record whose empty() is true can still be a
  // successful answer.
  Result<ReplicationStatusGenericResponse> ReplicationDRStatusWithContext(const Context& ctx);

  // The same under a background context.
  Result<std::optional<Secret>> Lookup(const std::string& id) {
    // Background() brings no deadline of its own, so the time-out configured on the client is what
    // limits these forms.
    return LookupWithContext(Background(), id);
  }
  Result<void> Revoke(const std::string& id) { return RevokeWithContext(Background(), id); }
  Result<void> RevokePrefix(const std::string& p) {
    return RevokePrefixWithContext(Background(), p);
  }
  Result<void> RevokeForce(const std::string& p) { return RevokeForceWithContext(Background(), p); }
  // The pointer is handed on unchanged, so a null one is reported by the context form.
  Result<void> RevokeWithOptions(const RevokeOptions* o) {
    return RevokeWithOptionsWithContext(Background(), o);
  }
  Result<std::string> AuditHash(const std::string& path, const std::string& input) {
    return AuditHashWithContext(Background(), path, input);
  }
  Result<std::map<std::string, Audit>> ListAudit() { return ListAuditWithContext(Background()); }
  Result<void> EnableAuditWithOptions(const std::string& path, const EnableAuditOptions& o) {
    return EnableAuditWithOptionsWithContext(Background(), path, o);
  }
  Result<void> DisableAudit(const std::string& path) {
    return DisableAuditWithContext(Background(), path);
  }
  Result<std::vector<std::string>> Capabilities(const std::string& token, const std::string& path) {
    return CapabilitiesWithContext(Background(), token, path);
  }
  Result<std::vector<std::string>> CapabilitiesSelf(const std::string& path) {
    return CapabilitiesSelfWithContext(Background(), path);
  }
  Result<std::vector<std::string>> CapabilitiesAccessor(const std::string& accessor,
                                                        const std::string& path) {
    return CapabilitiesAccessorWithContext(Background(), accessor, path);
  }
  Result<CORSResponse> CORSStatus() { return CORSStatusWithContext(Background()); }
  Result<void> ConfigureCORS(const CORSRequest& r) {
    return ConfigureCORSWithContext(Background(), r);
  }
  Result<void> DisableCORS() { return DisableCORSWithContext(Background()); }
  Result<BillingOverviewResponse> BillingOverview(bool refresh) {
    return BillingOverviewWithContext(Background(), refresh);
  }
  Result<ReplicationStatusResponse> ReplicationStatus() {
    // Asks the general endpoint, so both halves are decoded. The single halves have only the
    // context methods above.
    return ReplicationStatusWithContext(Background(), "/v1/sys/replication/status");
  }
  // Returns a Secret rather than an optional, since a reply without one is turned into an error.
  Result<Secret> MFAValidate(const std::string& request_id, const FreeMap& payload) {
    return MFAValidateWithContext(Background(), request_id, payload);
  }

  // MFA validation of a login.
  Result<Secret> MFAValidateWithContext(const Context& ctx, const std::string& request_id,
                                        const FreeMap& payload);

  // Auth methods and secrets-engine mounts (records in sys_mounts.h).
  Result<MountOutput> GetAuthWithContext(const Context& ctx, const std::string& path);
  Result<MountOutput> GetAuth(const std::string& path);
  Result<std::map<std::string, MountOutput>> ListAuthWithContext(const Context& ctx);
  Result<std::map<std::string, MountOutput>> ListAuth();
  Result<void> EnableAuthWithOptionsWithContext(const Context& ctx, const std::string& path,
                                                const MountInput& in);
  Result<void> EnableAuthWithOptions(const std::string& path, const MountInput& in);
  Result<void> EnableAuth(const std::string& path, const std::string& type,
                          const std::string& description);
  Result<void> DisableAuthWithContext(const Context& ctx, const std::string& path);
  Result<void> DisableAuth(const std::string& path);
  Result<MountOutput> GetMountWithContext(const Context& ctx, const std::string& path);
  Result<MountOutput> GetMount(const std::string& path);
  Result<std::map<std::string, MountOutput>> ListMountsWithContext(const Context& ctx);
  Result<std::map<std::string, MountOutput>> ListMounts();
  Result<void> MountWithContext(const Context& ctx, const std::string& path, const MountInput& in);
  Result<void> Mount(const std::string& path, const MountInput& in);
  Result<void> UnmountWithContext(const Context& ctx, const std::string& path);
  Result<void> Unmount(const std::string& path);
  Result<MountMigrationOutput> StartRemountWithContext(const Context& ctx, const std::string& from,
                                                       const std::string& to);
  Result<MountMigrationOutput> StartRemount(const std::string& from, const std::string& to);
  Result<MountMigrationStatusOutput> RemountStatusWithContext(const Context& ctx,
                                                              const std::string& migration_id);
  Result<MountMigrationStatusOutput> RemountStatus(const std::string& migration_id);
  Result<void> RemountWithContext(const Context& ctx, const std::string& from,
                                  const std::string& to);
  Result<void> Remount(const std::string& from, const std::string& to);
  Result<void> TuneMountAllowNilWithContext(const Context& ctx, const std::string& path,
                                            const TuneMountConfigInput& in);
  Result<void> TuneMountAllowNil(const std::string& path, const TuneMountConfigInput& in);
  // Takes a MountConfigInput where the AllowNil form takes a TuneMountConfigInput; the two are
  // separate types, so pick the method by the record you fill.
  Result<void> TuneMountWithContext(const Context& ctx, const std::string& path,
                                    const MountConfigInput& in);
  Result<void> TuneMount(const std::string& path, const MountConfigInput& in);
  Result<MountConfigOutput> MountConfigWithContext(const Context& ctx, const std::string& path);
  Result<MountConfigOutput> MountConfig(const std::string& path);

  // ACL policies, plugin runtimes and raft storage (records in sys_raft.h).
  Result<std::vector<std::string>> ListPoliciesWithContext(const Context& ctx);
  Result<std::vector<std::string>> ListPolicies();
  Result<std::string> GetPolicyWithContext(const Context& ctx, const std::string& name);
  Result<std::string> GetPolicy(const std::string& name);
  Result<void> PutPolicyWithContext(const Context& ctx, const std::string& name,
                                    const std::string& rules);
  Result<void> PutPolicy(const std::string& name, const std::string& rules);
  Result<void> DeletePolicyWithContext(const Context& ctx, const std::string& name);
  Result<void> DeletePolicy(const std::string& name);
  // Although their names lack the suffix, the four plugin runtime calls take the caller's context
  // and have no background form.
  Result<std::optional<GetPluginRuntimeResponse>> GetPluginRuntime(const Context& ctx,
                                                                   const GetPluginRuntimeInput& in);
  Result<void> RegisterPluginRuntime(const Context& ctx, const RegisterPluginRuntimeInput& in);
  // The input is an alias of GetPluginRuntimeInput, so a field added for one request appears in
  // the other, and functions cannot be overloaded on the two.
  Result<void> DeregisterPluginRuntime(const Context& ctx, const DeregisterPluginRuntimeInput& in);
  Result<std::optional<ListPluginRuntimesResponse>> ListPluginRuntimes(
      const Context& ctx, const ListPluginRuntimesInput* in);
  Result<RaftJoinResponse> RaftJoinWithContext(const Context& ctx, const RaftJoinRequest& req);
  Result<RaftJoinResponse> RaftJoin(const RaftJoinRequest& req);
  // Streams the snapshot into `sink` and checks it holds "SHA256SUMS.sealed" as it passes.
  Result<void> RaftSnapshotWithContext(const Context& ctx, retryhttp::Writer& sink);
  // The check is made while the data passes, so an error can come after bytes have reached the
  // sink; use what was written only when the result is a success.
  Result<void> RaftSnapshot(retryhttp::Writer& sink);
  Result<void> RaftSnapshotRestoreWithContext(const Context& ctx,
                                              std::shared_ptr<retryhttp::Reader> source,
                                              bool force);
  Result<void> RaftSnapshotRestore(std::shared_ptr<retryhttp::Reader> source, bool force);
  // The server's log lines at `level` ("info" when empty) in `format` ("standard" when empty),
  // streamed until the body ends, the context ends or the monitor (sys_monitor.h) is dropped.
  Result<std::unique_ptr<LogMonitor>> Monitor(const Context& ctx, const std::string& level,
                                              const std::string& format);

  // Autopilot: a 404 reply gives no result and no error. A DR token in the context (under
  // kDRTokenKey) becomes the client's token before the request, for every later request too.
  Result<std::optional<AutopilotState>> RaftAutopilotStateWithContext(const Context& ctx);
  Result<std::optional<AutopilotState>> RaftAutopilotState();
  // Front ends made from one client hold the same object, so a DR token that becomes the client's
  // token applies to their requests as well.
  Result<std::optional<AutopilotState>> RaftAutopilotStateWithDRToken(const std::string& token);
  Result<std::optional<AutopilotConfig>> RaftAutopilotConfigurationWithContext(const Context& ctx);
  Result<std::optional<AutopilotConfig>> RaftAutopilotConfiguration();
  Result<std::optional<AutopilotConfig>> RaftAutopilotConfigurationWithDRToken(
      const std::string& token);
  Result<void> PutRaftAutopilotConfigurationWithContext(const Context& ctx,
                                                        const AutopilotConfig& cfg);
  Result<void> PutRaftAutopilotConfiguration(const AutopilotConfig& cfg);
  Result<std::optional<Secret>> RaftLoadLocalSnapshotWithContext(
      const Context& ctx, std::shared_ptr<retryhttp::Reader> source);
  Result<std::optional<Secret>> RaftLoadLocalSnapshot(std::shared_ptr<retryhttp::Reader> source);
  Result<std::optional<Secret>> RaftLoadCloudSnapshotWithContext(const Context& ctx,
                                                                 const std::string& name,
                                                                 const url::URL& u);
  Result<std::optional<Secret>> RaftLoadCloudSnapshot(const std::string& name, const url::URL& u);
  Result<std::optional<Secret>> RaftUnloadSnapshotWithContext(const Context& ctx,
                                                              const std::string& id);
  Result<std::optional<Secret>> RaftUnloadSnapshot(const std::string& id);
  Result<std::optional<Secret>> RaftForceUnloadSnapshotWithContext(const Context& ctx,
                                                                   const std::string& id);
  Result<std::optional<Secret>> RaftForceUnloadSnapshot(const std::string& id);

  // The plugin catalog and plugin reloads (records in sys_plugins.h). The listing reads the
  // reply's body even for an error status.
  Result<ListPluginsResponse> ListPluginsWithContext(const Context& ctx,
                                                     const ListPluginsInput& in);
  Result<ListPluginsResponse> ListPlugins(const ListPluginsInput& in);
  // None when the reply has no "data" member.
  Result<std::optional<GetPluginResponse>> GetPluginWithContext(const Context& ctx,
                                                                const GetPluginInput& in);
  Result<std::optional<GetPluginResponse>> GetPlugin(const GetPluginInput& in);
  Result<void> RegisterPluginWithContext(const Context& ctx, const RegisterPluginInput& in);
  Result<void> RegisterPlugin(const RegisterPluginInput& in);
  // The server's warnings, without the one about values taken from the path.
  Result<RegisterPluginResponse> RegisterPluginWithContextDetailed(const Context& ctx,
                                                                   const RegisterPluginInput& in);
  Result<RegisterPluginResponse> RegisterPluginDetailed(const RegisterPluginInput& in);
  Result<void> DeregisterPluginWithContext(const Context& ctx, const DeregisterPluginInput& in);
  Result<void> DeregisterPlugin(const DeregisterPluginInput& in);
  // The reload's identifier for a "global" scope, else empty.
  Result<std::string> ReloadPluginWithContext(const Context& ctx, const ReloadPluginInput& in);
  Result<std::string> ReloadPlugin(const ReloadPluginInput& in);
  Result<std::string> RootReloadPlugin(const Context& ctx, const RootReloadPluginInput& in);
  Result<ReloadStatusResponse> ReloadPluginStatusWithContext(const Context& ctx,
                                                             const ReloadPluginStatusInput& in);
  Result<ReloadStatusResponse> ReloadPluginStatus(const ReloadPluginStatusInput& in);

  // Root, disaster-recovery operation and recovery operation token generation (records in
  // sys_status.h). The client hands one-time passwords, PGP keys and key shards to the server
  // unchanged and returns its answers as written.
  Result<GenerateRootStatusResponse> GenerateRootStatusWithContext(const Context& ctx);
  // The three token-generation families have the same four steps, and their status, init and
  // update steps return the same record type. The type does not tell which procedure a record came
  // from, so callers must keep that themselves.
  Result<GenerateRootStatusResponse> GenerateRootStatus();
  Result<GenerateRootStatusResponse> GenerateRootInitWithContext(const Context& ctx,
                                                                 const std::string& otp,
                                                                 const std::string& pgp_key);
  Result<GenerateRootStatusResponse> GenerateRootInit(const std::string& otp,
                                                      const std::string& pgp_key);
  Result<void> GenerateRootCancelWithContext(const Context& ctx);
  Result<void> GenerateRootCancel();
  // The shard comes before the nonce and both are strings, so the compiler will not catch a swap.
  // The init methods have the same trap with otp and pgp_key.
  Result<GenerateRootStatusResponse> GenerateRootUpdateWithContext(const Context& ctx,
                                                                   const std::string& shard,
                                                                   const std::string& nonce);
  Result<GenerateRootStatusResponse> GenerateRootUpdate(const std::string& shard,
                                                        const std::string& nonce);
  Result<GenerateRootStatusResponse> GenerateDROperationTokenStatusWithContext(const Context& ctx);
  Result<GenerateRootStatusResponse> GenerateDROperationTokenStatus();
  Result<GenerateRootStatusResponse> GenerateDROperationTokenInitWithContext(
      const Context& ctx, const std::string& otp, const std::string& pgp_key);
  Result<GenerateRootStatusResponse> GenerateDROperationTokenInit(const std::string& otp,
                                                                  const std::string& pgp_key);
  Result<void> GenerateDROperationTokenCancelWithContext(const Context& ctx);
  Result<void> GenerateDROperationTokenCancel();
  Result<GenerateRootStatusResponse> GenerateDROperationTokenUpdateWithContext(
      const Context& ctx, const std::string& shard, const std::string& nonce);
  Result<GenerateRootStatusResponse> GenerateDROperationTokenUpdate(const std::string& shard,
                                                                    const std::string& nonce);
  Result<GenerateRootStatusResponse> GenerateRecoveryOperationTokenStatusWithContext(
      const Context& ctx);
  Result<GenerateRootStatusResponse> GenerateRecoveryOperationTokenStatus();
  Result<GenerateRootStatusResponse> GenerateRecoveryOperationTokenInitWithContext(
      const Context& ctx, const std::string& otp, const std::string& pgp_key);
  Result<GenerateRootStatusResponse> GenerateRecoveryOperationTokenInit(const std::string& otp,
                                                                        const std::string& pgp_key);
  Result<void> GenerateRecoveryOperationTokenCancelWithContext(const Context& ctx);
  Result<void> GenerateRecoveryOperationTokenCancel();
  Result<GenerateRootStatusResponse> GenerateRecoveryOperationTokenUpdateWithContext(
      const Context& ctx, const std::string& shard, const std::string& nonce);
  Result<GenerateRootStatusResponse> GenerateRecoveryOperationTokenUpdate(const std::string& shard,
                                                                          const std::string& nonce);

  // Initialisation and status.
  Result<HAStatusResponse> HAStatusWithContext(const Context& ctx);
  Result<HAStatusResponse> HAStatus();
  // Asks for status 299 in place of every non-active state, so that its body is read.
  Result<HealthResponse> HealthWithContext(const Context& ctx);
  Result<HealthResponse> Health();
  // Testing the Result tells only that the call worked; the answer is the bool inside, so the
  // caller must dereference it.
  Result<bool> InitStatusWithContext(const Context& ctx);
  Result<bool> InitStatus();
  Result<InitResponse> InitWithContext(const Context& ctx, const InitRequest& req);
  Result<InitResponse> Init(const InitRequest& req);
  Result<LeaderResponse> LeaderWithContext(const Context& ctx);
  Result<LeaderResponse> Leader();

  // Rekeying of the unseal key shares and of the recovery key shares (records in sys_seal.h).
  // A cancel sends the nonce only when one is given.
  Result<RekeyStatusResponse> RekeyStatusWithContext(const Context& ctx);
  Result<RekeyStatusResponse> RekeyStatus();
  Result<RekeyVerificationStatusResponse> RekeyVerificationStatusWithContext(const Context& ctx);
  Result<RekeyVerificationStatusResponse> RekeyVerificationStatus();
  Result<RekeyStatusResponse> RekeyInitWithContext(const Context& ctx, const RekeyInitRequest& req);
  Result<RekeyStatusResponse> RekeyInit(const RekeyInitRequest& req);
  Result<void> RekeyCancelWithContextWithNonce(const Context& ctx, const std::string& nonce);
  Result<void> RekeyCancelWithContext(const Context& ctx);
  Result<void> RekeyCancelWithNonce(const std::string& nonce);
  Result<void> RekeyCancel();
  Result<void> RekeyVerificationCancelWithContext(const Context& ctx);
  Result<void> RekeyVerificationCancel();
  Result<RekeyUpdateResponse> RekeyUpdateWithContext(const Context& ctx, const std::string& shard,
                                                     const std::string& nonce);
  Result<RekeyUpdateResponse> RekeyUpdate(const std::string& shard, const std::string& nonce);
  Result<RekeyVerificationUpdateResponse> RekeyVerificationUpdateWithContext(
      const Context& ctx, const std::string& shard, const std::string& nonce);
  Result<RekeyVerificationUpdateResponse> RekeyVerificationUpdate(const std::string& shard,
                                                                  const std::string& nonce);
  // The recovery-key methods return the same record types as the unseal-key ones, so a mix-up
  // between the two families compiles without complaint.
  Result<RekeyStatusResponse> RekeyRecoveryKeyStatusWithContext(const Context& ctx);
  Result<RekeyStatusResponse> RekeyRecoveryKeyStatus();
  Result<RekeyVerificationStatusResponse> RekeyRecoveryKeyVerificationStatusWithContext(
      const Context& ctx);
  Result<RekeyVerificationStatusResponse> RekeyRecoveryKeyVerificationStatus();
  Result<RekeyStatusResponse> RekeyRecoveryKeyInitWithContext(const Context& ctx,
                                                              const RekeyInitRequest& req);
  Result<RekeyStatusResponse> RekeyRecoveryKeyInit(const RekeyInitRequest& req);
  Result<void> RekeyRecoveryKeyCancelWithContextWithNonce(const Context& ctx,
                                                          const std::string& nonce);
  Result<void> RekeyRecoveryKeyCancelWithContext(const Context& ctx);
  Result<void> RekeyRecoveryKeyCancelWithNonce(const std::string& nonce);
  Result<void> RekeyRecoveryKeyCancel();
  Result<void> RekeyRecoveryKeyVerificationCancelWithContext(const Context& ctx);
  Result<void> RekeyRecoveryKeyVerificationCancel();
  Result<RekeyUpdateResponse> RekeyRecoveryKeyUpdateWithContext(const Context& ctx,
                                                                const std::string& shard,
                                                                const std::string& nonce);
  Result<RekeyUpdateResponse> RekeyRecoveryKeyUpdate(const std::string& shard,
                                                     const std::string& nonce);
  Result<RekeyVerificationUpdateResponse> RekeyRecoveryKeyVerificationUpdateWithContext(
      const Context& ctx, const std::string& shard, const std::string& nonce);
  Result<RekeyVerificationUpdateResponse> RekeyRecoveryKeyVerificationUpdate(
      const std::string& shard, const std::string& nonce);
  Result<RekeyRetrieveResponse> RekeyRetrieveBackupWithContext(const Context& ctx);
  Result<RekeyRetrieveResponse> RekeyRetrieveBackup();
  Result<RekeyRetrieveResponse> RekeyRetrieveRecoveryBackupWithContext(const Context& ctx);
  Result<RekeyRetrieveResponse> RekeyRetrieveRecoveryBackup();
  Result<void> RekeyDeleteBackupWithContext(const Context& ctx);
  Result<void> RekeyDeleteBackup();
  Result<void> RekeyDeleteRecoveryBackupWithContext(const Context& ctx);
  Result<void> RekeyDeleteRecoveryBackup();

  // Key rotation and status, sealing, step-down and reports.
  Result<void> RotateWithContext(const Context& ctx);
  Result<void> Rotate();
  // The api:: prefix is needed because inside Sys the name KeyStatus also belongs to the method
  // below.
  Result<api::KeyStatus> KeyStatusWithContext(const Context& ctx);
  Result<api::KeyStatus> KeyStatus();
  Result<SealStatusResponse> SealStatusWithContext(const Context& ctx);
  Result<SealStatusResponse> SealStatus();
  Result<void> SealWithContext(const Context& ctx);
  Result<void> Seal();
  Result<SealStatusResponse> ResetUnsealProcessWithContext(const Context& ctx);
  Result<SealStatusResponse> ResetUnsealProcess();
  Result<SealStatusResponse> UnsealWithContext(const Context& ctx, const std::string& shard);
  Result<SealStatusResponse> Unseal(const std::string& shard);
  Result<SealStatusResponse> UnsealWithOptionsWithContext(const Context& ctx,
                                                          const UnsealOpts& opts);
  Result<SealStatusResponse> UnsealWithOptions(const UnsealOpts& opts);
  Result<void> StepDownWithContext(const Context& ctx);
  Result<void> StepDown();
  Result<ReportingScanOutput> ReportingScanWithContext(const Context& ctx,
                                                       const ReportingScanRequest& req);
  Result<ReportingScanOutput> ReportingScan(const ReportingScanRequest& req);
  // The report of one namespace, or of the whole server for an empty path.
  Result<UtilizationReportOutput> UtilizationReportWithContext(const Context& ctx,
                                                               const std::string& ns);
  Result<UtilizationReportOutput> UtilizationReport();
  Result<UtilizationReportOutput> UtilizationReportWithNamespace(const std::string& ns);

  // Custom messages of the server's user interface.
  Result<Secret> ListUICustomMessagesWithContext(const Context& ctx,
                                                 const UICustomMessageListRequest& req);
  Result<Secret> ListUICustomMessages(const UICustomMessageListRequest& req);
  Result<Secret> CreateUICustomMessageWithContext(const Context& ctx,
                                                  const UICustomMessageRequest& req);
  Result<Secret> CreateUICustomMessage(const UICustomMessageRequest& req);
  Result<Secret> ReadUICustomMessageWithContext(const Context& ctx, const std::string& id);
  Result<Secret> ReadUICustomMessage(const std::string& id);
  // Takes the same record type as creation, with the id as an argument of its own; unlike
  // creation, it returns no secret.
  Result<void> UpdateUICustomMessageWithContext(const Context& ctx, const std::string& id,
                                                const UICustomMessageRequest& req);
  Result<void> UpdateUICustomMessage(const std::string& id, const UICustomMessageRequest& req);
  Result<void> DeleteUICustomMessageWithContext(const Context& ctx, const std::string& id);
  Result<void> DeleteUICustomMessage(const std::string& id);

 private:
  // A request path whose arguments were escaped (sys_paths.h): sent with that encoding.
  struct EscapedPath {
    // EscapedPath is an aggregate, so a plain string does not convert to it unasked. This keeps
    // escaped and raw paths apart in the signatures below.
    std::string text;
  };
  // The common cycle over a request built by the caller.
  Result<std::string> Send(const Context& ctx, Request r, const url::Values& query,
                           const std::function<Result<void>(Request&)>& body, bool read);
  // A request for an escaped path.
  Request NewRequest(std::string_view method, const EscapedPath& path) const;
  // The data map of a reply read whole, or "data from server response is empty".
  static Result<FreeMap> DataOf(Result<std::string> text);
  // The body of a reply read whole, or none for a 404 reply.
  Result<std::optional<std::string>> ReadUnless404(const Context& ctx, Request r);
  // Sends a reload and reads its identifier when the scope is global.
  Result<std::string> reloadPluginInternal(const Context& ctx, const EscapedPath& path,
                                           const std::function<Result<void>(Request&)>& body,
                                           bool global);
  // The four steps shared by the token-generation procedures.
  Result<GenerateRootStatusResponse> generateRootStatusCommonWithContext(const Context& ctx,
                                                                         const std::string& path);
  Result<GenerateRootStatusResponse> generateRootInitCommonWithContext(const Context& ctx,
                                                                       const std::string& path,
                                                                       const std::string& otp,
                                                                       const std::string& pgp_key);
  Result<void> generateRootCancelCommonWithContext(const Context& ctx, const std::string& path);
  Result<GenerateRootStatusResponse> generateRootUpdateCommonWithContext(const Context& ctx,
                                                                         const std::string& path,
                                                                         const std::string& shard,
                                                                         const std::string& nonce);
  // The seal status read from the whole body of the reply to `r`.
  Result<SealStatusResponse> sealStatusRequestWithContext(
      const Context& ctx, Request r, const std::function<Result<void>(Request&)>& body);
  // One helper with a flag for the plain and the forced unload. Its name differs from the public
  // RaftUnloadSnapshotWithContext only in the case of the first letter.
  Result<std::optional<Secret>> raftUnloadSnapshotWithContext(const Context& ctx,
                                                              const std::string& id, bool force);

  // The common cycle: client time-out, request, query, JSON body, send; the reply's body is read
  // whole (when `read`) and closed.
  Result<std::string> Call(const Context& ctx, std::string_view method, const std::string& path,
                           const url::Values& query,
                           const std::function<Result<void>(Request&)>& body, bool read);
  // The data map of a reply, or "data from server response is empty".
  Result<FreeMap> DataEnvelope(const Context& ctx, std::string_view method, const std::string& path,
                               const url::Values& query = {},
                               const std::function<Result<void>(Request&)>& body = nullptr);
  // The queried path must be given twice: inside body for the server, and as path to name the key
  // under which the reply's list is looked for. If the two differ, only the fallback key
  // "capabilities" can supply the list.
  Result<std::vector<std::string>> ReadCapabilities(const Context& ctx, const std::string& url_path,
                                                    const JSONObject& body,
                                                    const std::string& path);

  // Shared with other front ends of the same client, so a token set on it is seen by all of them.
  std::shared_ptr<Client> c_;
};

// Decodes a data map into a record by the plain decoding rules.
template <class T>
[[nodiscard]] Result<void> DecodeData(const FreeMap& data, T& out, std::string_view tag = "json") {
  // The map is copied into an object value, written as JSON text and decoded again, which lets
  // records reuse the tags in their Fields(). The source map is not changed.
  auto text = FreeValue::Object({data.begin(), data.end()}).Marshal();
  if (!text) return Fail(text.error());
  // tag is handed on to choose which key of the field tags applies, "json" unless the caller says
  // otherwise.
  return DecodeJSONText(std::move(*text), out, tag);
}

// The renewals the lifetime watcher calls: (token or lease id, increment in seconds).
using RenewFunc = std::function<Result<std::optional<Secret>>(const std::string&, std::int64_t)>;
// The string argument is a token here and a lease id in BindRenew. Both return the same function
// type, so the caller must pair the right binder with the right string.
RenewFunc BindRenewTokenAsSelf(std::shared_ptr<Client> c);
// Renewals go through Sys::RenewWithContext. The returned function shares ownership of the client
// and keeps it alive as long as a copy of the function exists.
RenewFunc BindRenew(std::shared_ptr<Client> c);

}  // namespace zvk::cellarix::api

// Records of the mount and auth-method members of Sys: what is written when mounting and tuning,
// and what the server reports about a mount. Fields read from a reply's data map are matched by
// their "mapstructure" key, or by name when they have none.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "lib/cellarix/api/sys.h"

namespace zvk::cellarix::api {

using StringMap = std::map<std::string, std::string>;
using StringList = std::vector<std::string>;

// Lockout settings as sent inside MountConfigInput. A text is left out of the body when empty and
// the flag when absent, so this form cannot send an empty text; TuneUserLockoutConfigInput can.
// The values {"5", "", "", true} are written as {"lockout_threshold":"5","lockout_disable":true}.
struct UserLockoutConfigInput {
  // The order of the members counts as well as their names. The record is an aggregate that is
  // also filled by position, threshold first and flag last, so swapping two of these strings would
  // still compile but send them under each other's keys.
  std::string LockoutThreshold, LockoutDuration, LockoutCounterResetDuration;
  // Nullable keeps a false that was set apart from a flag that was never set. With a plain bool,
  // omitempty would drop the false.
  Nullable<bool> DisableLockout;
  static constexpr auto Fields() {
    using R = UserLockoutConfigInput;
    // These keys differ from those of a reply: the flag is sent as lockout_disable but read as
    // disable_lockout, and the counter reset is sent as lockout_counter_reset_duration but read as
    // lockout_counter_reset. The list cannot be shared with UserLockoutConfigOutput.
    return std::make_tuple(
        Field("LockoutThreshold", &R::LockoutThreshold, R"(json:"lockout_threshold,omitempty")"),
        Field("LockoutDuration", &R::LockoutDuration, R"(json:"lockout_duration,omitempty")"),
        Field("LockoutCounterResetDuration", &R::LockoutCounterResetDuration,
              R"(json:"lockout_counter_reset_duration,omitempty")"),
        Field("DisableLockout", &R::DisableLockout, R"(json:"lockout_disable,omitempty")"));
  }
};

// Mount settings as sent when a mount is created, inside MountInput, and when TuneMount changes
// one. Four keys have no omitempty and go out on every write: an untouched record gives
// {"options":null,"default_lease_ttl":"","max_lease_ttl":"","force_no_cache":false}.
// TuneMountConfigInput is the form that sends only what was set.
struct MountConfigInput {
  Nullable<StringMap> Options;  // absent: written as null
  // Both lease TTLs are texts here, such as "1h", while MountConfigOutput holds integers. A value
  // read from the server has to be converted before it can be written back.
  std::string DefaultLeaseTTL;
  // Present and empty is written as "description":"", absent leaves the key out. A plain string
  // with omitempty could not express the first.
  Nullable<std::string> Description;
  std::string MaxLeaseTTL;
  // Written even when false, so a caller who never touched it still sends a value.
  bool ForceNoCache = false;
  // The lists in this record are plain: an empty one is left out of the body, just like one that
  // was never set. To put the key of an empty list in the body, use the Nullable lists of
  // TuneMountConfigInput.
  StringList AuditNonHMACRequestKeys, AuditNonHMACResponseKeys;
  std::string ListingVisibility;
  StringList PassthroughRequestHeaders, AllowedResponseHeaders;
  std::string TokenType;
  StringList AllowedManagedKeys;
  std::string PluginVersion;
  Nullable<bool> OverridePinnedVersion;
  // The key appears only when the record is present. The record's own rules then choose the inner
  // keys: a threshold of "5" and a set flag give two keys out of four.
  Nullable<UserLockoutConfigInput> UserLockoutConfig;
  StringList DelegatedAuthAccessors;
  std::string IdentityTokenKey;
  Nullable<bool> TrimRequestTrailingSlashes;
  std::string PluginName;
  static constexpr auto Fields() {
    using R = MountConfigInput;
    // The order of this tuple is the order of the keys in the body, which the tests compare byte
    // for byte; that is why description stands between the two TTL keys. A new member must be
    // listed here too, or it is not written.
    return std::make_tuple(
        Field("Options", &R::Options, R"(json:"options")"),
        Field("DefaultLeaseTTL", &R::DefaultLeaseTTL, R"(json:"default_lease_ttl")"),
        Field("Description", &R::Description, R"(json:"description,omitempty")"),
        Field("MaxLeaseTTL", &R::MaxLeaseTTL, R"(json:"max_lease_ttl")"),
        Field("ForceNoCache", &R::ForceNoCache, R"(json:"force_no_cache")"),
        Field("AuditNonHMACRequestKeys", &R::AuditNonHMACRequestKeys,
              R"(json:"audit_non_hmac_request_keys,omitempty")"),
        Field("AuditNonHMACResponseKeys", &R::AuditNonHMACResponseKeys,
              R"(json:"audit_non_hmac_response_keys,omitempty")"),
        Field("ListingVisibility", &R::ListingVisibility, R"(json:"listing_visibility,omitempty")"),
        Field("PassthroughRequestHeaders", &R::PassthroughRequestHeaders,
              R"(json:"passthrough_request_headers,omitempty")"),
        Field("AllowedResponseHeaders", &R::AllowedResponseHeaders,
              R"(json:"allowed_response_headers,omitempty")"),
        Field("TokenType", &R::TokenType, R"(json:"token_type,omitempty")"),
        Field("AllowedManagedKeys", &R::AllowedManagedKeys,
              R"(json:"allowed_managed_keys,omitempty")"),
        Field("PluginVersion", &R::PluginVersion, R"(json:"plugin_version,omitempty")"),
        Field("OverridePinnedVersion", &R::OverridePinnedVersion,
              R"(json:"override_pinned_version,omitempty")"),
        Field("UserLockoutConfig", &R::UserLockoutConfig,
              R"(json:"user_lockout_config,omitempty")"),
        Field("DelegatedAuthAccessors", &R::DelegatedAuthAccessors,
              R"(json:"delegated_auth_accessors,omitempty")"),
        Field("IdentityTokenKey", &R::IdentityTokenKey, R"(json:"identity_token_key,omitempty")"),
        Field("TrimRequestTrailingSlashes", &R::TrimRequestTrailingSlashes,
              R"(json:"trim_request_trailing_slashes,omitempty")"),
        Field("PluginName", &R::PluginName, R"(json:"plugin_name,omitempty")"));
  }
};

// Body of a new mount. The mount's path is no member: it is passed to Sys::Mount beside this
// record and ends up in the URL. All keys are written whatever their value, except plugin_name,
// which is left out when empty.
struct MountInput {
  std::string Type, Description;
  // Held by value, so "config" is an object in every body. Left untouched, it still contributes
  // the four keys that MountConfigInput writes unconditionally.
  MountConfigInput Config;
  bool Local = false, SealWrap = false, ExternalEntropyAccess = false;
  // Not the same as Config.Options: both are written as "options", at different depths, and
  // setting one leaves the other null.
  Nullable<StringMap> Options;  // absent: written as null
  std::string PluginName;
  static constexpr auto Fields() {
    using R = MountInput;
    return std::make_tuple(Field("Type", &R::Type, R"(json:"type")"),
                           Field("Description", &R::Description, R"(json:"description")"),
                           Field("Config", &R::Config, R"(json:"config")"),
                           Field("Local", &R::Local, R"(json:"local")"),
                           Field("SealWrap", &R::SealWrap, R"(json:"seal_wrap")"),
                           Field("ExternalEntropyAccess", &R::ExternalEntropyAccess,
                                 R"(json:"external_entropy_access")"),
                           Field("Options", &R::Options, R"(json:"options")"),
                           Field("PluginName", &R::PluginName, R"(json:"plugin_name,omitempty")"));
  }
};

// Each member is written when present, also when empty.
struct TuneUserLockoutConfigInput {
  Nullable<std::string> LockoutThreshold, LockoutDuration, LockoutCounterResetDuration;
  // A false that is present is sent as false; only an absent flag leaves lockout_disable out.
  Nullable<bool> DisableLockout;
  static constexpr auto Fields() {
    using R = TuneUserLockoutConfigInput;
    // Same keys in the same order as UserLockoutConfigInput, so equal non-empty values give equal
    // bytes in both forms. Change a key in both places or the two ways of writing a lockout drift
    // apart.
    return std::make_tuple(
        Field("LockoutThreshold", &R::LockoutThreshold, R"(json:"lockout_threshold,omitempty")"),
        Field("LockoutDuration", &R::LockoutDuration, R"(json:"lockout_duration,omitempty")"),
        Field("LockoutCounterResetDuration", &R::LockoutCounterResetDuration,
              R"(json:"lockout_counter_reset_duration,omitempty")"),
        Field("DisableLockout", &R::DisableLockout, R"(json:"lockout_disable,omitempty")"));
  }
};

// The members of MountConfigInput, each written only when present.
struct TuneMountConfigInput {
  // Present but holding no map: written as null.
  Nullable<Nullable<StringMap>> Options;
  // Here the TTLs can be absent, unlike in MountConfigInput. An untouched record is written as {},
  // and one with only an empty description as {"description":""}, so no TTL is sent by accident.
  Nullable<std::string> DefaultLeaseTTL, Description, MaxLeaseTTL;
  // MountConfigInput sends false when nothing was set; here the key is missing unless the caller
  // gave a value.
  Nullable<bool> ForceNoCache;
  // A list that is present keeps its key in the body even when it has no elements, and an absent
  // list has no key. The distinction holds for each list in this record.
  Nullable<StringList> AuditNonHMACRequestKeys, AuditNonHMACResponseKeys;
  Nullable<std::string> ListingVisibility;
  Nullable<StringList> PassthroughRequestHeaders, AllowedResponseHeaders;
  Nullable<std::string> TokenType;
  Nullable<StringList> AllowedManagedKeys;
  Nullable<std::string> PluginVersion;
  Nullable<bool> OverridePinnedVersion;
  // Uses the tune form of the lockout record, so that presence decides at both levels: the outer
  // key needs the record, and each inner key needs its own value.
  Nullable<TuneUserLockoutConfigInput> UserLockoutConfig;
  Nullable<StringList> DelegatedAuthAccessors;
  Nullable<std::string> IdentityTokenKey;
  Nullable<bool> TrimRequestTrailingSlashes;
  Nullable<std::string> PluginName;
  static constexpr auto Fields() {
    using R = TuneMountConfigInput;
    // Keep in step with MountConfigInput::Fields. The keys and their order are the same; the
    // difference is that options, the two TTL keys and force_no_cache have omitempty here as well.
    return std::make_tuple(
        Field("Options", &R::Options, R"(json:"options,omitempty")"),
        Field("DefaultLeaseTTL", &R::DefaultLeaseTTL, R"(json:"default_lease_ttl,omitempty")"),
        Field("Description", &R::Description, R"(json:"description,omitempty")"),
        Field("MaxLeaseTTL", &R::MaxLeaseTTL, R"(json:"max_lease_ttl,omitempty")"),
        Field("ForceNoCache", &R::ForceNoCache, R"(json:"force_no_cache,omitempty")"),
        Field("AuditNonHMACRequestKeys", &R::AuditNonHMACRequestKeys,
              R"(json:"audit_non_hmac_request_keys,omitempty")"),
        Field("AuditNonHMACResponseKeys", &R::AuditNonHMACResponseKeys,
              R"(json:"audit_non_hmac_response_keys,omitempty")"),
        Field("ListingVisibility", &R::ListingVisibility, R"(json:"listing_visibility,omitempty")"),
        Field("PassthroughRequestHeaders", &R::PassthroughRequestHeaders,
              R"(json:"passthrough_request_headers,omitempty")"),
        Field("AllowedResponseHeaders", &R::AllowedResponseHeaders,
              R"(json:"allowed_response_headers,omitempty")"),
        Field("TokenType", &R::TokenType, R"(json:"token_type,omitempty")"),
        Field("AllowedManagedKeys", &R::AllowedManagedKeys,
              R"(json:"allowed_managed_keys,omitempty")"),
        Field("PluginVersion", &R::PluginVersion, R"(json:"plugin_version,omitempty")"),
        Field("OverridePinnedVersion", &R::OverridePinnedVersion,
              R"(json:"override_pinned_version,omitempty")"),
        Field("UserLockoutConfig", &R::UserLockoutConfig,
              R"(json:"user_lockout_config,omitempty")"),
        Field("DelegatedAuthAccessors", &R::DelegatedAuthAccessors,
              R"(json:"delegated_auth_accessors,omitempty")"),
        Field("IdentityTokenKey", &R::IdentityTokenKey, R"(json:"identity_token_key,omitempty")"),
        Field("TrimRequestTrailingSlashes", &R::TrimRequestTrailingSlashes,
              R"(json:"trim_request_trailing_slashes,omitempty")"),
        Field("PluginName", &R::PluginName, R"(json:"plugin_name,omitempty")"));
  }
};

// Lockout settings as the server reports them, with numbers where the input records have texts. A
// reply holding {"lockout_threshold":3} gives the integer 3, and the members it does not mention
// keep their initial values.
struct UserLockoutConfigOutput {
  // A zero here, as in the two durations, can mean either a reported zero or a key the reply did
  // not have.
  std::uint64_t LockoutThreshold = 0;
  std::int64_t LockoutDuration = 0, LockoutCounterReset = 0;
  // Optional, unlike the numbers, so that a reply without the flag can be told from one that
  // reports false.
  std::optional<bool> DisableLockout;
  static constexpr auto Fields() {
    using R = UserLockoutConfigOutput;
    return std::make_tuple(
        Field("LockoutThreshold", &R::LockoutThreshold,
              R"(json:"lockout_threshold,omitempty" mapstructure:"lockout_threshold")"),
        Field("LockoutDuration", &R::LockoutDuration,
              R"(json:"lockout_duration,omitempty" mapstructure:"lockout_duration")"),
        Field("LockoutCounterReset", &R::LockoutCounterReset,
              R"(json:"lockout_counter_reset,omitempty" mapstructure:"lockout_counter_reset")"),
        Field("DisableLockout", &R::DisableLockout,
              R"(json:"disable_lockout,omitempty" mapstructure:"disable_lockout")"));
  }
};

// Settings of a mount as the server reports them. The record is read in two places: as the
// "config" object inside MountOutput, and as the whole data map of the tune endpoint, where
// {"default_lease_ttl":30} is enough for MountConfig to succeed. Options, description and plugin
// version are not here but on MountOutput.
struct MountConfigOutput {
  // Integers, while the input records take texts such as "1h".
  std::int64_t DefaultLeaseTTL = 0, MaxLeaseTTL = 0;
  bool ForceNoCache = false;
  StringList AuditNonHMACRequestKeys, AuditNonHMACResponseKeys;
  std::string ListingVisibility;
  StringList PassthroughRequestHeaders, AllowedResponseHeaders;
  std::string TokenType;
  StringList AllowedManagedKeys;
  // Filled from "user_lockout_config" too, so that a tuned lockout is seen when read back.
  std::optional<UserLockoutConfigOutput> UserLockoutConfig;
  StringList DelegatedAuthAccessors;
  std::string IdentityTokenKey;
  // Plain flags: a missing key and a reported false look the same here, although the input records
  // keep absent and false apart.
  bool TrimRequestTrailingSlashes = false, OverridePinnedVersion = false;
  std::string PluginName;
  static constexpr auto Fields() {
    using R = MountConfigOutput;
    // Each entry names its key twice, once for json and once for mapstructure. Reading a reply's
    // data map goes by the second, so a key changed only in the json part does not change what is
    // read.
    return std::make_tuple(
        Field("DefaultLeaseTTL", &R::DefaultLeaseTTL,
              R"(json:"default_lease_ttl" mapstructure:"default_lease_ttl")"),
        Field("MaxLeaseTTL", &R::MaxLeaseTTL,
              R"(json:"max_lease_ttl" mapstructure:"max_lease_ttl")"),
        Field("ForceNoCache", &R::ForceNoCache,
              R"(json:"force_no_cache" mapstructure:"force_no_cache")"),
        Field(
            "AuditNonHMACRequestKeys", &R::AuditNonHMACRequestKeys,
            R"(json:"audit_non_hmac_request_keys,omitempty" mapstructure:"audit_non_hmac_request_keys")"),
        Field(
            "AuditNonHMACResponseKeys", &R::AuditNonHMACResponseKeys,
            R"(json:"audit_non_hmac_response_keys,omitempty" mapstructure:"audit_non_hmac_response_keys")"),
        Field("ListingVisibility", &R::ListingVisibility,
              R"(json:"listing_visibility,omitempty" mapstructure:"listing_visibility")"),
        Field(
            "PassthroughRequestHeaders", &R::PassthroughRequestHeaders,
            R"(json:"passthrough_request_headers,omitempty" mapstructure:"passthrough_request_headers")"),
        Field(
            "AllowedResponseHeaders", &R::AllowedResponseHeaders,
            R"(json:"allowed_response_headers,omitempty" mapstructure:"allowed_response_headers")"),
        Field("TokenType", &R::TokenType,
              R"(json:"token_type,omitempty" mapstructure:"token_type")"),
        Field("AllowedManagedKeys", &R::AllowedManagedKeys,
              R"(json:"allowed_managed_keys,omitempty" mapstructure:"allowed_managed_keys")"),
        Field("UserLockoutConfig", &R::UserLockoutConfig,
              R"(json:"user_lockout_config,omitempty" mapstructure:"user_lockout_config")"),
        Field(
            "DelegatedAuthAccessors", &R::DelegatedAuthAccessors,
            R"(json:"delegated_auth_accessors,omitempty" mapstructure:"delegated_auth_accessors")"),
        Field("IdentityTokenKey", &R::IdentityTokenKey,
              R"(json:"identity_token_key,omitempty" mapstructure:"identity_token_key")"),
        Field(
            "TrimRequestTrailingSlashes", &R::TrimRequestTrailingSlashes,
            R"(json:"trim_request_trailing_slashes,omitempty" mapstructure:"trim_request_trailing_slashes")"),
        Field("OverridePinnedVersion", &R::OverridePinnedVersion,
              R"(json:"override_pinned_version,omitempty" mapstructure:"override_pinned_version")"),
        Field("PluginName", &R::PluginName,
              R"(json:"plugin_name,omitempty" mapstructure:"plugin_name")"));
  }
};

// One mount as the server describes it, the result of GetMount. The settings that tuning changes
// are nested in Config; the members around it identify the mount and the plugin behind it.
struct MountOutput {
  std::string UUID, Type, Description, Accessor;
  MountConfigOutput Config;
  // The values are texts: a version option arrives as "2", not as the number 2.
  StringMap Options;
  bool Local = false, SealWrap = false, ExternalEntropyAccess = false;
  // RunningVersion is kept apart from PluginVersion because the two can differ: a reply may have
  // an empty plugin_version next to a running_plugin_version of "v1.0.0+builtin".
  std::string PluginVersion, RunningVersion, RunningSha256, DeprecationStatus;
  static constexpr auto Fields() {
    using R = MountOutput;
    // The first seven entries give no key and are matched by member name without regard to case,
    // so "uuid" fills UUID and "local" fills Local. Renaming one of these members changes what is
    // read. Keys with an underscore, such as seal_wrap, do not match a member name and must be
    // spelled out.
    return std::make_tuple(
        Field("UUID", &R::UUID, ""), Field("Type", &R::Type, ""),
        Field("Description", &R::Description, ""), Field("Accessor", &R::Accessor, ""),
        Field("Config", &R::Config, ""), Field("Options", &R::Options, ""),
        Field("Local", &R::Local, ""),
        Field("SealWrap", &R::SealWrap, R"(json:"seal_wrap" mapstructure:"seal_wrap")"),
        Field("ExternalEntropyAccess", &R::ExternalEntropyAccess,
              R"(json:"external_entropy_access" mapstructure:"external_entropy_access")"),
        Field("PluginVersion", &R::PluginVersion,
              R"(json:"plugin_version" mapstructure:"plugin_version")"),
        Field("RunningVersion", &R::RunningVersion,
              R"(json:"running_plugin_version" mapstructure:"running_plugin_version")"),
        Field("RunningSha256", &R::RunningSha256,
              R"(json:"running_sha256" mapstructure:"running_sha256")"),
        Field("DeprecationStatus", &R::DeprecationStatus,
              R"(json:"deprecation_status" mapstructure:"deprecation_status")"));
  }
};

// Reply to the start of a remount. The identifier goes into the path of the status requests that
// follow: "m1" is polled at /v1/sys/remount/status/m1.
struct MountMigrationOutput {
  std::string MigrationID;
  static constexpr auto Fields() {
    // Only a mapstructure key is given, as the record is read from a reply's data map and is no
    // request body.
    return std::make_tuple(
        Field("MigrationID", &MountMigrationOutput::MigrationID, R"(mapstructure:"migration_id")"));
  }
};

struct MountMigrationStatusInfo {
  // The status is kept as text. Remount asks again on "in-progress" and ends on "success" or
  // "failure".
  std::string SourceMount, TargetMount, MigrationStatus;
  static constexpr auto Fields() {
    using R = MountMigrationStatusInfo;
    // The status sits under plain "status", not under a key made from the member's name.
    return std::make_tuple(
        Field("SourceMount", &R::SourceMount, R"(mapstructure:"source_mount")"),
        Field("TargetMount", &R::TargetMount, R"(mapstructure:"target_mount")"),
        Field("MigrationStatus", &R::MigrationStatus, R"(mapstructure:"status")"));
  }
};

struct MountMigrationStatusOutput {
  std::string MigrationID;
  // Optional because a reply may hold the migration_id alone. Remount takes a missing record as
  // not finished yet and polls again, so it must stay distinguishable from one with an empty
  // status.
  std::optional<MountMigrationStatusInfo> MigrationInfo;
  static constexpr auto Fields() {
    using R = MountMigrationStatusOutput;
    // The inner record is read through its own Fields, so the status of a reply is found at
    // migration_info, then status.
    return std::make_tuple(
        Field("MigrationID", &R::MigrationID, R"(mapstructure:"migration_id")"),
        Field("MigrationInfo", &R::MigrationInfo, R"(mapstructure:"migration_info")"));
  }
};

}  // namespace zvk::cellarix::api

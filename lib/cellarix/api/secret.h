// Secrets as the server returns them, the parsing of reply bodies into them, and the token
// accessors that read a token's properties from either the auth block or the data.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "lib/base/error.h"
#include "lib/record/record.h"
#include "lib/retryhttp/io.h"
#include "lib/zvjson/codec.h"
#include "lib/zvjson/free.h"

namespace zvk::cellarix::api {

using record::Field;
using zvjson::FreeValue;
using zvjson::Nullable;
using FreeMap = std::map<std::string, FreeValue>;

struct MFAMethodID {
  std::string Type;
  std::string ID;
  bool UsesPasscode = false;
  std::string Name;
  bool SelfEnrollmentEnabled = false;
  static constexpr auto Fields() {
    return std::make_tuple(
        Field("Type", &MFAMethodID::Type, R"(json:"type,omitempty")"),
        Field("ID", &MFAMethodID::ID, R"(json:"id,omitempty")"),
        Field("UsesPasscode", &MFAMethodID::UsesPasscode, R"(json:"uses_passcode,omitempty")"),
        Field("Name", &MFAMethodID::Name, R"(json:"name,omitempty")"),
        Field("SelfEnrollmentEnabled", &MFAMethodID::SelfEnrollmentEnabled,
              R"(json:"self_enrollment_enabled,omitempty")"));
  }
};

struct MFAConstraintAny {
  std::vector<MFAMethodID> Any;
  static constexpr auto Fields() {
    return std::make_tuple(Field("Any", &MFAConstraintAny::Any, R"(json:"any,omitempty")"));
  }
};

struct MFARequirement {
  std::string MFARequestID;
  std::map<std::string, MFAConstraintAny> MFAConstraints;
  static constexpr auto Fields() {
    return std::make_tuple(
        Field("MFARequestID", &MFARequirement::MFARequestID, R"(json:"mfa_request_id,omitempty")"),
        Field("MFAConstraints", &MFARequirement::MFAConstraints,
              R"(json:"mfa_constraints,omitempty")"));
  }
};

struct SecretAuth {
  std::string ClientToken;
  std::string Accessor;
  std::vector<std::string> Policies;
  std::vector<std::string> TokenPolicies;
  std::vector<std::string> IdentityPolicies;
  std::map<std::string, std::string> Metadata;
  bool Orphan = false;
  std::string EntityID;
  std::int64_t LeaseDuration = 0;
  bool Renewable = false;
  Nullable<api::MFARequirement> MFARequirement;
  static constexpr auto Fields() {
    return std::make_tuple(
        Field("ClientToken", &SecretAuth::ClientToken, R"(json:"client_token")"),
        Field("Accessor", &SecretAuth::Accessor, R"(json:"accessor")"),
        Field("Policies", &SecretAuth::Policies, R"(json:"policies")"),
        Field("TokenPolicies", &SecretAuth::TokenPolicies, R"(json:"token_policies")"),
        Field("IdentityPolicies", &SecretAuth::IdentityPolicies, R"(json:"identity_policies")"),
        Field("Metadata", &SecretAuth::Metadata, R"(json:"metadata")"),
        Field("Orphan", &SecretAuth::Orphan, R"(json:"orphan")"),
        Field("EntityID", &SecretAuth::EntityID, R"(json:"entity_id")"),
        Field("LeaseDuration", &SecretAuth::LeaseDuration, R"(json:"lease_duration")"),
        Field("Renewable", &SecretAuth::Renewable, R"(json:"renewable")"),
        Field("MFARequirement", &SecretAuth::MFARequirement, R"(json:"mfa_requirement")"));
  }
};

// A time point kept as its RFC 3339 text.
struct SecretWrapInfo {
  std::string Token;
  std::string Accessor;
  std::int64_t TTL = 0;
  std::string CreationTime;
  std::string CreationPath;
  std::string WrappedAccessor;
  static constexpr auto Fields() {
    return std::make_tuple(
        Field("Token", &SecretWrapInfo::Token, R"(json:"token")"),
        Field("Accessor", &SecretWrapInfo::Accessor, R"(json:"accessor")"),
        Field("TTL", &SecretWrapInfo::TTL, R"(json:"ttl")"),
        Field("CreationTime", &SecretWrapInfo::CreationTime, R"(json:"creation_time")"),
        Field("CreationPath", &SecretWrapInfo::CreationPath, R"(json:"creation_path")"),
        Field("WrappedAccessor", &SecretWrapInfo::WrappedAccessor, R"(json:"wrapped_accessor")"));
  }
};

struct Secret {
  std::string RequestID;
  std::string LeaseID;
  std::int64_t LeaseDuration = 0;
  bool Renewable = false;
  // Absent unless the reply held data; numbers keep their decimal text.
  Nullable<FreeMap> Data;
  Nullable<std::vector<std::string>> Warnings;
  Nullable<SecretAuth> Auth;
  Nullable<SecretWrapInfo> WrapInfo;
  std::string MountType;

  static constexpr auto Fields() {
    return std::make_tuple(
        Field("RequestID", &Secret::RequestID, R"(json:"request_id")"),
        Field("LeaseID", &Secret::LeaseID, R"(json:"lease_id")"),
        Field("LeaseDuration", &Secret::LeaseDuration, R"(json:"lease_duration")"),
        Field("Renewable", &Secret::Renewable, R"(json:"renewable")"),
        Field("Data", &Secret::Data, R"(json:"data")"),
        Field("Warnings", &Secret::Warnings, R"(json:"warnings")"),
        Field("Auth", &Secret::Auth, R"(json:"auth,omitempty")"),
        Field("WrapInfo", &Secret::WrapInfo, R"(json:"wrap_info,omitempty")"),
        Field("MountType", &Secret::MountType, R"(json:"mount_type,omitempty")"));
  }

  // Every field at its zero value (an empty map or list that a reply held is not zero).
  bool IsZero() const;

  // The data member `key` when present and not null.
  std::optional<FreeValue> DataValue(std::string_view key) const;

  Result<std::string> TokenID() const;
  Result<std::string> TokenAccessor() const;
  Result<std::int64_t> TokenRemainingUses() const;
  // Also stores what it found in Auth.
  Result<std::vector<std::string>> TokenPolicies();
  Result<std::optional<std::map<std::string, std::string>>> TokenMetadata() const;
  Result<bool> TokenIsRenewable() const;
  Result<std::chrono::nanoseconds> TokenTTL() const;
};

// The token accessors on a secret that may be absent: without one they give "", "", -1, no list,
// no map, false and 0, each without error.
Result<std::string> TokenID(const std::optional<Secret>& s);
Result<std::string> TokenAccessor(const std::optional<Secret>& s);
Result<std::int64_t> TokenRemainingUses(const std::optional<Secret>& s);
Result<std::vector<std::string>> TokenPolicies(std::optional<Secret>& s);
Result<std::optional<std::map<std::string, std::string>>> TokenMetadata(
    const std::optional<Secret>& s);
Result<bool> TokenIsRenewable(const std::optional<Secret>& s);
Result<std::chrono::nanoseconds> TokenTTL(const std::optional<Secret>& s);

// A reply body as a secret: none for an empty body; an error list beside other members becomes
// one error; a plain object without secret members becomes the data.
[[nodiscard]] Result<std::optional<Secret>> ParseSecret(retryhttp::Reader& r);
[[nodiscard]] Result<std::optional<Secret>> ParseSecretText(std::string body);

// Typed payload of the error for a body that held only white space: the end of input was reached
// before a value.
struct EndOfInput {};

}  // namespace zvk::cellarix::api

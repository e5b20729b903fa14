// Records and string enums of the hosted secrets service, API version 2023-11-28: the reply of
// the open-secret call with the secret, its dynamic instance, its rotating and static versions and
// its sync states; the platform's error status; and the service's enums. Every record validates,
// encodes and decodes itself; every enum validates itself.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "lib/base/context.h"
#include "lib/base/error.h"
#include "lib/json/value.h"
#include "lib/openapi/strfmt.h"
#include "lib/record/decode.h"
#include "lib/record/record.h"

namespace zvk::qrm::models {

using openapi::DateTime;
using openapi::Registry;

// A value held by reference: absent when the member is missing or JSON null.
template <class T>
struct Ref : std::optional<T> {
  using std::optional<T>::optional;
  using std::optional<T>::operator=;

  // Null clears any value held before. Anything else is decoded into a separate object first, so a
  // failed decode leaves the earlier value as it was.
  [[nodiscard]] Result<void> DecodeJSON(json::Value v) {
    if (v.IsNull()) {
      this->reset();
      return {};
    }
    // T must be default constructible; members that the JSON does not mention keep the defaults
    // set here.
    T fresh;
    if (auto r = record::Decode(v, fresh); !r) return r;
    *this = std::move(fresh);
    return {};
  }
};

// The operations every record offers besides Validate; `T` is the record.
template <class T>
struct Model {
  // The record's JSON text.
  [[nodiscard]] Result<std::string> MarshalBinary() const;
  // Decodes `data` into a fresh record and, only when that succeeds, takes its content.
  [[nodiscard]] Result<void> UnmarshalBinary(std::string_view data);
  // No record here has context-dependent checks.
  [[nodiscard]] Result<void> ContextValidate(const Context&, const Registry* = nullptr) const {
    return {};
  }
};

// The JSON text of `r`; an absent record gives an empty text.
template <class T>
[[nodiscard]] Result<std::string> MarshalBinary(const T* r) {
  // This is a success with no text, not JSON null, so a caller that needs a JSON document has to
  // test the pointer first.
  if (!r) return std::string();
  return r->MarshalBinary();
}

// Holds nothing but the type text, so any further members of a detail object are absent from the
// text written for it.
struct ProtobufAny : Model<ProtobufAny> {
  std::string AtType;

  [[nodiscard]] Result<void> Validate(const Registry* formats = nullptr) const;
  static constexpr auto Fields() {
    return std::make_tuple(record::Field("AtType", &ProtobufAny::AtType, R"(json:"@type")"));
  }
};

// When written, a zero code and an empty message are left out, while "details" is present in every
// case.
struct GooglerpcStatus : Model<GooglerpcStatus> {
  int32_t Code = 0;
  // Absence is possible at two levels: the list as a whole, and each element in it. Test both
  // before use.
  Ref<std::vector<Ref<ProtobufAny>>> Details;
  std::string Message;

  [[nodiscard]] Result<void> Validate(const Registry* formats = nullptr) const;
  // The JSON names stand here and again in this record's Encode overload in models.cc. A member
  // that is added, renamed or moved must be changed in both places; the same holds for the other
  // records.
  static constexpr auto Fields() {
    using S = GooglerpcStatus;
    return std::make_tuple(record::Field("Code", &S::Code, R"(json:"code")"),
                           record::Field("Details", &S::Details, R"(json:"details")"),
                           record::Field("Message", &S::Message, R"(json:"message")"));
  }
};

// Inside a secret, a state with all three members unset is treated as missing, and the secret's
// Validate then reports it as required.
struct Secrets20231128SyncStatus : Model<Secrets20231128SyncStatus> {
  std::string LastErrorCode;
  std::string Status;
  // A zero date-time skips the format check but is still written, so the text can show a time that
  // was never set. This applies to the date-times of the other records too.
  DateTime UpdatedAt;

  [[nodiscard]] Result<void> Validate(const Registry* formats = nullptr) const;
  static constexpr auto Fields() {
    using S = Secrets20231128SyncStatus;
    return std::make_tuple(
        record::Field("LastErrorCode", &S::LastErrorCode, R"(json:"last_error_code")"),
        record::Field("Status", &S::Status, R"(json:"status")"),
        record::Field("UpdatedAt", &S::UpdatedAt, R"(json:"updated_at")"));
  }
};

struct Secrets20231128OpenSecretStaticVersion : Model<Secrets20231128OpenSecretStaticVersion> {
  DateTime CreatedAt;
  std::string CreatedByID;
  std::string Value;
  // Version 0 is left out of the text, so zero and "no version" are the same to a reader.
  int64_t Version = 0;

  [[nodiscard]] Result<void> Validate(const Registry* formats = nullptr) const;
  static constexpr auto Fields() {
    using S = Secrets20231128OpenSecretStaticVersion;
    return std::make_tuple(record::Field("CreatedAt", &S::CreatedAt, R"(json:"created_at")"),
                           record::Field("CreatedByID", &S::CreatedByID, R"(json:"created_by_id")"),
                           record::Field("Value", &S::Value, R"(json:"value")"),
                           record::Field("Version", &S::Version, R"(json:"version")"));
  }
};

// Its three date-times are the only members that Validate looks at; keys, values and version are
// taken as they are.
struct Secrets20231128OpenSecretRotatingVersion : Model<Secrets20231128OpenSecretRotatingVersion> {
  DateTime CreatedAt;
  std::string CreatedByID;
  DateTime ExpiresAt;
  // Absent and empty differ here: the first is written as null, the second as []. Values below
  // behaves otherwise, and disappears from the text when empty.
  Ref<std::vector<std::string>> Keys;
  // Zero when no revocation time was given; test IsZero before treating it as a time, because the
  // key is written regardless.
  DateTime RevokedAt;
  std::map<std::string, std::string> Values;
  int64_t Version = 0;

  [[nodiscard]] Result<void> Validate(const Registry* formats = nullptr) const;
  static constexpr auto Fields() {
    using S = Secrets20231128OpenSecretRotatingVersion;
    return std::make_tuple(record::Field("CreatedAt", &S::CreatedAt, R"(json:"created_at")"),
                           record::Field("CreatedByID", &S::CreatedByID, R"(json:"created_by_id")"),
                           record::Field("ExpiresAt", &S::ExpiresAt, R"(json:"expires_at")"),
                           record::Field("Keys", &S::Keys, R"(json:"keys")"),
                           record::Field("RevokedAt", &S::RevokedAt, R"(json:"revoked_at")"),
                           record::Field("Values", &S::Values, R"(json:"values")"),
                           record::Field("Version", &S::Version, R"(json:"version")"));
  }
};

struct Secrets20231128OpenSecretDynamicInstance : Model<Secrets20231128OpenSecretDynamicInstance> {
  DateTime CreatedAt;
  DateTime ExpiresAt;
  // Kept as text and not parsed or checked by Validate, so code that needs a duration must handle
  // malformed input itself.
  std::string TTL;
  // The dynamic secret's current values by name.
  std::map<std::string, std::string> Values;

  [[nodiscard]] Result<void> Validate(const Registry* formats = nullptr) const;
  static constexpr auto Fields() {
    using S = Secrets20231128OpenSecretDynamicInstance;
    return std::make_tuple(record::Field("CreatedAt", &S::CreatedAt, R"(json:"created_at")"),
                           record::Field("ExpiresAt", &S::ExpiresAt, R"(json:"expires_at")"),
                           record::Field("TTL", &S::TTL, R"(json:"ttl")"),
                           record::Field("Values", &S::Values, R"(json:"values")"));
  }
};

// The dynamic instance and the rotating and static versions are independent optional members.
// Validate checks those that are present, but does not demand one, forbid several, or compare them
// with Type, so readers must test the one they need.
struct Secrets20231128OpenSecret : Model<Secrets20231128OpenSecret> {
  DateTime CreatedAt;
  std::string CreatedByID;
  Ref<Secrets20231128OpenSecretDynamicInstance> DynamicInstance;
  int64_t LatestVersion = 0;
  std::string Name;
  std::string Provider;
  Ref<Secrets20231128OpenSecretRotatingVersion> RotatingVersion;
  Ref<Secrets20231128OpenSecretStaticVersion> StaticVersion;
  // An absent entry can be held and is written as null, but Validate refuses it, as it does an
  // entry with nothing set. Check an entry before dereferencing it unless the record has been
  // validated.
  std::map<std::string, Ref<Secrets20231128SyncStatus>> SyncStatus;
  // Plain text that Validate does not compare with any list, so code that branches on it needs a
  // case for unknown values.
  std::string Type;

  [[nodiscard]] Result<void> Validate(const Registry* formats = nullptr) const;
  static constexpr auto Fields() {
    using S = Secrets20231128OpenSecret;
    return std::make_tuple(
        record::Field("CreatedAt", &S::CreatedAt, R"(json:"created_at")"),
        record::Field("CreatedByID", &S::CreatedByID, R"(json:"created_by_id")"),
        record::Field("DynamicInstance", &S::DynamicInstance, R"(json:"dynamic_instance")"),
        record::Field("LatestVersion", &S::LatestVersion, R"(json:"latest_version")"),
        record::Field("Name", &S::Name, R"(json:"name")"),
        record::Field("Provider", &S::Provider, R"(json:"provider")"),
        record::Field("RotatingVersion", &S::RotatingVersion, R"(json:"rotating_version")"),
        record::Field("StaticVersion", &S::StaticVersion, R"(json:"static_version")"),
        record::Field("SyncStatus", &S::SyncStatus, R"(json:"sync_status")"),
        record::Field("Type", &S::Type, R"(json:"type")"));
  }
};

// A reply without a secret is valid and is written as {}, so a successful decode and Validate do
// not prove that Secret is set.
struct Secrets20231128OpenAppSecretResponse : Model<Secrets20231128OpenAppSecretResponse> {
  Ref<Secrets20231128OpenSecret> Secret;

  [[nodiscard]] Result<void> Validate(const Registry* formats = nullptr) const;
  static constexpr auto Fields() {
    return std::make_tuple(
        record::Field("Secret", &Secrets20231128OpenAppSecretResponse::Secret, R"(json:"secret")"));
  }
};

// A string enum of the service: any text, valid when it is one of kAllowed (compared exactly).
template <const auto& kAllowed>
struct StringEnum {
  // Starts out empty, and none of the lists below contains an empty text, so an enum must be given
  // a value before it can be valid. Assigning an unlisted text is possible and is noticed only by
  // Validate.
  std::string Value;

  // The view refers to the list with static lifetime that the type was made from, so it may be
  // kept after the enum object is gone.
  static std::span<const std::string_view> Allowed() { return kAllowed; }
  [[nodiscard]] Result<void> Validate(const Registry* = nullptr) const;
  [[nodiscard]] Result<void> ContextValidate(const Context&, const Registry* = nullptr) const {
    return {};
  }
  // A reference to a copy of the value.
  std::shared_ptr<StringEnum> Pointer() const { return std::make_shared<StringEnum>(*this); }
  // Compares the texts. Enums with different lists are different types, so they cannot be compared
  // with each other by mistake, even where they share a text.
  bool operator==(const StringEnum&) const = default;
};

// The failure of a value outside `allowed`: located in "body", listing the allowed values.
[[nodiscard]] Result<void> ValidateEnum(std::string_view value,
                                        std::span<const std::string_view> allowed);

// Defined in the header because every list makes its own type. It passes the list on to the plain
// function ValidateEnum, so the check itself exists once, in models.cc. The registry is ignored,
// since no text format is involved.
template <const auto& kAllowed>
Result<void> StringEnum<kAllowed>::Validate(const Registry*) const {
  return ValidateEnum(Value, kAllowed);
}

// N must match the number of texts. Too many do not compile, but too few do: Values<3> with two
// texts gets an empty third one, which would put the empty text on the list of allowed values.
template <size_t N>
using Values = std::array<std::string_view, N>;

// These lists are inline so that the whole program shares one object for each. StringEnum takes
// the list by reference, so this is also what makes an enum the same type in every source file.
inline constexpr Values<2> kBulkCreateAppKVSecretsRequestNameConflictPolicyValues{"FAIL", "UPDATE"};
inline constexpr Values<3> kGatewayVersionStatusValues{"VERSION_SUPPORTED", "VERSION_DEPRECATED",
                                                       "VERSION_OUT_OF_SUPPORT"};
// The only allowed value is the text "NULL_VALUE", which is not the same as a JSON null.
inline constexpr Values<1> kProtobufNullValueValues{"NULL_VALUE"};
inline constexpr Values<3> kSecrets20231128CapabilityValues{"DYNAMIC", "ROTATION", "SYNC"};
// "STATE_UNSPECIFIED" is a listed value like the rest, so passing Validate does not mean that a
// state is known.
inline constexpr Values<6> kSecrets20231128GatewayStatusValues{
    "STATE_UNSPECIFIED",         "STATE_PENDING",           "STATE_CONNECTED", "STATE_DISCONNECTED",
    "STATE_UNSUPPORTED_VERSION", "STATE_DEPRECATED_VERSION"};
inline constexpr Values<2> kSecrets20231128IntegrationCategoryValues{"ZORVANE", "ENV"};
inline constexpr Values<2> kSecrets20231128IntegrationTargetTypeValues{"WORKSPACE", "VARIABLE_SET"};
inline constexpr Values<3> kSecrets20231128LockOriginValues{"UNKNOWN_ORIGIN", "CUSTOMER",
                                                            "BILLING"};
// Three of the eleven texts have no "ROTATION_" prefix, so match whole texts instead of testing
// for the prefix.
inline constexpr Values<11> kSecrets20231128RotatingSecretStatusValues{
    "NONE",
    "ERRORED",
    "WAITING_FOR_NEXT_ROTATION",
    "ROTATION_STARTING",
    "ROTATION_STAGING_CREDENTIAL",
    "ROTATION_CREATING_CREDENTIAL",
    "ROTATION_TESTING_CREDENTIAL",
    "ROTATION_STORING_CREDENTIAL",
    "ROTATION_CHECKING_REVOCABLE",
    "ROTATION_REVOKING_CREDENTIAL",
    "ROTATION_MARKING_REVOKED"};
// "UNKNOWN" is accepted too, so code that picks behaviour by tier has to handle it explicitly.
inline constexpr Values<4> kSecrets20231128TierValues{"UNKNOWN", "FREE", "STANDARD", "PLUS"};
// The comparison is exact, so "PROJECT" is valid while "project" is not.
inline constexpr Values<2> kSyncConfigGitlabScopeValues{"PROJECT", "GROUP"};

using BulkCreateAppKVSecretsRequestNameConflictPolicy =
    StringEnum<kBulkCreateAppKVSecretsRequestNameConflictPolicyValues>;
using GatewayVersionStatus = StringEnum<kGatewayVersionStatusValues>;
using ProtobufNullValue = StringEnum<kProtobufNullValueValues>;
using Secrets20231128Capability = StringEnum<kSecrets20231128CapabilityValues>;
using Secrets20231128GatewayStatus = StringEnum<kSecrets20231128GatewayStatusValues>;
// The category of a platform integration with the infrastructure-code service.
using Secrets20231128IntegrationCategory = StringEnum<kSecrets20231128IntegrationCategoryValues>;
// The type of a platform integration's target.
using Secrets20231128IntegrationTargetType =
    StringEnum<kSecrets20231128IntegrationTargetTypeValues>;
using Secrets20231128LockOrigin = StringEnum<kSecrets20231128LockOriginValues>;
using Secrets20231128RotatingSecretStatus = StringEnum<kSecrets20231128RotatingSecretStatusValues>;
using Secrets20231128Tier = StringEnum<kSecrets20231128TierValues>;
using SyncConfigGitlabScope = StringEnum<kSyncConfigGitlabScopeValues>;

}  // namespace zvk::qrm::models

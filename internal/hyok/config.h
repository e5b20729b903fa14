// The customer-held-key configuration that a job carries: the identity token for the key service
// login, the wrapped data key and the one key service section that is filled in.
#pragma once

#include <cstdint>
#include <string>
#include <tuple>

#include "lib/record/record.h"

namespace zvk::hyok {

using record::Field;

// The data key in its wrapped form, as the job delivers it.
struct EncryptedDataKey {
  std::string Id;
  std::string EncryptedDek;  // standard Base64
  // Pairs each member with its name and JSON tag for the record library. The tag is the name used
  // in the job's JSON, so renaming a member is harmless there while changing a tag is not. A new
  // member has to be added here by hand.
  static constexpr auto Fields() {
    return std::make_tuple(
        Field("Id", &EncryptedDataKey::Id, R"(json:"id")"),
        Field("EncryptedDek", &EncryptedDataKey::EncryptedDek, R"(json:"encrypted_dek")"));
  }
  bool operator==(const EncryptedDataKey&) const = default;
};

struct awsKmsConfig {
  std::string Region, RoleArn, KeyArn;
  static constexpr auto Fields() {
    return std::make_tuple(Field("Region", &awsKmsConfig::Region, R"(json:"region")"),
                           Field("RoleArn", &awsKmsConfig::RoleArn, R"(json:"role_arn")"),
                           Field("KeyArn", &awsKmsConfig::KeyArn, R"(json:"key_arn")"));
  }
  bool operator==(const awsKmsConfig&) const = default;
};

// KeyVaultUri holds both the vault's base address and the key name; NewAzureKMS splits it. An
// empty KeyVersion makes the requests address the key without a version.
struct azureKmsConfig {
  std::string ClientId, SubscriptionId, TenantId, KeyVaultUri, KeyVersion;
  static constexpr auto Fields() {
    return std::make_tuple(
        Field("ClientId", &azureKmsConfig::ClientId, R"(json:"client_id")"),
        Field("SubscriptionId", &azureKmsConfig::SubscriptionId, R"(json:"subscription_id")"),
        Field("TenantId", &azureKmsConfig::TenantId, R"(json:"tenant_id")"),
        Field("KeyVaultUri", &azureKmsConfig::KeyVaultUri, R"(json:"key_vault_uri")"),
        Field("KeyVersion", &azureKmsConfig::KeyVersion, R"(json:"key_version")"));
  }
  bool operator==(const azureKmsConfig&) const = default;
};

// Location and KeyLocation are separate settings with separate tags, so filling one does not fill
// the other.
struct gcpKmsConfig {
  std::string ProjectNumber, WorkloadPoolId, WorkloadProviderId, WorkloadProviderName,
      ServiceAccountEmail, Location, KeyLocation, KeyRingId, KeyId;
  static constexpr auto Fields() {
    using C = gcpKmsConfig;
    return std::make_tuple(
        Field("ProjectNumber", &C::ProjectNumber, R"(json:"project_number")"),
        Field("WorkloadPoolId", &C::WorkloadPoolId, R"(json:"workload_pool_id")"),
        Field("WorkloadProviderId", &C::WorkloadProviderId, R"(json:"workload_provider_id")"),
        Field("WorkloadProviderName", &C::WorkloadProviderName, R"(json:"workload_provider_name")"),
        Field("ServiceAccountEmail", &C::ServiceAccountEmail, R"(json:"service_account_email")"),
        Field("Location", &C::Location, R"(json:"location")"),
        Field("KeyLocation", &C::KeyLocation, R"(json:"key_location")"),
        Field("KeyRingId", &C::KeyRingId, R"(json:"key_ring_id")"),
        Field("KeyId", &C::KeyId, R"(json:"key_id")"));
  }
  bool operator==(const gcpKmsConfig&) const = default;
};

struct cellarixKmsConfig {
  // Some empty values have a meaning in NewCellarixKms: AuthPath falls back to "jwt", and
  // EncodedCACert leaves the default TLS settings alone. Despite its name, EncodedCACert is plain
  // PEM text and is not decoded.
  std::string Address, AuthPath, Namespace, Role, EncodedCACert, KeyName;
  // A number here, while the Azure section keeps its version as a string. A job that sends 0 looks
  // the same as one that sends nothing. The version that Encrypt reports comes from the engine's
  // answer, not from this field.
  int64_t KeyVersion = 0;
  static constexpr auto Fields() {
    using C = cellarixKmsConfig;
    return std::make_tuple(Field("Address", &C::Address, R"(json:"address")"),
                           Field("AuthPath", &C::AuthPath, R"(json:"auth_path")"),
                           Field("Namespace", &C::Namespace, R"(json:"namespace")"),
                           Field("Role", &C::Role, R"(json:"role")"),
                           Field("EncodedCACert", &C::EncodedCACert, R"(json:"encoded_cacert")"),
                           Field("KeyName", &C::KeyName, R"(json:"key_name")"),
                           Field("KeyVersion", &C::KeyVersion, R"(json:"key_version")"));
  }
  bool operator==(const cellarixKmsConfig&) const = default;
};

// A provider section counts as present when any of its fields is set.
struct Config {
  std::string IdentityToken;
  // The type is written with its namespace because the member has the same name and would
  // otherwise hide it inside the struct.
  hyok::EncryptedDataKey EncryptedDataKey;
  gcpKmsConfig GcpKmsConfig;
  cellarixKmsConfig CellarixKmsConfig;
  awsKmsConfig AwsKmsConfig;
  azureKmsConfig AzureKmsConfig;
  // The provider tags end in "_kms_key" although the members end in "KmsConfig"; the tags are what
  // a job must use.
  static constexpr auto Fields() {
    return std::make_tuple(
        Field("IdentityToken", &Config::IdentityToken, R"(json:"identity_token")"),
        Field("EncryptedDataKey", &Config::EncryptedDataKey, R"(json:"encrypted_data_key")"),
        Field("GcpKmsConfig", &Config::GcpKmsConfig, R"(json:"gcp_kms_key")"),
        Field("CellarixKmsConfig", &Config::CellarixKmsConfig, R"(json:"cellarix_kms_key")"),
        Field("AwsKmsConfig", &Config::AwsKmsConfig, R"(json:"aws_kms_key")"),
        Field("AzureKmsConfig", &Config::AzureKmsConfig, R"(json:"azure_kms_key")"));
  }
  // True when every field, nested ones included, is unset.
  bool Empty() const { return *this == Config{}; }
  // Compares member by member and descends into the sections through their own operator==, which
  // is why each of them defines one. Empty() rests on this, and a new member is covered without
  // further work.
  bool operator==(const Config&) const = default;
};

}  // namespace zvk::hyok

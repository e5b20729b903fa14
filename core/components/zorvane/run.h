// The run record: the data object of every run job, its decoding and its validation against the
// job's feature flags.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "core/components/zorvane/zvpolicy/policy_set.h"
#include "core/structs/structs.h"
#include "internal/feature/feature.h"
#include "internal/hyok/config.h"
#include "lib/base/error.h"
#include "lib/json/value.h"
#include "lib/record/record.h"

namespace zvk::zorvane {

using record::Field;

// One input variable of the run.
struct zvVar {
  // Copied out of the job's data even when the value's text is shared. Eval refuses a NUL byte in
  // it, and the error gives the variable's index, not its key.
  std::string key;
  // Filled only when the record decoder read the variable. plainVariable leaves it empty and sets
  // `sharedValue` instead, so read the text through Text(), not from here.
  std::string value;
  // Stays false when the member is absent. plainVariable takes only a JSON boolean here; with a
  // value such as "true" in quotes it gives up and leaves the variable to the record decoder.
  bool vsk = false;
  // Follows the same rule as `vsk`: false unless given.
  bool sensitive = false;
  // Not decoded: the value's text where it stands in the job's data, which the run keeps (see
  // run::source), rather than a copy in `value`: a job's variables may be tens of megabytes.
  std::string_view sharedValue{};

  // The value's text, shared or held.
  std::string_view Text() const {
    // The test is on the pointer, not on the length: a shared value that is the empty text has a
    // non-null pointer and counts as shared, while a default string_view has a null one. The view
    // returned points either into the job's data or into this object's `value`, so it must not
    // outlive them.
    return sharedValue.data() != nullptr ? sharedValue : std::string_view(value);
  }
  // The names the record decoder accepts. plainVariable compares the same four names by hand and
  // exactly, whereas the decoder folds case: a variable spelled with "Key" goes through the
  // decoder and holds its own copy of the text. A member added only here still decodes, since
  // plainVariable gives up on a key it does not know. `sharedValue` is left out because no key may
  // set it.
  static constexpr auto Fields() {
    return std::make_tuple(Field("key", &zvVar::key, R"(json:"key")"),
                           Field("value", &zvVar::value, R"(json:"value")"),
                           Field("vsk", &zvVar::vsk, R"(json:"vsk")"),
                           Field("sensitive", &zvVar::sensitive, R"(json:"sensitive")"));
  }
};

// A provider configuration written into the working directory as provider_<external_id>.zv.
struct ProviderSet {
  // Becomes part of a file name, so under the "provider-sets" flag Eval wants one plain path
  // component: "main" gives provider_main.zv, while an empty id, ".." or "a/b" is refused.
  // Validate also uses that file name as the source name for its parse.
  std::string external_id;
  // Validate passes an empty text without parsing it; it is Eval that refuses an empty one, before
  // it calls Validate.
  std::string configuration_vsk;
  // Both keys must be listed, since decodeRun rejects a key that no record names, also inside the
  // elements of a list.
  static constexpr auto Fields() {
    return std::make_tuple(
        Field("external_id", &ProviderSet::external_id, R"(json:"external_id")"),
        Field("configuration_vsk", &ProviderSet::configuration_vsk, R"(json:"configuration_vsk")"));
  }
};

// Parses the set's configuration text; error diagnostics fail it, warnings alone pass.
[[nodiscard]] Result<void> Validate(const ProviderSet& set);

// Serves both as the default record and as an element of the alias list. CheckTokens wants an
// identity token in either case, but an alias name only in the list, so a default record with an
// empty AliasName passes that check.
struct cellarixAuth {
  // All are kept as text, ClientTimeout included; nothing is converted or given a range when the
  // block is validated by CheckTokens, which reads only AliasName and IdentityToken.
  std::string AliasName, Address, IdentityToken, AuthPath, Namespace, Role, EncodedCACert,
      ClientTimeout;
  // Each entry ties a member to its key: the member's name, a pointer to it and a tag holding the
  // JSON key. A member without an entry is never filled, and its key in the data fails the strict
  // decoding.
  static constexpr auto Fields() {
    using R = cellarixAuth;
    // The keys are not a mechanical rewrite of the member names: EncodedCACert is read from
    // "encoded_cacert", without an underscore between "ca" and "cert".
    return std::make_tuple(Field("AliasName", &R::AliasName, R"(json:"alias_name")"),
                           Field("Address", &R::Address, R"(json:"address")"),
                           Field("IdentityToken", &R::IdentityToken, R"(json:"identity_token")"),
                           Field("AuthPath", &R::AuthPath, R"(json:"auth_path")"),
                           Field("Namespace", &R::Namespace, R"(json:"namespace")"),
                           Field("Role", &R::Role, R"(json:"role")"),
                           Field("EncodedCACert", &R::EncodedCACert, R"(json:"encoded_cacert")"),
                           Field("ClientTimeout", &R::ClientTimeout, R"(json:"client_timeout")"));
  }
};

// Has no IdentityToken member, so CheckTokens could not even be compiled for it, and
// validatePayload makes no token check for this kind.
struct cellarixBackedAwsAuth {
  // Role and RoleArn are separate keys and neither is derived from the other here. SleepSeconds is
  // text, so whoever needs a number has to parse it and deal with an empty one.
  std::string AliasName, MountPath, AuthType, Role, RoleArn, CellarixConfig, SleepSeconds;
  static constexpr auto Fields() {
    using R = cellarixBackedAwsAuth;
    return std::make_tuple(Field("AliasName", &R::AliasName, R"(json:"alias_name")"),
                           Field("MountPath", &R::MountPath, R"(json:"mount_path")"),
                           Field("AuthType", &R::AuthType, R"(json:"auth_type")"),
                           Field("Role", &R::Role, R"(json:"role")"),
                           Field("RoleArn", &R::RoleArn, R"(json:"role_arn")"),
                           Field("CellarixConfig", &R::CellarixConfig, R"(json:"cellarix_config")"),
                           Field("SleepSeconds", &R::SleepSeconds, R"(json:"sleep_seconds")"));
  }
};

// Narrower than the AWS record: there is no AuthType and no RoleArn, so an "auth_type" key that is
// accepted there fails the whole decoding when it stands here. It has no identity token to check
// either.
struct cellarixBackedAzureAuth {
  std::string AliasName, MountPath, Role, CellarixConfig, SleepSeconds;
  static constexpr auto Fields() {
    using R = cellarixBackedAzureAuth;
    return std::make_tuple(Field("AliasName", &R::AliasName, R"(json:"alias_name")"),
                           Field("MountPath", &R::MountPath, R"(json:"mount_path")"),
                           Field("Role", &R::Role, R"(json:"role")"),
                           Field("CellarixConfig", &R::CellarixConfig, R"(json:"cellarix_config")"),
                           Field("SleepSeconds", &R::SleepSeconds, R"(json:"sleep_seconds")"));
  }
};

// Differs from the AWS and Azure records in having Roleset and StaticAccount but no Role and no
// SleepSeconds. Strict decoding makes the difference matter: "role" or "sleep_seconds" in this
// record is an unknown key.
struct cellarixBackedGcpAuth {
  std::string AliasName, MountPath, AuthType, Roleset, StaticAccount, CellarixConfig;
  static constexpr auto Fields() {
    using R = cellarixBackedGcpAuth;
    return std::make_tuple(
        Field("AliasName", &R::AliasName, R"(json:"alias_name")"),
        Field("MountPath", &R::MountPath, R"(json:"mount_path")"),
        Field("AuthType", &R::AuthType, R"(json:"auth_type")"),
        Field("Roleset", &R::Roleset, R"(json:"roleset")"),
        Field("StaticAccount", &R::StaticAccount, R"(json:"static_account")"),
        Field("CellarixConfig", &R::CellarixConfig, R"(json:"cellarix_config")"));
  }
};

// CheckTokens looks at the token and, in the alias list, the alias name. The other members may be
// empty as far as that check goes, so code that uses them must be ready for empty text.
struct gcpAuth {
  std::string AliasName, ProjectNumber, IdentityToken, WorkloadPoolId, WorkloadProviderId,
      WorkloadProviderName, ServiceAccountEmail, PrincipalType;
  static constexpr auto Fields() {
    using R = gcpAuth;
    return std::make_tuple(
        Field("AliasName", &R::AliasName, R"(json:"alias_name")"),
        Field("ProjectNumber", &R::ProjectNumber, R"(json:"project_number")"),
        Field("IdentityToken", &R::IdentityToken, R"(json:"identity_token")"),
        Field("WorkloadPoolId", &R::WorkloadPoolId, R"(json:"workload_pool_id")"),
        Field("WorkloadProviderId", &R::WorkloadProviderId, R"(json:"workload_provider_id")"),
        Field("WorkloadProviderName", &R::WorkloadProviderName, R"(json:"workload_provider_name")"),
        Field("ServiceAccountEmail", &R::ServiceAccountEmail, R"(json:"service_account_email")"),
        Field("PrincipalType", &R::PrincipalType, R"(json:"principal_type")"));
  }
};

// RoleArn is not part of the token check here, unlike in tencentcloudAuth, which has the same
// three members but goes through checks of its own.
struct awsAuth {
  std::string AliasName, IdentityToken, RoleArn;
  static constexpr auto Fields() {
    using R = awsAuth;
    return std::make_tuple(Field("AliasName", &R::AliasName, R"(json:"alias_name")"),
                           Field("IdentityToken", &R::IdentityToken, R"(json:"identity_token")"),
                           Field("RoleArn", &R::RoleArn, R"(json:"role_arn")"));
  }
};

// Checked like awsAuth: a token for every record, an alias name for list elements, and no demand
// on ClientId from CheckTokens.
struct azureAuth {
  std::string AliasName, IdentityToken, ClientId;
  static constexpr auto Fields() {
    using R = azureAuth;
    return std::make_tuple(Field("AliasName", &R::AliasName, R"(json:"alias_name")"),
                           Field("IdentityToken", &R::IdentityToken, R"(json:"identity_token")"),
                           Field("ClientId", &R::ClientId, R"(json:"client_id")"));
  }
};

// Holds just the two members that the CheckTokens template reads by name. Renaming either one,
// here or in another kind passed to that template, breaks the build rather than the check.
struct kubernetesAuth {
  std::string AliasName, IdentityToken;
  static constexpr auto Fields() {
    using R = kubernetesAuth;
    return std::make_tuple(Field("AliasName", &R::AliasName, R"(json:"alias_name")"),
                           Field("IdentityToken", &R::IdentityToken, R"(json:"identity_token")"));
  }
};

// Goes through CheckTokens under the kind name "QRM", which is what its error texts show.
struct qrmAuth {
  std::string AliasName, IdentityToken, ProviderResourceName;
  static constexpr auto Fields() {
    using R = qrmAuth;
    return std::make_tuple(Field("AliasName", &R::AliasName, R"(json:"alias_name")"),
                           Field("IdentityToken", &R::IdentityToken, R"(json:"identity_token")"),
                           Field("ProviderResourceName", &R::ProviderResourceName,
                                 R"(json:"provider_resource_name")"));
  }
};

// One type for two kinds: jitAuth uses it for the GCP and the AWS members alike, and only the key
// in jitAuth tells them apart. It carries no identity token, so validatePayload runs no token
// check on it.
struct qcxBackedAuth {
  std::string AliasName, SecretResourceName, QrmConfig;
  static constexpr auto Fields() {
    using R = qcxBackedAuth;
    return std::make_tuple(
        Field("AliasName", &R::AliasName, R"(json:"alias_name")"),
        Field("SecretResourceName", &R::SecretResourceName, R"(json:"secret_resource_name")"),
        Field("QrmConfig", &R::QrmConfig, R"(json:"qrm_config")"));
  }
};

// Validated by its own code instead of CheckTokens because RoleArn is required as well. An alias
// with all three members empty yields three errors, in the order alias name, identity token, role
// ARN; a default record with all three empty yields two, since its alias name is not asked for.
struct tencentcloudAuth {
  std::string AliasName, IdentityToken, RoleArn;
  static constexpr auto Fields() {
    using R = tencentcloudAuth;
    return std::make_tuple(Field("AliasName", &R::AliasName, R"(json:"alias_name")"),
                           Field("IdentityToken", &R::IdentityToken, R"(json:"identity_token")"),
                           Field("RoleArn", &R::RoleArn, R"(json:"role_arn")"));
  }
};

// The dynamic credentials block: per kind a default record and an alias list, each present
// only when its key was given.
struct jitAuth {
  // Absent and empty differ: without the key there is nothing to check, while a record that is
  // present but has no token is an error.
  std::optional<cellarixAuth> CellarixAuthentication;
  // Checked independently of the default record, so aliases may come without one. An empty list
  // adds no errors in CheckTokens, just as an absent one does.
  std::optional<std::vector<cellarixAuth>> CellarixAuthenticationAliases;
  // The three Cellarix-backed kinds and the two Qcx-backed ones carry no token; of the calls in
  // validatePayload, only checkAliasNames is handed the block that holds them.
  std::optional<cellarixBackedAwsAuth> CellarixBackedAwsAuthentication;
  std::optional<std::vector<cellarixBackedAwsAuth>> CellarixBackedAwsAuthenticationAliases;
  std::optional<cellarixBackedAzureAuth> CellarixBackedAzureAuthentication;
  std::optional<std::vector<cellarixBackedAzureAuth>> CellarixBackedAzureAuthenticationAliases;
  std::optional<cellarixBackedGcpAuth> CellarixBackedGcpAuthentication;
  std::optional<std::vector<cellarixBackedGcpAuth>> CellarixBackedGcpAuthenticationAliases;
  // Errors do not follow the order of these members: validatePayload goes through Cellarix, AWS,
  // Kubernetes, Azure, GCP, QRM and then Tencent Cloud.
  std::optional<gcpAuth> GcpAuthentication;
  std::optional<std::vector<gcpAuth>> GcpAuthenticationAliases;
  std::optional<awsAuth> AwsAuthentication;
  std::optional<std::vector<awsAuth>> AwsAuthenticationAliases;
  std::optional<azureAuth> AzureAuthentication;
  std::optional<std::vector<azureAuth>> AzureAuthenticationAliases;
  std::optional<kubernetesAuth> KubernetesAuthentication;
  std::optional<std::vector<kubernetesAuth>> KubernetesAuthenticationAliases;
  std::optional<qrmAuth> QrmAuthentication;
  std::optional<std::vector<qrmAuth>> QrmAuthenticationAliases;
  std::optional<qcxBackedAuth> QcxBackedGcpAuthentication;
  std::optional<std::vector<qcxBackedAuth>> QcxBackedGcpAuthenticationAliases;
  std::optional<qcxBackedAuth> QcxBackedAwsAuthentication;
  std::optional<std::vector<qcxBackedAuth>> QcxBackedAwsAuthenticationAliases;
  // The last kind that validatePayload goes through before checkAliasNames, and the only one for
  // which it also demands a role ARN.
  std::optional<tencentcloudAuth> TencentcloudAuthentication;
  std::optional<std::vector<tencentcloudAuth>> TencentcloudAuthenticationAliases;
  // A new kind needs its default member, its alias member and an entry here for both. If it
  // carries an identity token it also needs a CheckTokens call in validatePayload, which names
  // each kind explicitly and would otherwise pass it unchecked.
  static constexpr auto Fields() {
    using R = jitAuth;
    return std::make_tuple(
        Field("CellarixAuthentication", &R::CellarixAuthentication,
              R"(json:"cellarix_authentication")"),
        Field("CellarixAuthenticationAliases", &R::CellarixAuthenticationAliases,
              R"(json:"cellarix_authentication_aliases")"),
        Field("CellarixBackedAwsAuthentication", &R::CellarixBackedAwsAuthentication,
              R"(json:"cellarix_backed_aws_authentication")"),
        Field("CellarixBackedAwsAuthenticationAliases", &R::CellarixBackedAwsAuthenticationAliases,
              R"(json:"cellarix_backed_aws_authentication_aliases")"),
        Field("CellarixBackedAzureAuthentication", &R::CellarixBackedAzureAuthentication,
              R"(json:"cellarix_backed_azure_authentication")"),
        Field("CellarixBackedAzureAuthenticationAliases",
              &R::CellarixBackedAzureAuthenticationAliases,
              R"(json:"cellarix_backed_azure_authentication_aliases")"),
        Field("CellarixBackedGcpAuthentication", &R::CellarixBackedGcpAuthentication,
              R"(json:"cellarix_backed_gcp_authentication")"),
        Field("CellarixBackedGcpAuthenticationAliases", &R::CellarixBackedGcpAuthenticationAliases,
              R"(json:"cellarix_backed_gcp_authentication_aliases")"),
        Field("GcpAuthentication", &R::GcpAuthentication, R"(json:"gcp_authentication")"),
        Field("GcpAuthenticationAliases", &R::GcpAuthenticationAliases,
              R"(json:"gcp_authentication_aliases")"),
        Field("AwsAuthentication", &R::AwsAuthentication, R"(json:"aws_authentication")"),
        Field("AwsAuthenticationAliases", &R::AwsAuthenticationAliases,
              R"(json:"aws_authentication_aliases")"),
        Field("AzureAuthentication", &R::AzureAuthentication, R"(json:"azure_authentication")"),
        Field("AzureAuthenticationAliases", &R::AzureAuthenticationAliases,
              R"(json:"azure_authentication_aliases")"),
        Field("KubernetesAuthentication", &R::KubernetesAuthentication,
              R"(json:"kubernetes_authentication")"),
        Field("KubernetesAuthenticationAliases", &R::KubernetesAuthenticationAliases,
              R"(json:"kubernetes_authentication_aliases")"),
        Field("QrmAuthentication", &R::QrmAuthentication, R"(json:"qrm_authentication")"),
        Field("QrmAuthenticationAliases", &R::QrmAuthenticationAliases,
              R"(json:"qrm_authentication_aliases")"),
        Field("QcxBackedGcpAuthentication", &R::QcxBackedGcpAuthentication,
              R"(json:"qcx_backed_gcp_authentication")"),
        Field("QcxBackedGcpAuthenticationAliases", &R::QcxBackedGcpAuthenticationAliases,
              R"(json:"qcx_backed_gcp_authentication_aliases")"),
        Field("QcxBackedAwsAuthentication", &R::QcxBackedAwsAuthentication,
              R"(json:"qcx_backed_aws_authentication")"),
        Field("QcxBackedAwsAuthenticationAliases", &R::QcxBackedAwsAuthenticationAliases,
              R"(json:"qcx_backed_aws_authentication_aliases")"),
        Field("TencentcloudAuthentication", &R::TencentcloudAuthentication,
              R"(json:"tencentcloud_authentication")"),
        Field("TencentcloudAuthenticationAliases", &R::TencentcloudAuthenticationAliases,
              R"(json:"tencentcloud_authentication_aliases")"));
  }
  // Checks the kinds that carry an identity token; every problem is reported, in order.
  std::optional<Error> validatePayload() const;
};

// The data object of a run job. Members are named after their keys.
struct run {
  // Names a directory that is deleted recursively when the run ends, so Eval accepts a single
  // component only; "..", "a/b" or an empty id would direct that deletion at another place.
  std::string run_id;
  // When empty, decodeRun fills it from `run_type`. Eval then accepts six exact, lower-case
  // values, and most of its later requirements on URLs and names depend on which one it is.
  std::string operation;
  // Empty in every run that decodeRun returns, so use `operation`. When both keys are given,
  // `operation` wins and this one is dropped: "apply" with a run_type of "plan" is an apply.
  std::string run_type;
  // Eval requires it for "plan" alone.
  std::string configuration_version_url;
  // Eval requires it for "apply"; a plan without it passes.
  std::string filesystem_url;
  // Eval does not look at this URL or the next ones up to `runtime_report_url`, so each of them
  // may be empty in a run that passed validation.
  std::string json_plan_url;
  std::string json_provider_schemas_url;
  std::string json_redacted_plan_url;
  std::string zorvane_show_output_url;
  std::string sanitized_plan_url;
  // Optional, unlike the URLs around it, so that a key that was not given can be told from an
  // empty text.
  std::optional<std::string> runtime_report_url;
  // Required for every operation, together with its checksum; a single error covers both,
  // whichever of them is missing.
  std::string zorvane_url;
  std::string zorvane_checksum;
  // Not checked by Eval, so it may be empty after a successful validation.
  std::string errored_state_upload_url;
  // Like the other switches of this record, false unless the data sets it.
  bool destroy = false;
  bool skip_refresh = false;
  bool refresh_only = false;
  bool use_cloud_integration = false;
  // Empty is allowed and skips the path check. Otherwise Eval refuses a NUL byte and a path that
  // is not local, because the CLI runs in this directory and has to stay below the configuration
  // directory.
  std::string working_directory;
  // Absent until Eval creates an empty map, which it does right after its NUL check; code that
  // runs after a successful Eval may therefore dereference it. If a key or a value holds a NUL
  // byte, the error quotes the key and never shows the value.
  std::optional<std::map<std::string, std::string>> environment;
  // Required for every operation.
  std::string zorvane_log_url;
  std::string ssh_private_key;
  std::string organization_name;
  // Required for "plan" and "apply" only, whereas `organization_name` is required for every
  // operation.
  std::string workspace_name;
  // Required for every operation; the error says only that it is missing.
  std::string token;
  // Keeps the order of the array, duplicates included, and errors count from 0, as in zvvars[0].
  // Some elements may share their text with `source` while others hold their own, so go through
  // Text(). An element copied out of the run must not be used after the data behind `source` is
  // gone.
  std::vector<zvVar> zvvars;
  // Eval searches each address for a NUL byte before it looks at the operation, and reports the
  // position, for example target_addrs[2] for the third one.
  std::vector<std::string> target_addrs;
  std::vector<std::string> replace_addrs;
  bool json_flag = false;
  // The time limit as text. Eval fails on an empty one and on one it cannot parse; in the latter
  // case it first sets `timeout_duration` to zero, so no stale value is left there.
  std::string timeout;
  // When present, Eval runs validatePayload on it and puts all the problems found into one
  // failure; when absent, the step is skipped.
  std::optional<jitAuth> jit_authentication;
  std::optional<hyok::Config> hyok_config;
  std::string plan_id;
  bool allow_config_generation = false;
  bool verbose = false;
  // Zero when the key is absent, so a given 0 and a missing key look the same.
  int64_t parallelism = 0;
  std::vector<std::string> filters;
  bool repair = false;
  // Required with the upload URL below for "test_cleanup" only. Eval checks the upload URL first,
  // so with both missing that is the one reported.
  std::string previous_test_cleanup_snapshot_download_url;
  std::string test_cleanup_snapshot_upload_url;
  // Searched for a NUL byte whatever the operation is, since it is passed on to the CLI.
  std::string test_directory;
  std::string test_resource_snapshot_url;
  // With the "zvpolicy" flag on, one path or more makes `zvpolicy_url` and `zvpolicy_checksum`
  // mandatory. The NUL check on the paths does not depend on the flag.
  std::vector<std::string> policy_paths;
  // Counts as given only together with its checksum: a URL with an empty checksum fails as soon as
  // a flagged feature needs the plugin, and passes when none does.
  std::string zvpolicy_url;
  std::string zvpolicy_checksum;
  // Validated only under the "zvpolicy-private-beta" flag, after the plugin's URL and checksum,
  // and the first invalid set ends Eval. Without the flag the sets are still decoded but may be
  // invalid, so code that uses them has to test the same flag.
  std::vector<zvpolicy::ZvPolicySet> zvpolicy_sets;
  // Treated like `zvpolicy_sets`, but validated after them; a set in either list is enough to
  // require the plugin.
  std::vector<zvpolicy::ZvPolicySet> init_zvpolicy_sets;
  // Being a map, it iterates in key order and not in the order of the data.
  std::map<std::string, std::string> workspace_tags;
  // A list although the "actions-alpha" flag limits it to one address: with the flag on, two
  // addresses fail. Without the flag the number is not checked, but each address is still searched
  // for NUL bytes.
  std::vector<std::string> invoke_action_addrs;
  std::string registry_artifact_approval_url;
  // Validated only under the "provider-sets" flag, one set after the other: id given, id a single
  // component, configuration given, configuration parses. The first failure ends Eval and names
  // the set's index, counted from 0.
  std::vector<ProviderSet> provider_sets;
  // Parsed from `timeout` by Eval; no key of its own.
  std::chrono::nanoseconds timeout_duration{0};
  // No key of its own: the job's data when the variables' texts are shared with it.
  structs::JSONMap source{};

  // `timeout_duration` and `source` are left out on purpose, so a job that sends such a key fails
  // the strict decoding instead of setting them. A new member needs an entry here or its key is
  // rejected. The key "zvvars" is also spelled out in decodeByVariable, which takes the variables
  // out before decodeRun sees the rest, so a rename has to cover both places.
  static constexpr auto Fields() {
    using R = run;
    return std::make_tuple(
        Field("run_id", &R::run_id, R"(json:"run_id")"),
        Field("operation", &R::operation, R"(json:"operation")"),
        Field("run_type", &R::run_type, R"(json:"run_type")"),
        Field("configuration_version_url", &R::configuration_version_url,
              R"(json:"configuration_version_url")"),
        Field("filesystem_url", &R::filesystem_url, R"(json:"filesystem_url")"),
        Field("json_plan_url", &R::json_plan_url, R"(json:"json_plan_url")"),
        Field("json_provider_schemas_url", &R::json_provider_schemas_url,
              R"(json:"json_provider_schemas_url")"),
        Field("json_redacted_plan_url", &R::json_redacted_plan_url,
              R"(json:"json_redacted_plan_url")"),
        Field("zorvane_show_output_url", &R::zorvane_show_output_url,
              R"(json:"zorvane_show_output_url")"),
        Field("sanitized_plan_url", &R::sanitized_plan_url, R"(json:"sanitized_plan_url")"),
        Field("runtime_report_url", &R::runtime_report_url, R"(json:"runtime_report_url")"),
        Field("zorvane_url", &R::zorvane_url, R"(json:"zorvane_url")"),
        Field("zorvane_checksum", &R::zorvane_checksum, R"(json:"zorvane_checksum")"),
        Field("errored_state_upload_url", &R::errored_state_upload_url,
              R"(json:"errored_state_upload_url")"),
        Field("destroy", &R::destroy, R"(json:"destroy")"),
        Field("skip_refresh", &R::skip_refresh, R"(json:"skip_refresh")"),
        Field("refresh_only", &R::refresh_only, R"(json:"refresh_only")"),
        Field("use_cloud_integration", &R::use_cloud_integration,
              R"(json:"use_cloud_integration")"),
        Field("working_directory", &R::working_directory, R"(json:"working_directory")"),
        Field("environment", &R::environment, R"(json:"environment")"),
        Field("zorvane_log_url", &R::zorvane_log_url, R"(json:"zorvane_log_url")"),
        Field("ssh_private_key", &R::ssh_private_key, R"(json:"ssh_private_key")"),
        Field("organization_name", &R::organization_name, R"(json:"organization_name")"),
        Field("workspace_name", &R::workspace_name, R"(json:"workspace_name")"),
        Field("token", &R::token, R"(json:"token")"),
        Field("zvvars", &R::zvvars, R"(json:"zvvars")"),
        Field("target_addrs", &R::target_addrs, R"(json:"target_addrs")"),
        Field("replace_addrs", &R::replace_addrs, R"(json:"replace_addrs")"),
        Field("json_flag", &R::json_flag, R"(json:"json_flag")"),
        Field("timeout", &R::timeout, R"(json:"timeout")"),
        Field("jit_authentication", &R::jit_authentication, R"(json:"jit_authentication")"),
        Field("hyok_config", &R::hyok_config, R"(json:"hyok_config")"),
        Field("plan_id", &R::plan_id, R"(json:"plan_id")"),
        Field("allow_config_generation", &R::allow_config_generation,
              R"(json:"allow_config_generation")"),
        Field("verbose", &R::verbose, R"(json:"verbose")"),
        Field("parallelism", &R::parallelism, R"(json:"parallelism")"),
        Field("filters", &R::filters, R"(json:"filters")"),
        Field("repair", &R::repair, R"(json:"repair")"),
        Field("previous_test_cleanup_snapshot_download_url",
              &R::previous_test_cleanup_snapshot_download_url,
              R"(json:"previous_test_cleanup_snapshot_download_url")"),
        Field("test_cleanup_snapshot_upload_url", &R::test_cleanup_snapshot_upload_url,
              R"(json:"test_cleanup_snapshot_upload_url")"),
        Field("test_directory", &R::test_directory, R"(json:"test_directory")"),
        Field("test_resource_snapshot_url", &R::test_resource_snapshot_url,
              R"(json:"test_resource_snapshot_url")"),
        Field("policy_paths", &R::policy_paths, R"(json:"policy_paths")"),
        Field("zvpolicy_url", &R::zvpolicy_url, R"(json:"zvpolicy_url")"),
        Field("zvpolicy_checksum", &R::zvpolicy_checksum, R"(json:"zvpolicy_checksum")"),
        Field("zvpolicy_sets", &R::zvpolicy_sets, R"(json:"zvpolicy_sets")"),
        Field("init_zvpolicy_sets", &R::init_zvpolicy_sets, R"(json:"init_zvpolicy_sets")"),
        Field("workspace_tags", &R::workspace_tags, R"(json:"workspace_tags")"),
        Field("invoke_action_addrs", &R::invoke_action_addrs, R"(json:"invoke_action_addrs")"),
        Field("registry_artifact_approval_url", &R::registry_artifact_approval_url,
              R"(json:"registry_artifact_approval_url")"),
        Field("provider_sets", &R::provider_sets, R"(json:"provider_sets")"));
  }
};

// Decodes the job's data object strictly: a key that no record defines fails, at any depth.
// Folds the legacy "run_type" into "operation" and clears it. Errors name keys and types only.
[[nodiscard]] Result<run> decodeRun(json::Value data);
// The run of a job's data object. The intermediate text is gone when it returns, so that only
// the job's data and the run hold the (possibly large) variables.
[[nodiscard]] Result<run> decodeJobRun(const structs::JSONMap& data);

// Validates the record against the job's feature flags; creates an empty environment map when
// there is none and fills the parsed time limit.
[[nodiscard]] Result<void> Eval(run& r, const feature::Flags& flags);

}  // namespace zvk::zorvane

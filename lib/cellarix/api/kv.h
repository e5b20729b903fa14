// Front ends of the key-value secrets engine in its two versions, bound to a mount path. Version
// 2 keeps versions of each secret under "<mount>/data/<path>" and their metadata under
// "<mount>/metadata/<path>".
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "lib/cellarix/api/client.h"

namespace zvk::cellarix::api {

// KVv1::Get adds the place to this error, as in "secret not found: at secret/nothing", so callers
// must match it with Is and not by comparing the text.
inline const zvk::Error ErrSecretNotFound("secret not found");

// A time given as RFC 3339 text; the empty text is the zero time.
struct KVTime {
  // The epoch stands for "no time given", so a real timestamp of exactly 1970-01-01T00:00:00Z
  // cannot be told apart from an absent one.
  std::chrono::system_clock::time_point Time{};
  bool IsZero() const { return Time == std::chrono::system_clock::time_point{}; }
  [[nodiscard]] Result<void> DecodeJSON(json::Value v);
};
[[nodiscard]] Result<KVTime> ParseRFC3339(std::string_view text);

struct KVVersionMetadata {
  std::int64_t Version = 0;
  KVTime CreatedTime;
  // Zero when the server sends an empty "deletion_time", so check IsZero before treating it as an
  // instant.
  KVTime DeletionTime;
  bool Destroyed = false;
  static constexpr auto Fields() {
    using R = KVVersionMetadata;
    return std::make_tuple(Field("Version", &R::Version, R"(json:"version")"),
                           Field("CreatedTime", &R::CreatedTime, R"(json:"created_time")"),
                           Field("DeletionTime", &R::DeletionTime, R"(json:"deletion_time")"),
                           Field("Destroyed", &R::Destroyed, R"(json:"destroyed")"));
  }
};

struct KVMetadata {
  bool CASRequired = false;
  KVTime CreatedTime;
  std::int64_t CurrentVersion = 0;
  // The server may send null here as well as an object, so a reader has to handle both.
  Nullable<FreeMap> CustomMetadata;
  std::string DeleteVersionAfter;  // duration text such as "1h0m0s"
  std::int64_t MaxVersions = 0;
  std::int64_t OldestVersion = 0;
  KVTime UpdatedTime;
  // The keys are text and iterate in text order, so "10" comes before "2"; numeric order needs a
  // sort on Version.
  std::map<std::string, KVVersionMetadata> VersionMetadata;  // by version number text
  std::optional<api::Secret> Raw;
  // Raw has no entry in this table, and VersionMetadata goes by the shorter key "versions".
  static constexpr auto Fields() {
    using R = KVMetadata;
    return std::make_tuple(
        Field("CASRequired", &R::CASRequired, R"(json:"cas_required")"),
        Field("CreatedTime", &R::CreatedTime, R"(json:"created_time")"),
        Field("CurrentVersion", &R::CurrentVersion, R"(json:"current_version")"),
        Field("CustomMetadata", &R::CustomMetadata, R"(json:"custom_metadata")"),
        Field("DeleteVersionAfter", &R::DeleteVersionAfter, R"(json:"delete_version_after")"),
        Field("MaxVersions", &R::MaxVersions, R"(json:"max_versions")"),
        Field("OldestVersion", &R::OldestVersion, R"(json:"oldest_version")"),
        Field("UpdatedTime", &R::UpdatedTime, R"(json:"updated_time")"),
        Field("VersionMetadata", &R::VersionMetadata, R"(json:"versions")"));
  }
};

// Plain values leave no way to say "not given": the input {true, {}, 1h, 5} sends all four keys,
// with the empty map as {} and the hour as "1h0m0s".
struct KVMetadataPutInput {
  bool CASRequired = false;
  FreeMap CustomMetadata;
  std::chrono::nanoseconds DeleteVersionAfter{0};
  std::int64_t MaxVersions = 0;
};

// Only the settings given are changed; an empty custom-metadata map clears it.
struct KVMetadataPatchInput {
  // An engaged false is a change to false, while an empty optional leaves the setting out of the
  // request.
  std::optional<bool> CASRequired;
  // An engaged empty map is sent as null, the merge-patch form for removing a value.
  std::optional<FreeMap> CustomMetadata;
  std::optional<std::chrono::nanoseconds> DeleteVersionAfter;
  std::optional<std::int64_t> MaxVersions;
};

struct KVSecret {
  // Empty after a successful Put, whose answer holds metadata only, so check it before
  // dereferencing.
  std::optional<FreeMap> Data;
  std::optional<KVVersionMetadata> VersionMetadata;
  std::optional<FreeMap> CustomMetadata;
  std::optional<api::Secret> Raw;
};

// One option of a version-2 write: its key and value.
using KVOption = std::function<std::pair<std::string, FreeValue>()>;
// The pair ends up in the request's "options" object, except that Patch reads the key "method"
// itself and fails unless the value is "rw" or "patch".
KVOption WithOption(std::string key, FreeValue value);
// The option "cas": the write succeeds only when `version` is the current version.
KVOption WithCheckAndSet(std::int64_t version);

// The data map is itself the request body: Put of {"a":"2"} sends just that to "<mount>/<path>",
// with no wrapper and no options.
class KVv1 {
 public:
  KVv1(std::shared_ptr<Client> c, std::string mount) : c_(std::move(c)), mount_(std::move(mount)) {}
  Result<KVSecret> Get(const Context& ctx, const std::string& path);
  Result<void> Put(const Context& ctx, const std::string& path, const FreeMap& data);
  Result<void> Delete(const Context& ctx, const std::string& path);

 private:
  std::shared_ptr<Client> c_;
  std::string mount_;
};

// Request bodies wrap the map, so Put of {"a":"1"} with WithCheckAndSet(0) sends
// {"data":{"a":"1"},"options":{"cas":0}}.
class KVv2 {
 public:
  KVv2(std::shared_ptr<Client> c, std::string mount) : c_(std::move(c)), mount_(std::move(mount)) {}
  Result<KVSecret> Get(const Context& ctx, const std::string& path);
  // The version travels as the query "version=1" on the same path that Get reads.
  Result<KVSecret> GetVersion(const Context& ctx, const std::string& path, std::int64_t version);
  Result<std::vector<KVVersionMetadata>> GetVersionsAsList(const Context& ctx,
                                                           const std::string& path);
  Result<KVMetadata> GetMetadata(const Context& ctx, const std::string& path);
  // The map becomes the whole content of a new version; keys of the previous one are not carried
  // over, which is what Patch is for.
  Result<KVSecret> Put(const Context& ctx, const std::string& path, const FreeMap& data,
                       const std::vector<KVOption>& opts = {});
  Result<void> PutMetadata(const Context& ctx, const std::string& path,
                           const KVMetadataPutInput& in);
  Result<void> PatchMetadata(const Context& ctx, const std::string& path,
                             const KVMetadataPatchInput& in);
  // Merge patch ("method" absent or "patch") or read-then-write ("method" "rw").
  Result<KVSecret> Patch(const Context& ctx, const std::string& path, const FreeMap& data,
                         const std::vector<KVOption>& opts = {});
  Result<void> Delete(const Context& ctx, const std::string& path);
  Result<void> DeleteVersions(const Context& ctx, const std::string& path,
                              const std::vector<std::int64_t>& versions);
  Result<void> DeleteMetadata(const Context& ctx, const std::string& path);
  Result<void> Undelete(const Context& ctx, const std::string& path,
                        const std::vector<std::int64_t>& versions);
  Result<void> Destroy(const Context& ctx, const std::string& path,
                       const std::vector<std::int64_t>& versions);
  // Copies old data forward as a new version and removes nothing: with four versions, a rollback
  // to 3 writes with "cas" 4 and creates version 5. A target that has no data, or is marked
  // deleted or destroyed, is an error.
  Result<KVSecret> Rollback(const Context& ctx, const std::string& path, std::int64_t to_version);

 private:
  std::string Path(std::string_view segment, const std::string& path) const;
  Result<KVSecret> mergePatch(const Context& ctx, const std::string& path, const FreeMap& data,
                              const FreeMap& options);
  // Writes {"versions": [...]} to "<mount>/<segment>/<path>".
  Result<void> writeVersions(const Context& ctx, std::string_view segment, const std::string& path,
                             const std::vector<std::int64_t>& versions, std::string_view failure);
  // Also the fallback when the server answers a merge patch with 405. The write carries the
  // version just read as "cas", so a write by someone else in between makes it fail instead of
  // being overwritten.
  Result<KVSecret> readThenWrite(const Context& ctx, const std::string& path, const FreeMap& data);

  std::shared_ptr<Client> c_;
  std::string mount_;
};

}  // namespace zvk::cellarix::api

// Members of Sys for secrets-engine mounts and auth methods.
#include "lib/cellarix/api/sys_mounts.h"

#include <fmt/format.h>

#include <chrono>

#include "lib/cellarix/api/sys.h"
#include "lib/cellarix/api/sys_internal.h"

namespace zvk::cellarix::api {
namespace {

using internal::DecodeAs;
using internal::Done;
using internal::JSONBody;

// `prefix`, the mount path with its segments escaped, then `suffix`.
Result<std::string> MountPath(std::string_view prefix, const std::string& path,
                              std::string_view suffix) {
  // Only the middle part is escaped; prefix and suffix are inserted as given. With
  // "/v1/sys/mounts/", "team a/kv" and "/tune" the result is "/v1/sys/mounts/team%20a/kv/tune". A
  // refused path fails here, before a request is built.
  auto escaped = internal::EscapeMountPath(path);
  if (!escaped) return Fail(escaped.error());
  return fmt::format("{}{}{}", prefix, *escaped, suffix);
}

}  // namespace

// Reads the auth method through the mounts endpoint, under "auth/", whereas enabling and disabling
// go to "/v1/sys/auth/". Callers pass the same path to all three, without the "auth/" prefix.
Result<MountOutput> Sys::GetAuthWithContext(const Context& ctx, const std::string& path) {
  auto p = MountPath("/v1/sys/mounts/auth/", path, "");
  if (!p) return Fail(p.error());
  return DecodeAs<MountOutput>(
      DataOf(Send(ctx, NewRequest("GET", EscapedPath{*p}), {}, nullptr, true)));
}

// The whole data map is the table: each key becomes a key of the result and its value is decoded
// into a MountOutput.
Result<std::map<std::string, MountOutput>> Sys::ListAuthWithContext(const Context& ctx) {
  return DecodeAs<std::map<std::string, MountOutput>>(DataEnvelope(ctx, "GET", "/v1/sys/auth"));
}

Result<void> Sys::EnableAuthWithOptionsWithContext(const Context& ctx, const std::string& path,
                                                   const MountInput& in) {
  auto p = MountPath("/v1/sys/auth/", path, "");
  if (!p) return Fail(p.error());
  return Done(Send(ctx, NewRequest("POST", EscapedPath{*p}), {}, JSONBody(in), false));
}

// A short form that sets just the type and description; the other MountInput fields keep their
// defaults. It has no context parameter and runs under Background().
Result<void> Sys::EnableAuth(const std::string& path, const std::string& type,
                             const std::string& description) {
  MountInput in;
  in.Type = type;
  in.Description = description;
  return EnableAuthWithOptionsWithContext(Background(), path, in);
}

Result<void> Sys::DisableAuthWithContext(const Context& ctx, const std::string& path) {
  auto p = MountPath("/v1/sys/auth/", path, "");
  if (!p) return Fail(p.error());
  return Done(Send(ctx, NewRequest("DELETE", EscapedPath{*p}), {}, nullptr, false));
}

Result<MountOutput> Sys::GetMountWithContext(const Context& ctx, const std::string& path) {
  auto p = MountPath("/v1/sys/mounts/", path, "");
  if (!p) return Fail(p.error());
  return DecodeAs<MountOutput>(
      DataOf(Send(ctx, NewRequest("GET", EscapedPath{*p}), {}, nullptr, true)));
}

Result<std::map<std::string, MountOutput>> Sys::ListMountsWithContext(const Context& ctx) {
  return DecodeAs<std::map<std::string, MountOutput>>(DataEnvelope(ctx, "GET", "/v1/sys/mounts"));
}

// The path goes in the URL and the settings in the JSON body. The reply is not decoded, so success
// tells the caller only that the call returned no error.
Result<void> Sys::MountWithContext(const Context& ctx, const std::string& path,
                                   const MountInput& in) {
  auto p = MountPath("/v1/sys/mounts/", path, "");
  if (!p) return Fail(p.error());
  return Done(Send(ctx, NewRequest("POST", EscapedPath{*p}), {}, JSONBody(in), false));
}

Result<void> Sys::UnmountWithContext(const Context& ctx, const std::string& path) {
  auto p = MountPath("/v1/sys/mounts/", path, "");
  if (!p) return Fail(p.error());
  return Done(Send(ctx, NewRequest("DELETE", EscapedPath{*p}), {}, nullptr, false));
}

// Starts the move and returns without waiting for its outcome. The MigrationID in the result is
// what RemountStatusWithContext needs to follow it. Both paths travel in the JSON body, so they
// skip the escaping and the segment checks of MountPath.
Result<MountMigrationOutput> Sys::StartRemountWithContext(const Context& ctx,
                                                          const std::string& from,
                                                          const std::string& to) {
  return DecodeAs<MountMigrationOutput>(
      DataEnvelope(ctx, "POST", "/v1/sys/remount", {},
                   JSONBody(JSONObject{{"from", JSONString(from)}, {"to", JSONString(to)}})));
}

// The identifier is a single path segment, hence EscapeName and not the mount-path form: a slash
// inside it is escaped instead of adding a level to the path.
Result<MountMigrationStatusOutput> Sys::RemountStatusWithContext(const Context& ctx,
                                                                 const std::string& migration_id) {
  auto id = internal::EscapeName(migration_id);
  if (!id) return Fail(id.error());
  return DecodeAs<MountMigrationStatusOutput>(DataOf(Send(
      ctx, NewRequest("GET", EscapedPath{"/v1/sys/remount/status/" + *id}), {}, nullptr, true)));
}

// Starts the move, then polls its status until it reads "success" or "failure". Any other status
// text counts as still running, and the loop has no limit of its own on the number of attempts, so
// the context is the caller's means of bounding it. A failed status request ends the wait with
// that error, but nothing here cancels the migration, which may still go on at the server.
Result<void> Sys::RemountWithContext(const Context& ctx, const std::string& from,
                                     const std::string& to) {
  auto started = StartRemountWithContext(ctx, from, to);
  if (!started) return Fail(started.error());
  while (true) {
    auto status = RemountStatusWithContext(ctx, started->MigrationID);
    if (!status) return Fail(status.error());
    // A status without "migration_info" is not an outcome: ask again.
    if (status->MigrationInfo) {
      if (status->MigrationInfo->MigrationStatus == "success") return {};
      if (status->MigrationInfo->MigrationStatus == "failure") {
        return Fail(
            fmt::format("Failure! Error encountered moving mount {} to {}, with migration ID {}",
                        from, to, started->MigrationID));
      }
    }
    // The wait ends early with the context; the next status request then reports why.
    ctx.WaitFor(std::chrono::seconds(1));
  }
}

// Sends `in` as the caller filled it, so this is the form to use when unset fields must stay
// distinct from empty ones. TuneMountWithContext converts its input and ends here too.
Result<void> Sys::TuneMountAllowNilWithContext(const Context& ctx, const std::string& path,
                                               const TuneMountConfigInput& in) {
  auto p = MountPath("/v1/sys/mounts/", path, "/tune");
  if (!p) return Fail(p.error());
  return Done(Send(ctx, NewRequest("POST", EscapedPath{*p}), {}, JSONBody(in), false));
}

// Converts the plain configuration into the one with optional fields. The first four fields are
// set even when empty or false, so a default-constructed input still carries an empty
// DefaultLeaseTTL and a false ForceNoCache. A caller who wants to leave those alone needs
// TuneMountAllowNilWithContext.
Result<void> Sys::TuneMountWithContext(const Context& ctx, const std::string& path,
                                       const MountConfigInput& in) {
  TuneMountConfigInput t;
  t.Options.emplace(in.Options);
  t.DefaultLeaseTTL.emplace(in.DefaultLeaseTTL);
  t.MaxLeaseTTL.emplace(in.MaxLeaseTTL);
  t.ForceNoCache.emplace(in.ForceNoCache);
  t.Description = in.Description;
  t.OverridePinnedVersion = in.OverridePinnedVersion;
  t.TrimRequestTrailingSlashes = in.TrimRequestTrailingSlashes;
  // For these fields empty means "not given": an empty ListingVisibility leaves the optional
  // unset. This form therefore cannot ask for such a field to be cleared; the optional input type
  // can hold an empty value.
  auto if_set = [](auto& to, const auto& from) {
    if (!from.empty()) to.emplace(from);
  };
  if_set(t.AuditNonHMACRequestKeys, in.AuditNonHMACRequestKeys);
  if_set(t.AuditNonHMACResponseKeys, in.AuditNonHMACResponseKeys);
  if_set(t.ListingVisibility, in.ListingVisibility);
  if_set(t.PassthroughRequestHeaders, in.PassthroughRequestHeaders);
  if_set(t.AllowedResponseHeaders, in.AllowedResponseHeaders);
  if_set(t.TokenType, in.TokenType);
  if_set(t.AllowedManagedKeys, in.AllowedManagedKeys);
  if_set(t.PluginVersion, in.PluginVersion);
  if_set(t.DelegatedAuthAccessors, in.DelegatedAuthAccessors);
  if_set(t.IdentityTokenKey, in.IdentityTokenKey);
  if_set(t.PluginName, in.PluginName);
  // The nested lockout settings follow the same rule field by field, except DisableLockout, which
  // is copied as it is. When the input has a lockout block, the output has one too, even if all
  // its text fields were empty.
  if (in.UserLockoutConfig) {
    TuneUserLockoutConfigInput u;
    if_set(u.LockoutThreshold, in.UserLockoutConfig->LockoutThreshold);
    if_set(u.LockoutDuration, in.UserLockoutConfig->LockoutDuration);
    if_set(u.LockoutCounterResetDuration, in.UserLockoutConfig->LockoutCounterResetDuration);
    u.DisableLockout = in.UserLockoutConfig->DisableLockout;
    t.UserLockoutConfig = std::move(u);
  }
  return TuneMountAllowNilWithContext(ctx, path, t);
}

// Reads from the same "/tune" path that the tuning calls write to, and decodes the reply's data
// map into a new MountConfigOutput.
Result<MountConfigOutput> Sys::MountConfigWithContext(const Context& ctx, const std::string& path) {
  auto p = MountPath("/v1/sys/mounts/", path, "/tune");
  if (!p) return Fail(p.error());
  return DecodeAs<MountConfigOutput>(
      DataOf(Send(ctx, NewRequest("GET", EscapedPath{*p}), {}, nullptr, true)));
}

// Background forms.
Result<MountOutput> Sys::GetAuth(const std::string& p) {
  return GetAuthWithContext(Background(), p);
}
Result<std::map<std::string, MountOutput>> Sys::ListAuth() {
  return ListAuthWithContext(Background());
}
Result<void> Sys::EnableAuthWithOptions(const std::string& p, const MountInput& in) {
  return EnableAuthWithOptionsWithContext(Background(), p, in);
}
Result<void> Sys::DisableAuth(const std::string& p) {
  return DisableAuthWithContext(Background(), p);
}
Result<MountOutput> Sys::GetMount(const std::string& p) {
  return GetMountWithContext(Background(), p);
}
Result<std::map<std::string, MountOutput>> Sys::ListMounts() {
  return ListMountsWithContext(Background());
}
Result<void> Sys::Mount(const std::string& p, const MountInput& in) {
  return MountWithContext(Background(), p, in);
}
Result<void> Sys::Unmount(const std::string& p) { return UnmountWithContext(Background(), p); }
Result<MountMigrationOutput> Sys::StartRemount(const std::string& from, const std::string& to) {
  return StartRemountWithContext(Background(), from, to);
}
Result<MountMigrationStatusOutput> Sys::RemountStatus(const std::string& id) {
  return RemountStatusWithContext(Background(), id);
}
// Blocks the calling thread for the whole poll loop of RemountWithContext and offers no way to
// cancel it. To bound the wait, use the context form, or call StartRemount and check RemountStatus
// separately.
Result<void> Sys::Remount(const std::string& from, const std::string& to) {
  return RemountWithContext(Background(), from, to);
}
Result<void> Sys::TuneMountAllowNil(const std::string& p, const TuneMountConfigInput& in) {
  return TuneMountAllowNilWithContext(Background(), p, in);
}
// Inherits the conversion of TuneMountWithContext, so the lease times, options and ForceNoCache
// are set even when the caller left them at their defaults.
Result<void> Sys::TuneMount(const std::string& p, const MountConfigInput& in) {
  return TuneMountWithContext(Background(), p, in);
}
Result<MountConfigOutput> Sys::MountConfig(const std::string& p) {
  return MountConfigWithContext(Background(), p);
}

}  // namespace zvk::cellarix::api

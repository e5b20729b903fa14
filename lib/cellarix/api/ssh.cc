/*
 * Turns SSH credential, key-signing and one-time-password calls into PUT requests below
 * "/v1/<mount>/". The client's factory methods build the front ends, which hold a shared reference
 * to it, and each request goes through Put. Credential and signing replies are returned as parsed
 * secrets, while verification copies four text fields out of the reply's data map. The forms
 * without a context pass Background() to the same code.
 */
#include "lib/cellarix/api/ssh.h"

#include <fmt/format.h>

#include "lib/cellarix/api/internal.h"

namespace zvk::cellarix::api {
namespace {

// PUT `path` with `body`; the reply parsed as a secret.
Result<std::optional<Secret>> Put(Client& c, const Context& ctx, const std::string& path,
                                  const FreeMap& body) {
  auto [call, cancel] = c.withConfiguredTimeout(ctx);
  // The guards are destroyed in reverse order, so close acts before release, and both act only
  // after ParseSecret has produced the result.
  internal::Release release{cancel};
  Request r = c.NewRequest("PUT", path);
  if (auto b = r.SetJSONBody(body); !b) return Fail(b.error());
  RawResponse raw = c.rawRequestWithContext(call, r);
  internal::BodyCloser close{raw.resp.get()};
  if (raw.err) return Fail(*raw.err);
  return ParseSecret(raw.resp->Body());
}

}  // namespace

// Inside Client the name SSH means this method, so the type needs the api:: prefix.
// shared_from_this() requires that a shared_ptr already owns the client.
api::SSH Client::SSH() { return api::SSH(shared_from_this(), "ssh"); }
api::SSH Client::SSHWithMountPoint(std::string mount) {
  return api::SSH(shared_from_this(), std::move(mount));
}
api::SSHHelper Client::SSHHelper() { return api::SSHHelper(shared_from_this(), "ssh"); }
api::SSHHelper Client::SSHHelperWithMountPoint(std::string mount) {
  return api::SSHHelper(shared_from_this(), std::move(mount));
}

Result<std::optional<Secret>> SSH::Credential(const std::string& role, const FreeMap& data) {
  return CredentialWithContext(Background(), role, data);
}

Result<std::optional<Secret>> SSH::CredentialWithContext(const Context& ctx,
                                                         const std::string& role,
                                                         const FreeMap& data) {
  return Put(*c_, ctx, fmt::format("/v1/{}/creds/{}", MountPoint, role), data);
}

Result<std::optional<Secret>> SSH::SignKey(const std::string& role, const FreeMap& data) {
  return SignKeyWithContext(Background(), role, data);
}

Result<std::optional<Secret>> SSH::SignKeyWithContext(const Context& ctx, const std::string& role,
                                                      const FreeMap& data) {
  return Put(*c_, ctx, fmt::format("/v1/{}/sign/{}", MountPoint, role), data);
}

Result<std::optional<SSHVerifyResponse>> SSHHelper::Verify(const std::string& otp) {
  return VerifyWithContext(Background(), otp);
}

Result<std::optional<SSHVerifyResponse>> SSHHelper::VerifyWithContext(const Context& ctx,
                                                                      const std::string& otp) {
  auto s =
      Put(*c_, ctx, fmt::format("/v1/{}/verify", MountPoint), FreeMap{{"otp", JSONString(otp)}});
  if (!s) return Fail(s.error());
  if (!*s || !(*s)->Data) return std::optional<SSHVerifyResponse>();
  SSHVerifyResponse out;
  for (auto [key, field] :
       {std::pair{"message", &out.Message}, std::pair{"username", &out.Username},
        std::pair{"ip", &out.IP}, std::pair{"role_name", &out.RoleName}}) {
    auto it = (*s)->Data->find(key);
    // A field that is missing or null keeps its empty string and is no error; keys other than the
    // four listed are not looked at.
    if (it == (*s)->Data->end() || it->second.kind() == json::Kind::kNull) continue;
    // Text is copied and a number is stored as its text, so 22 becomes "22"; a bool, list or
    // object ends the whole call with an error that names the key.
    if (it->second.IsString()) {
      *field = std::string(it->second.AsString());
    } else if (it->second.IsNumber()) {
      *field = std::string(it->second.NumberText());
    } else {
      return Fail(fmt::format("'{}' expected type 'string', got unconvertible type", key));
    }
  }
  return std::optional<SSHVerifyResponse>(std::move(out));
}

}  // namespace zvk::cellarix::api

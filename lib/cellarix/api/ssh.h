// Front ends of an SSH secrets engine: credentials and key signing for a role (SSH), and the
// verification of a one-time password (SSHHelper).
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "lib/cellarix/api/client.h"

namespace zvk::cellarix::api {

class SSH {
 public:
  SSH(std::shared_ptr<Client> c, std::string mount)
      : c_(std::move(c)), MountPoint(std::move(mount)) {}

  // PUT "/v1/<mount>/creds/<role>" with `data` as the JSON body.
  Result<std::optional<Secret>> Credential(const std::string& role, const FreeMap& data);
  Result<std::optional<Secret>> CredentialWithContext(const Context& ctx, const std::string& role,
                                                      const FreeMap& data);
  // PUT "/v1/<mount>/sign/<role>" with `data` as the JSON body.
  Result<std::optional<Secret>> SignKey(const std::string& role, const FreeMap& data);
  Result<std::optional<Secret>> SignKeyWithContext(const Context& ctx, const std::string& role,
                                                   const FreeMap& data);

 private:
  std::shared_ptr<Client> c_;

 public:
  std::string MountPoint;
};

struct SSHVerifyResponse {
  std::string Message;
  std::string Username;
  std::string IP;
  std::string RoleName;
};

class SSHHelper {
 public:
  SSHHelper(std::shared_ptr<Client> c, std::string mount)
      : c_(std::move(c)), MountPoint(std::move(mount)) {}

  // PUT "/v1/<mount>/verify" with {"otp": otp}; none (and no error) for an empty answer or one
  // without data.
  Result<std::optional<SSHVerifyResponse>> Verify(const std::string& otp);
  Result<std::optional<SSHVerifyResponse>> VerifyWithContext(const Context& ctx,
                                                             const std::string& otp);

 private:
  std::shared_ptr<Client> c_;

 public:
  std::string MountPoint;
};

}  // namespace zvk::cellarix::api

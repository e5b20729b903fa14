/*
 * Loads a JSON credential file, checks that it is consistent and writes one back as JSON text. The
 * default lookup resolves a path, reads and parses that file, then validates the result. Read and
 * parse failures yield an error without a file, while a validation failure yields both. That
 * difference, together with a typed marker for a missing file, lets the default lookup treat
 * absence as an empty result instead of an error.
 */
#include "lib/qrm/auth/credential_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <nlohmann/json.hpp>

#include "lib/base/gofmt.h"
#include "lib/json/bounded.h"
#include "lib/json/nlohmann.h"
#include "lib/qrm/tokencache/tokencache.h"

namespace zvk::qrm::auth {

namespace {

using nlohmann::json;

// The typed payload of a read failure caused by a missing file.
struct NotExist {};

// An absent key and a null both give "", so callers cannot tell them from an empty string. A value
// of another type, such as 5, makes get throw, which ReadCredentialFile turns into an unmarshal
// error.
std::string Str(const json& j, const char* key) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return "";
  return it->get<std::string>();
}

}  // namespace

Result<void> OauthConfig::Validate() const {
  if (ClientID.empty() || ClientSecret.empty()) {
    return Fail("both client_id and client_secret must be set");
  }
  return {};
}

Result<void> CredentialFile::Validate() const {
  if (Scheme == kSchemeServicePrincipal) {
    if (!Oauth) {
      return Fail(fmt::format("oauth config must be set when scheme is {}",
                              Quote(kSchemeServicePrincipal)));
    }
    if (auto r = Oauth->Validate(); !r) return Fail(Errorf("oauth: {}", r.error()));
  } else if (Scheme == kSchemeWorkload) {
    if (!Workload) {
      return Fail(
          fmt::format("workload config must be set when scheme is {}", Quote(kSchemeWorkload)));
    }
    if (auto r = Workload->Validate(); !r) return Fail(Errorf("workload: {}", r.error()));
  } else {
    return Fail(fmt::format("scheme must be one of: {}, {}", Quote(kSchemeServicePrincipal),
                            Quote(kSchemeWorkload)));
  }
  // Reached only once the section matching the scheme has passed, so a fault in that section is
  // reported before the conflict.
  if (Workload && Oauth) return Fail("only one of oauth or workload may be set");
  return {};
}

ReadResult ReadCredentialFile(const std::string& path) {
  std::string text;
  {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
      // Saved at once, since building the strings below may change errno.
      int err = errno;
      Error cause =
          err == ENOENT
              ? Error::Typed(NotExist{}, std::string("open ") + path + ": " + std::strerror(err))
              : Error(std::string("open ") + path + ": " + std::strerror(err));
      return {std::nullopt, Errorf("failed to read credential file: {}", cause)};
    }
    retryhttp::FileReader reader(fd);
    auto all = retryhttp::ReadAll(reader);
    if (!all) return {std::nullopt, Errorf("failed to read credential file: {}", all.error())};
    text = std::move(*all);
  }
  CredentialFile f;
  json j;
  if (auto r = zvk::json::ParseBounded(text, j); !r) {
    return {std::nullopt, Errorf("failed to unmarshal credential file: {}", r.error())};
  }
  try {
    // On a non-object such as [], find matches nothing, so without this check the text would pass
    // as a file with no fields set.
    if (!j.is_object())
      throw json::type_error::create(302, "credential file must be an object", &j);
    f.ProjectID = Str(j, "project_id");
    f.Scheme = Str(j, "scheme");
    if (auto it = j.find("workload"); it != j.end() && !it->is_null()) {
      f.Workload = workload::IdentityProviderConfigFromJSON(*it);
    }
    if (auto it = j.find("oauth"); it != j.end() && !it->is_null()) {
      if (!it->is_object()) throw json::type_error::create(302, "oauth must be an object", &*it);
      f.Oauth = OauthConfig{Str(*it, "client_id"), Str(*it, "client_secret")};
    }
  } catch (const json::exception& e) {
    return {std::nullopt, Error(fmt::format("failed to unmarshal credential file: {}",
                                            zvk::json::ExceptionText(e)))};
  }
  ReadResult out{std::move(f), std::nullopt};
  // The parsed file stays in the result beside the error.
  if (auto r = out.File->Validate(); !r) out.Err = r.error();
  return out;
}

Result<std::string> GetCredentialFilePath() {
  // A set variable wins even when its value is empty; the home directory is then not consulted.
  if (const char* p = std::getenv("QRM_CRED_FILE")) return std::string(p);
  auto home = tokencache::HomeDir();
  if (!home) {
    return Fail(fmt::format("failed to retrieve user's home directory path: {}", home.error()));
  }
  return (std::filesystem::path(*home) / ".config/qrm" / "cred_file.json").string();
}

ReadResult GetDefaultCredentialFile() {
  auto path = GetCredentialFilePath();
  if (!path) {
    return {std::nullopt, Error(fmt::format("failed to find credential file: {}", path.error()))};
  }
  ReadResult r = ReadCredentialFile(*path);
  // Both values are left empty here. This also covers a path named by QRM_CRED_FILE; other open
  // failures, such as denied permission, are still returned.
  if (r.Err && !r.File && r.Err->As<NotExist>()) return {};
  return r;
}

// Does no validation. Empty strings are left out, but a present Oauth is written even as {}, so it
// reads back as present. The dump throws on strings that are not valid UTF-8.
std::string EncodeCredentialFile(const CredentialFile& f) {
  json j = json::object();
  if (!f.ProjectID.empty()) j["project_id"] = f.ProjectID;
  if (!f.Scheme.empty()) j["scheme"] = f.Scheme;
  if (f.Workload) j["workload"] = workload::IdentityProviderConfigToJSON(*f.Workload);
  if (f.Oauth) {
    json o = json::object();
    if (!f.Oauth->ClientID.empty()) o["client_id"] = f.Oauth->ClientID;
    if (!f.Oauth->ClientSecret.empty()) o["client_secret"] = f.Oauth->ClientSecret;
    j["oauth"] = o;
  }
  return j.dump();
}

}  // namespace zvk::qrm::auth

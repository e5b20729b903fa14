/*
 * Holds bearer tokens for service hosts, converts them to and from stored objects, serves them
 * from a fixed table, and tells which URLs may carry one. Having no credentials is not an error:
 * lookups then succeed with a null pointer, which callers must test for. PrepareRequest sets the
 * header on whatever request it gets; MayCarryToken is a separate check on the URL.
 */
#include "lib/svchost/auth/auth.h"

#include <arpa/inet.h>

#include <cctype>
#include <cstring>

namespace zvk::auth {

void HostCredentialsToken::PrepareRequest(retryhttp::HttpRequest& req) const {
  req.Header.Set("Authorization", "Bearer " + token_);
}

// Writes the same shape that HostCredentialsFromObject reads back, an object with a string
// "token".
dynval::Value HostCredentialsToken::ToStore() const {
  return dynval::ObjectVal({{"token", dynval::StringVal(token_)}});
}

HostCredentialsPtr HostCredentialsFromObject(const dynval::Value& obj) {
  // The type is checked before the value, and the value must be known and not null before its
  // attribute is read.
  if (obj.IsAbsent() || !obj.Type().IsObject() || !obj.Type().HasAttribute("token")) {
    return nullptr;
  }
  if (!obj.IsKnown() || obj.IsNull()) return nullptr;
  const dynval::Value tok = obj.GetAttr("token");
  if (!tok.IsKnown() || tok.IsNull() || !tok.Type().IsString()) return nullptr;
  return std::make_shared<HostCredentialsToken>(tok.AsString());
}

namespace {

class staticCredentialsSource final : public CredentialsSource {
 public:
  explicit staticCredentialsSource(std::optional<StaticCredentials> creds)
      : creds_(std::move(creds)) {}

  Result<HostCredentialsPtr> ForHost(const Hostname& host) override {
    if (!creds_) return HostCredentialsPtr();
    auto it = creds_->find(host);
    // A host listed with a null entry counts as having no credentials.
    if (it == creds_->end() || !it->second) return HostCredentialsPtr();
    auto tok = it->second->find("token");
    if (tok == it->second->end()) return HostCredentialsPtr();
    // The pointer form of any_cast gives null on another type instead of throwing. The match is
    // exact: a stored const char* is not a std::string and yields no credentials.
    const auto* text = std::any_cast<std::string>(&tok->second);
    if (text == nullptr) return HostCredentialsPtr();
    return HostCredentialsPtr(std::make_shared<HostCredentialsToken>(*text));
  }
  Result<void> ForgetForHost(const Hostname&) override {
    return Fail("can't discard credentials from a static credentials source");
  }
  Result<void> StoreForHost(const Hostname&, const HostCredentialsWritable&) override {
    return Fail("can't store new credentials in a static credentials source");
  }

 private:
  const std::optional<StaticCredentials> creds_;
};

}  // namespace

CredentialsSourcePtr StaticCredentialsSource(std::optional<StaticCredentials> creds) {
  return std::make_shared<staticCredentialsSource>(std::move(creds));
}

bool MayCarryToken(const url::URL& u) {
  if (u.Scheme == "https") return true;
  if (u.Scheme != "http") return false;
  std::string host = u.Hostname();
  // tolower is undefined for negative values, which a plain char above 127 can have; hence the
  // cast.
  for (char& c : host) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (host == "localhost") return true;
  unsigned char buf[16];
  if (inet_pton(AF_INET, host.c_str(), buf) == 1) return buf[0] == 127;
  if (inet_pton(AF_INET6, host.c_str(), buf) == 1) {
    static const unsigned char kLoopback[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
    return std::memcmp(buf, kLoopback, sizeof buf) == 0;
  }
  return false;
}

}  // namespace zvk::auth

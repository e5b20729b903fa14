#include "core/components/ingress/cloner/gitcloner/gitbincloner/gitbin/env.h"

#include <array>
#include <cstdlib>
#include <string>
#include <utility>

#include "core/components/ingress/cloner/gitcloner/gitbinutil/gitbinutil.h"
#include "lib/pathx/pathx.h"

namespace zvk::gitbin {
namespace {

// Taken from the agent's environment when not empty. The certificate settings let an operator's
// private certificate authority reach git for https remotes; the low-speed settings let an
// operator choose git's own bound on a stalled http transfer.
constexpr std::array<std::string_view, 8> kInheritedKeys = {"PATH",
                                                            "HOME",
                                                            "SSL_CERT_FILE",
                                                            "SSL_CERT_DIR",
                                                            "GIT_SSL_CAINFO",
                                                            "GIT_SSL_CAPATH",
                                                            "GIT_HTTP_LOW_SPEED_LIMIT",
                                                            "GIT_HTTP_LOW_SPEED_TIME"};

constexpr std::array<std::string_view, 13> kAllowedKeys = {
    "PATH",         "HOME",           "http_proxy",    "https_proxy",     "no_proxy",
    "HTTP_PROXY",   "HTTPS_PROXY",    "NO_PROXY",      "GIT_SSH_COMMAND", "SSL_CERT_FILE",
    "SSL_CERT_DIR", "GIT_SSL_CAINFO", "GIT_SSL_CAPATH"};

bool Allowed(std::string_view key) {
  for (const auto k : kAllowedKeys) {
    if (k == key) return true;
  }
  return false;
}

bool IsGitConfigKey(std::string_view key) {
  return key == "GIT_CONFIG_COUNT" || key.starts_with("GIT_CONFIG_KEY_") ||
         key.starts_with("GIT_CONFIG_VALUE_");
}

// An ordered set of keys: setting a key again replaces its value in place.
class KeyedSet {
 public:
  void Set(std::string_view key, std::string_view value) {
    for (auto& [k, v] : items_) {
      if (k == key) {
        v = value;
        return;
      }
    }
    items_.emplace_back(key, value);
  }
  const std::string* Find(std::string_view key) const {
    for (const auto& [k, v] : items_) {
      if (k == key) return &v;
    }
    return nullptr;
  }
  void AppendTo(std::vector<std::string>& out) const {
    for (const auto& [k, v] : items_) out.push_back(k + "=" + v);
  }

 private:
  std::vector<std::pair<std::string, std::string>> items_;
};

}  // namespace

const std::vector<std::string>& gitSecurityConfigs() {
  static const std::vector<std::string> kConfigs = {
      "-c", "core.hooksPath=/dev/null", "-c", "core.autocrlf=false",
      "-c", "core.fileMode=false",      "-c", "protocol.file.allow=never",
      "-c", "filter.lfs.clean=",        "-c", "filter.lfs.smudge=",
      "-c", "filter.lfs.process=",      "-c", "filter.lfs.required=false",
      "-c", "core.gitProxy=",           "-c", "credential.helper=",
  };
  return kConfigs;
}

std::string ProcessEnv(std::string_view key) {
  const char* v = std::getenv(std::string(key).c_str());
  return v ? v : "";
}

std::vector<std::string> gitEnvironment(std::span<const std::string> entries, std::string_view dir,
                                        const EnvLookup& inherited,
                                        std::chrono::milliseconds network_bound) {
  std::vector<std::string> env = {
      "GIT_TEMPLATE_DIR=/dev/null",  "GIT_CONFIG_NOSYSTEM=1", "GIT_CONFIG_GLOBAL=/dev/null",
      "GIT_CONFIG_SYSTEM=/dev/null", "GIT_TERMINAL_PROMPT=0", "GIT_ALLOW_PROTOCOL=https:http:ssh",
  };
  KeyedSet keyed;
  for (const auto key : kInheritedKeys) {
    const std::string v = inherited(key);
    if (!v.empty()) keyed.Set(key, v);
  }
  std::vector<std::string> gitConfig;
  for (const auto& entry : entries) {
    const size_t eq = entry.find('=');
    if (eq == std::string::npos) continue;
    const std::string_view key = std::string_view(entry).substr(0, eq);
    if (Allowed(key)) {
      keyed.Set(key, std::string_view(entry).substr(eq + 1));
    } else if (IsGitConfigKey(key)) {
      gitConfig.push_back(entry);
    }
  }
  // git's TLS library reads only its own variables: the operator's roots named by the standard
  // OpenSSL variables reach it through them unless they are set already.
  for (const auto& [standard, own] : {std::pair{"SSL_CERT_FILE", "GIT_SSL_CAINFO"},
                                      std::pair{"SSL_CERT_DIR", "GIT_SSL_CAPATH"}}) {
    const std::string* roots = keyed.Find(standard);
    if (roots && !roots->empty() && !keyed.Find(own)) keyed.Set(own, *roots);
  }
  // git's http has no bound of its own on a server that never answers or stalls in the middle of
  // a transfer: less than a byte a second for the cloner's network bound fails it, unless the
  // operator set git's low-speed variables.
  if (!keyed.Find("GIT_HTTP_LOW_SPEED_LIMIT")) keyed.Set("GIT_HTTP_LOW_SPEED_LIMIT", "1");
  if (!keyed.Find("GIT_HTTP_LOW_SPEED_TIME")) {
    keyed.Set("GIT_HTTP_LOW_SPEED_TIME",
              std::to_string(gitbinutil::NetworkBoundSeconds(network_bound)));
  }
  keyed.AppendTo(env);
  env.insert(env.end(), gitConfig.begin(), gitConfig.end());
  // git asks this program for credentials it was not given: it answers nothing and fails, so git
  // gives up rather than send anything (a program that echoes would hand git the prompt's text,
  // which git then sends as credentials to whatever host asked, a redirect's included).
  env.push_back("GIT_ASKPASS=false");
  env.push_back("GIT_AUTHOR_NAME=slug-ingress");
  env.push_back("GIT_AUTHOR_EMAIL=slug-ingress");
  env.push_back("GIT_CEILING_DIRECTORIES=" + pathx::Dir(dir));
  return env;
}

}  // namespace zvk::gitbin

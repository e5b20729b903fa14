// Proxy selection from the standard environment variables, by our own rules rather than
// libcurl's (which ignores upper-case HTTP_PROXY and knows no CIDR ranges).
#include <arpa/inet.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cstdlib>
#include <cstring>

#include "lib/base/gofmt.h"
#include "lib/retryhttp/http.h"

namespace zvk::retryhttp {
namespace {

// An upper-case variable set to empty text counts as unset, so the lower-case one is still
// consulted.
std::string GetEnvAny(const char* upper, const char* lower) {
  if (const char* v = std::getenv(upper); v != nullptr && *v != '\0') return v;
  if (const char* v = std::getenv(lower); v != nullptr) return v;
  return "";
}

std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

std::string_view Trim(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return s;
}

// An address in 16-byte form (IPv4 mapped into IPv6).
struct IP {
  std::array<unsigned char, 16> b{};
};

std::optional<IP> ParseIP(std::string_view s) {
  std::string text(s);
  IP ip;
  in_addr v4{};
  if (inet_pton(AF_INET, text.c_str(), &v4) == 1) {
    ip.b[10] = ip.b[11] = 0xff;
    std::memcpy(ip.b.data() + 12, &v4, 4);
    return ip;
  }
  in6_addr v6{};
  if (inet_pton(AF_INET6, text.c_str(), &v6) == 1) {
    std::memcpy(ip.b.data(), &v6, 16);
    return ip;
  }
  return std::nullopt;
}

bool IsV4(const IP& ip) {
  static constexpr unsigned char kPrefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  return std::memcmp(ip.b.data(), kPrefix, 12) == 0;
}

bool IsLoopback(const IP& ip) {
  if (IsV4(ip)) return ip.b[12] == 127;
  static constexpr unsigned char kOne[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  return std::memcmp(ip.b.data(), kOne, 16) == 0;
}

struct CIDR {
  IP net;
  int bits;  // prefix length over the 16-byte form
};

std::optional<CIDR> ParseCIDR(std::string_view s) {
  const size_t slash = s.find('/');
  if (slash == std::string_view::npos) return std::nullopt;
  auto ip = ParseIP(s.substr(0, slash));
  if (!ip) return std::nullopt;
  const std::string_view len = s.substr(slash + 1);
  // At most three digits get through, which also keeps atoi within range.
  if (len.empty() || len.size() > 3 ||
      !std::all_of(len.begin(), len.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return std::nullopt;
  }
  int bits = std::atoi(std::string(len).c_str());
  const bool v4 = s.substr(0, slash).find(':') == std::string_view::npos;
  if (bits > (v4 ? 32 : 128)) return std::nullopt;
  if (v4) bits += 96;
  return CIDR{*ip, bits};
}

bool Contains(const CIDR& c, const IP& ip) {
  for (int i = 0; i < c.bits; ++i) {
    const int byte = i / 8;
    const int mask = 0x80 >> (i % 8);
    if ((c.net.b[byte] & mask) != (ip.b[byte] & mask)) return false;
  }
  return true;
}

// Splits "host:port" / "[v6]:port"; nullopt when there is no port part.
std::optional<std::pair<std::string, std::string>> SplitHostPort(std::string_view s) {
  if (!s.empty() && s.front() == '[') {
    const size_t close = s.find(']');
    if (close == std::string_view::npos || close + 1 >= s.size() || s[close + 1] != ':') {
      return std::nullopt;
    }
    return std::pair{std::string(s.substr(1, close - 1)), std::string(s.substr(close + 2))};
  }
  const size_t colon = s.rfind(':');
  // Several colons without brackets mean a bare IPv6 address such as fd00::5, which must not lose
  // its last group as a port.
  if (colon == std::string_view::npos || s.find(':') != colon) return std::nullopt;
  return std::pair{std::string(s.substr(0, colon)), std::string(s.substr(colon + 1))};
}

// Entries can only exclude a host from the proxy, so the first match decides and their order does
// not matter. Loopback hosts are settled before the list is read and go direct even when it is
// empty.
bool UseProxy(const std::string& no_proxy, const std::string& host_in, const std::string& port) {
  const std::string host = Lower(Trim(host_in));
  if (host == "localhost") return false;
  const auto ip = ParseIP(host);
  if (ip && IsLoopback(*ip)) return false;

  std::string_view rest = no_proxy;
  while (!rest.empty()) {
    const size_t comma = rest.find(',');
    const std::string p = Lower(Trim(rest.substr(0, comma)));
    rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
    if (p.empty()) continue;
    if (p == "*") return false;
    if (auto cidr = ParseCIDR(p)) {
      if (ip && Contains(*cidr, *ip)) return false;
      // An entry that is a range or an address ends here, matched or not, and is never tried as a
      // domain suffix.
      continue;
    }
    std::string phost = p;
    std::string pport;
    if (auto hp = SplitHostPort(p)) {
      if (hp->first.empty()) continue;
      phost = hp->first;
      pport = hp->second;
    }
    if (auto pip = ParseIP(phost)) {
      if (ip && pip->b == ip->b && (pport.empty() || pport == port)) return false;
      continue;
    }
    if (phost.empty()) continue;
    // Dropping only the star turns "*.star.io" into ".star.io", which matches subdomains but not
    // star.io itself.
    if (phost.starts_with("*.")) phost.erase(0, 1);
    bool match_host = false;
    if (phost.front() != '.') {
      match_host = true;
      phost.insert(phost.begin(), '.');
    }
    if (host.ends_with(phost) || (match_host && host == std::string_view(phost).substr(1))) {
      if (pport.empty() || pport == port) return false;
    }
  }
  return true;
}

Result<std::optional<url::URL>> ParseProxy(const std::string& proxy) {
  if (proxy.empty()) return std::optional<url::URL>();
  auto u = url::Parse(proxy);
  // Text without a scheme, such as "http-proxy:3128", either fails to parse or yields no host, so
  // it is read again as an http URL. If that fails too, a first parse that succeeded is still
  // used.
  if (!u || u->Scheme.empty() || u->Host.empty()) {
    if (auto with_scheme = url::Parse("http://" + proxy)) {
      return std::optional<url::URL>(*with_scheme);
    }
  }
  if (!u) {
    // The proxy text may carry a password: never put it in the message whole.
    return Fail(Errorf("invalid proxy address {}", Quote(url::StripForLog(proxy))));
  }
  return std::optional<url::URL>(*u);
}

}  // namespace

ProxyConfig ProxyConfig::FromEnvironment() {
  ProxyConfig c;
  c.HTTPProxy = GetEnvAny("HTTP_PROXY", "http_proxy");
  c.HTTPSProxy = GetEnvAny("HTTPS_PROXY", "https_proxy");
  c.NoProxy = GetEnvAny("NO_PROXY", "no_proxy");
  const char* cgi = std::getenv("REQUEST_METHOD");
  c.CGI = cgi != nullptr && *cgi != '\0';
  return c;
}

Result<std::optional<url::URL>> ProxyConfig::ProxyFor(const url::URL& u) const {
  Result<std::optional<url::URL>> proxy = std::optional<url::URL>();
  if (u.Scheme == "https") {
    proxy = ParseProxy(HTTPSProxy);
  } else if (u.Scheme == "http") {
    proxy = ParseProxy(HTTPProxy);
    // Under CGI a client's "Proxy" request header also shows up as HTTP_PROXY, so the value may
    // not be the operator's. The request fails rather than silently going direct; HTTPS_PROXY has
    // no such clash and is not checked.
    if (proxy && proxy->has_value() && CGI) {
      return Fail("refusing to use HTTP_PROXY value in CGI environment");
    }
  }
  if (!proxy || !proxy->has_value()) return proxy;
  std::string port = u.Port();
  // The scheme's default port is filled in so that an entry with a port, such as
  // "[2001:db8::1]:443", also matches an https URL that names none.
  if (port.empty()) port = u.Scheme == "https" ? "443" : "80";
  if (!UseProxy(NoProxy, u.Hostname(), port)) return std::optional<url::URL>();
  return proxy;
}

ProxyFunc ProxyFromEnvironment() {
  // Copies of the returned function share this one snapshot, so later changes to the environment
  // have no effect on them.
  auto cfg = std::make_shared<const ProxyConfig>(ProxyConfig::FromEnvironment());
  return [cfg](const HttpRequest& req) { return cfg->ProxyFor(req.URL); };
}

ProxyFunc FixedProxy(url::URL proxy) {
  // The URL is ignored here, so loopback hosts go through the proxy too and no exclusion list
  // applies.
  return [proxy = std::move(proxy)](const HttpRequest&) -> Result<std::optional<url::URL>> {
    return std::optional<url::URL>(proxy);
  };
}

}  // namespace zvk::retryhttp

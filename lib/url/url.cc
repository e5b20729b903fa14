#include "lib/url/url.h"

#include <algorithm>
#include <cctype>
#include <utility>

#include "lib/base/gofmt.h"
#include "lib/pathx/pathx.h"

namespace zvk::url {
namespace {

// Which part of a URL a text is escaped for; each allows different characters unescaped.
enum class Mode {
  kPath,
  kPathSegment,
  kHost,
  kZone,
  kUserPassword,
  kQueryComponent,
  kFragment,
};

bool IsHex(char c) {
  return ('0' <= c && c <= '9') || ('a' <= c && c <= 'f') || ('A' <= c && c <= 'F');
}

unsigned char Unhex(char c) {
  if ('0' <= c && c <= '9') return static_cast<unsigned char>(c - '0');
  if ('a' <= c && c <= 'f') return static_cast<unsigned char>(c - 'a' + 10);
  if ('A' <= c && c <= 'F') return static_cast<unsigned char>(c - 'A' + 10);
  return 0;
}

bool IsAlnum(char c) {
  return ('a' <= c && c <= 'z') || ('A' <= c && c <= 'Z') || ('0' <= c && c <= '9');
}

// Whether `c` is one of `set` (never true for NUL).
bool In(char c, std::string_view set) { return c != '\0' && set.find(c) != std::string_view::npos; }

// Whether `c` must be %-escaped in a text of the given mode (RFC 3986 with the same exceptions
// Go makes, so that texts round-trip identically).
bool ShouldEscape(char c, Mode mode) {
  if (IsAlnum(c)) return false;
  // Sub-delims and the characters of IP literals and ports stay in a host; '<', '>' and '"' too,
  // because some hosts in the wild use them.
  if ((mode == Mode::kHost || mode == Mode::kZone) && In(c, "!$&'()*+,;=:[]<>\"")) return false;
  if (In(c, "-_.~")) return false;  // unreserved
  if (In(c, "$&+,/:;=?@")) {        // reserved
    switch (mode) {
      case Mode::kPath:
        // The path is handled as a whole, so only '?' would change its meaning.
        return c == '?';
      case Mode::kPathSegment:
        return In(c, "/;,?");
      case Mode::kUserPassword:
        // ':' separates user and password here.
        return In(c, "@/?:");
      case Mode::kQueryComponent:
        return true;
      case Mode::kFragment:
        return false;
      default:
        break;
    }
  }
  // A fragment keeps these sub-delims; elsewhere they are escaped as they always were.
  if (mode == Mode::kFragment && In(c, "!()*")) return false;
  return true;
}

zvk::Error EscapeError(std::string_view s) { return zvk::Error("invalid URL escape " + Quote(s)); }

zvk::Error InvalidHostError(std::string_view s) {
  return zvk::Error("invalid character " + Quote(s) + " in host name");
}

Result<std::string> Unescape(std::string_view s, Mode mode) {
  size_t n = 0;
  bool has_plus = false;
  for (size_t i = 0; i < s.size();) {
    const char c = s[i];
    if (c == '%') {
      ++n;
      if (i + 2 >= s.size() || !IsHex(s[i + 1]) || !IsHex(s[i + 2])) {
        return Fail(EscapeError(s.substr(i, 3)));
      }
      const std::string_view esc = s.substr(i, 3);
      // In a host, escapes may only stand for non-ASCII bytes, except "%25" which introduces an
      // IPv6 zone (RFC 6874).
      if (mode == Mode::kHost && Unhex(s[i + 1]) < 8 && esc != "%25") {
        return Fail(EscapeError(esc));
      }
      if (mode == Mode::kZone) {
        // A zone may escape anything it could carry unescaped (and spaces), nothing more.
        const char v = static_cast<char>(Unhex(s[i + 1]) << 4 | Unhex(s[i + 2]));
        if (esc != "%25" && v != ' ' && ShouldEscape(v, Mode::kHost)) {
          return Fail(EscapeError(esc));
        }
      }
      i += 3;
    } else if (c == '+') {
      has_plus = mode == Mode::kQueryComponent;
      ++i;
    } else {
      if ((mode == Mode::kHost || mode == Mode::kZone) && static_cast<unsigned char>(c) < 0x80 &&
          ShouldEscape(c, mode)) {
        return Fail(InvalidHostError(s.substr(i, 1)));
      }
      ++i;
    }
  }
  if (n == 0 && !has_plus) return std::string(s);

  std::string t;
  t.reserve(s.size() - 2 * n);
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%') {
      t.push_back(static_cast<char>(Unhex(s[i + 1]) << 4 | Unhex(s[i + 2])));
      i += 2;
    } else if (s[i] == '+' && mode == Mode::kQueryComponent) {
      t.push_back(' ');
    } else {
      t.push_back(s[i]);
    }
  }
  return t;
}

std::string Escape(std::string_view s, Mode mode) {
  static constexpr char kUpperHex[] = "0123456789ABCDEF";
  std::string t;
  t.reserve(s.size());
  for (const char c : s) {
    if (c == ' ' && mode == Mode::kQueryComponent) {
      t.push_back('+');
    } else if (ShouldEscape(c, mode)) {
      const auto b = static_cast<unsigned char>(c);
      t.push_back('%');
      t.push_back(kUpperHex[b >> 4]);
      t.push_back(kUpperHex[b & 15]);
    } else {
      t.push_back(c);
    }
  }
  return t;
}

// Whether `s` is acceptable as an already-escaped text of the mode: pchars (RFC 3986 appendix A),
// brackets and escapes.
bool ValidEncoded(std::string_view s, Mode mode) {
  return std::all_of(s.begin(), s.end(), [mode](char c) {
    return In(c, "!$&'()*+,;=:@[]%") || !ShouldEscape(c, mode);
  });
}

// "" or ":digits".
bool ValidOptionalPort(std::string_view port) {
  if (port.empty()) return true;
  if (port[0] != ':') return false;
  return std::all_of(port.begin() + 1, port.end(), [](char c) { return '0' <= c && c <= '9'; });
}

bool ValidUserinfo(std::string_view s) {
  return std::all_of(s.begin(), s.end(),
                     [](char c) { return IsAlnum(c) || In(c, "-._:~!$&'()*+,;=%@"); });
}

bool ContainsCTLByte(std::string_view s) {
  return std::any_of(s.begin(), s.end(), [](char c) {
    const auto b = static_cast<unsigned char>(c);
    return b < ' ' || b == 0x7f;
  });
}

// Splits a leading scheme off. No scheme is found when the text starts with a digit, '+', '-' or
// '.', or reaches a character a scheme cannot hold before any ':'.
Result<std::pair<std::string_view, std::string_view>> GetScheme(std::string_view raw) {
  for (size_t i = 0; i < raw.size(); ++i) {
    const char c = raw[i];
    if (('a' <= c && c <= 'z') || ('A' <= c && c <= 'Z')) continue;
    if (('0' <= c && c <= '9') || c == '+' || c == '-' || c == '.') {
      if (i == 0) return std::pair{std::string_view(), raw};
      continue;
    }
    if (c == ':') {
      if (i == 0) return Fail("missing protocol scheme");
      return std::pair{raw.substr(0, i), raw.substr(i + 1)};
    }
    return std::pair{std::string_view(), raw};
  }
  return std::pair{std::string_view(), raw};
}

Result<std::string> ParseHost(std::string_view host) {
  if (host.starts_with('[')) {
    // An IP literal (RFC 3986, RFC 6874): "[fe80::1]", "[fe80::1%25en0]", "[fe80::1]:80".
    const size_t i = host.rfind(']');
    if (i == std::string_view::npos) return Fail("missing ']' in host");
    const std::string_view colon_port = host.substr(i + 1);
    if (!ValidOptionalPort(colon_port)) {
      return Fail("invalid port " + Quote(colon_port) + " after host");
    }
    // "%25" introduces the zone, which may escape more freely than the address part.
    const size_t zone = host.substr(0, i).find("%25");
    if (zone != std::string_view::npos) {
      auto host1 = Unescape(host.substr(0, zone), Mode::kHost);
      if (!host1) return Fail(host1.error());
      auto host2 = Unescape(host.substr(zone, i - zone), Mode::kZone);
      if (!host2) return Fail(host2.error());
      auto host3 = Unescape(host.substr(i), Mode::kHost);
      if (!host3) return Fail(host3.error());
      return *host1 + *host2 + *host3;
    }
  } else if (const size_t i = host.rfind(':'); i != std::string_view::npos) {
    const std::string_view colon_port = host.substr(i);
    if (!ValidOptionalPort(colon_port)) {
      return Fail("invalid port " + Quote(colon_port) + " after host");
    }
  }
  return Unescape(host, Mode::kHost);
}

struct Authority {
  std::optional<Userinfo> user;
  std::string host;
};

Result<Authority> ParseAuthority(std::string_view authority) {
  const size_t at = authority.rfind('@');
  auto host = ParseHost(at == std::string_view::npos ? authority : authority.substr(at + 1));
  if (!host) return Fail(host.error());
  if (at == std::string_view::npos) return Authority{std::nullopt, std::move(*host)};
  const std::string_view userinfo = authority.substr(0, at);
  if (!ValidUserinfo(userinfo)) return Fail("net/url: invalid userinfo");
  const size_t colon = userinfo.find(':');
  auto username = Unescape(userinfo.substr(0, colon), Mode::kUserPassword);
  if (!username) return Fail(username.error());
  if (colon == std::string_view::npos) {
    return Authority{User(std::move(*username)), std::move(*host)};
  }
  auto password = Unescape(userinfo.substr(colon + 1), Mode::kUserPassword);
  if (!password) return Fail(password.error());
  return Authority{UserPassword(std::move(*username), std::move(*password)), std::move(*host)};
}

std::string ToLower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if ('A' <= c && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// Parses a URL without its fragment. `via_request` is for request lines: the URL must be
// absolute or an absolute path, and a leading "//" starts a path, not an authority.
Result<URL> ParseNoFragment(std::string_view raw, bool via_request) {
  if (ContainsCTLByte(raw)) return Fail("net/url: invalid control character in URL");
  if (raw.empty() && via_request) return Fail("empty url");
  URL url;
  if (raw == "*") {
    url.Path = "*";
    return url;
  }

  auto scheme = GetScheme(raw);
  if (!scheme) return Fail(scheme.error());
  url.Scheme = ToLower(scheme->first);
  std::string_view rest = scheme->second;

  if (rest.ends_with('?') && std::count(rest.begin(), rest.end(), '?') == 1) {
    url.ForceQuery = true;
    rest.remove_suffix(1);
  } else if (const size_t q = rest.find('?'); q != std::string_view::npos) {
    url.RawQuery = std::string(rest.substr(q + 1));
    rest = rest.substr(0, q);
  }

  if (!rest.starts_with('/')) {
    if (!url.Scheme.empty()) {
      // A rootless path after a scheme is opaque (RFC 3986).
      url.Opaque = std::string(rest);
      return url;
    }
    if (via_request) return Fail("invalid URI for request");
    // The first segment of a relative reference cannot hold a colon, else it would read as a
    // scheme ("cache_object:foo/bar").
    if (rest.substr(0, rest.find('/')).find(':') != std::string_view::npos) {
      return Fail("first path segment in URL cannot contain colon");
    }
  }

  if ((!url.Scheme.empty() || (!via_request && !rest.starts_with("///"))) &&
      rest.starts_with("//")) {
    std::string_view authority = rest.substr(2);
    rest = {};
    if (const size_t slash = authority.find('/'); slash != std::string_view::npos) {
      rest = authority.substr(slash);
      authority = authority.substr(0, slash);
    }
    auto parsed = ParseAuthority(authority);
    if (!parsed) return Fail(parsed.error());
    url.User = std::move(parsed->user);
    url.Host = std::move(parsed->host);
  } else if (!url.Scheme.empty() && rest.starts_with('/')) {
    url.OmitHost = true;
  }

  if (auto set = url.SetPath(rest); !set) return Fail(set.error());
  return url;
}

Result<void> SetFragment(URL& u, std::string_view f) {
  auto frag = Unescape(f, Mode::kFragment);
  if (!frag) return Fail(frag.error());
  u.Fragment = std::move(*frag);
  u.RawFragment = Escape(u.Fragment, Mode::kFragment) == f ? std::string() : std::string(f);
  return {};
}

// Merges a reference path onto a base path and removes dot segments (RFC 3986 5.2.3, 5.2.4). The
// result starts with "/" unless it is empty.
std::string ResolvePath(std::string_view base, std::string_view ref) {
  std::string full;
  if (ref.empty()) {
    full = base;
  } else if (ref[0] != '/') {
    const size_t i = base.rfind('/');
    full = std::string(base.substr(0, i == std::string_view::npos ? 0 : i + 1));
    full += ref;
  } else {
    full = ref;
  }
  if (full.empty()) return "";

  std::string dst = "/";
  std::string_view remaining = full;
  std::string_view elem;
  bool first = true;
  bool found = true;
  while (found) {
    const size_t slash = remaining.find('/');
    found = slash != std::string_view::npos;
    elem = remaining.substr(0, slash);
    remaining = found ? remaining.substr(slash + 1) : std::string_view();
    if (elem == ".") {
      first = false;
      continue;
    }
    if (elem == "..") {
      // Drop the last element written (ignoring the leading "/").
      const std::string_view written = std::string_view(dst).substr(1);
      const size_t index = written.rfind('/');
      if (index == std::string_view::npos) {
        dst = "/";
        first = true;
      } else {
        dst = "/" + std::string(written.substr(0, index));
      }
    } else {
      if (!first) dst.push_back('/');
      dst += elem;
      first = false;
    }
  }
  if (elem == "." || elem == "..") dst.push_back('/');
  // A path starting with an empty element leaves "//" at the front; keep one slash.
  if (dst.size() > 1 && dst[1] == '/') dst.erase(0, 1);
  return dst;
}

template <class Range>
Result<URL> JoinPathRange(const URL& u, const Range& elems) {
  std::vector<std::string> parts;
  parts.reserve(std::size(elems) + 1);
  parts.push_back(u.EscapedPath());
  for (const auto& e : elems) parts.emplace_back(e);
  std::string p;
  if (!parts[0].starts_with('/')) {
    // A relative URL stays relative, but without leading ".." elements.
    parts[0].insert(0, "/");
    p = pathx::Join(parts).substr(1);
  } else {
    p = pathx::Join(parts);
  }
  // Join drops trailing slashes; keep the one the last element asked for.
  if (parts.back().ends_with('/') && !p.ends_with('/')) p.push_back('/');
  URL out = u;
  if (auto set = out.SetPath(p); !set) return Fail(set.error());
  return out;
}

}  // namespace

zvk::Error MakeError(std::string op, std::string url, const zvk::Error& cause) {
  std::string message = fmt::format("{} {}: {}", op, Quote(url), cause.Message());
  return zvk::Error::Typed(Error{std::move(op), std::move(url)}, std::move(message), {cause});
}

Userinfo User(std::string username) { return Userinfo{std::move(username), "", false}; }

Userinfo UserPassword(std::string username, std::string password) {
  return Userinfo{std::move(username), std::move(password), true};
}

std::string Userinfo::String() const {
  std::string s = Escape(Username, Mode::kUserPassword);
  if (PasswordSet) {
    s.push_back(':');
    s += Escape(Password, Mode::kUserPassword);
  }
  return s;
}

std::string Values::Get(std::string_view key) const {
  const auto it = find(key);
  if (it == end() || it->second.empty()) return "";
  return it->second.front();
}

void Values::Set(std::string key, std::string value) {
  (*this)[std::move(key)] = {std::move(value)};
}

void Values::Add(std::string key, std::string value) {
  (*this)[std::move(key)].push_back(std::move(value));
}

void Values::Del(std::string_view key) {
  if (const auto it = find(key); it != end()) erase(it);
}

bool Values::Has(std::string_view key) const { return find(key) != end(); }

std::string Values::Encode() const {
  std::string out;
  for (const auto& [key, values] : *this) {
    const std::string key_escaped = QueryEscape(key);
    for (const std::string& v : values) {
      if (!out.empty()) out.push_back('&');
      out += key_escaped;
      out.push_back('=');
      out += QueryEscape(v);
    }
  }
  return out;
}

ParsedQuery ParseQuery(std::string_view query) {
  ParsedQuery out;
  while (!query.empty()) {
    const size_t amp = query.find('&');
    std::string_view pair = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
    if (pair.find(';') != std::string_view::npos) {
      out.error = zvk::Error("invalid semicolon separator in query");
      continue;
    }
    if (pair.empty()) continue;
    const size_t eq = pair.find('=');
    auto key = QueryUnescape(pair.substr(0, eq));
    if (!key) {
      if (!out.error) out.error = key.error();
      continue;
    }
    auto value =
        QueryUnescape(eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1));
    if (!value) {
      if (!out.error) out.error = value.error();
      continue;
    }
    out.values[std::move(*key)].push_back(std::move(*value));
  }
  return out;
}

std::string URL::String() const {
  std::string buf;
  if (!Scheme.empty()) {
    buf += Scheme;
    buf.push_back(':');
  }
  if (!Opaque.empty()) {
    buf += Opaque;
  } else {
    if (!Scheme.empty() || !Host.empty() || User) {
      if (!(OmitHost && Host.empty() && !User)) {
        if (!Host.empty() || !Path.empty() || User) buf += "//";
        if (User) {
          buf += User->String();
          buf.push_back('@');
        }
        if (!Host.empty()) buf += Escape(Host, Mode::kHost);
      }
    }
    const std::string path = EscapedPath();
    if (!path.empty() && path[0] != '/' && !Host.empty()) buf.push_back('/');
    if (buf.empty()) {
      // A relative path whose first segment holds a colon would read as a scheme; "./" keeps it
      // a path (RFC 3986 section 4.2).
      if (std::string_view(path).substr(0, path.find('/')).find(':') != std::string_view::npos) {
        buf += "./";
      }
    }
    buf += path;
  }
  if (ForceQuery || !RawQuery.empty()) {
    buf.push_back('?');
    buf += RawQuery;
  }
  if (!Fragment.empty()) {
    buf.push_back('#');
    buf += EscapedFragment();
  }
  return buf;
}

std::string URL::Redacted() const {
  if (!User || !User->PasswordSet) return String();
  URL ru = *this;
  ru.User = UserPassword(User->Username, "xxxxx");
  return ru.String();
}

std::string URL::EscapedPath() const {
  if (!RawPath.empty() && ValidEncoded(RawPath, Mode::kPath)) {
    auto p = Unescape(RawPath, Mode::kPath);
    if (p && *p == Path) return RawPath;
  }
  if (Path == "*") return "*";
  return Escape(Path, Mode::kPath);
}

std::string URL::RequestURI() const {
  std::string out = Opaque;
  if (out.empty()) {
    out = EscapedPath();
    if (out.empty()) out = "/";
  } else if (out.starts_with("//")) {
    out = Scheme + ":" + out;
  }
  if (ForceQuery || !RawQuery.empty()) out += "?" + RawQuery;
  return out;
}

std::string URL::EscapedFragment() const {
  if (!RawFragment.empty() && ValidEncoded(RawFragment, Mode::kFragment)) {
    auto f = Unescape(RawFragment, Mode::kFragment);
    if (f && *f == Fragment) return RawFragment;
  }
  return Escape(Fragment, Mode::kFragment);
}

namespace {
// Splits host:port; the port only when it is all digits; brackets of IPv6 literals removed.
std::pair<std::string_view, std::string_view> SplitHostPort(std::string_view host_port) {
  std::string_view host = host_port, port;
  const size_t colon = host.rfind(':');
  if (colon != std::string_view::npos && ValidOptionalPort(host.substr(colon))) {
    port = host.substr(colon + 1);
    host = host.substr(0, colon);
  }
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  }
  return {host, port};
}
}  // namespace

std::string URL::Hostname() const { return std::string(SplitHostPort(Host).first); }

std::string URL::Port() const { return std::string(SplitHostPort(Host).second); }

Values URL::Query() const { return ParseQuery(RawQuery).values; }

URL URL::ResolveReference(const URL& ref) const {
  URL url = ref;
  if (ref.Scheme.empty()) url.Scheme = Scheme;
  // The escaped paths handed to SetPath below are valid encodings, so it cannot fail.
  if (!ref.Scheme.empty() || !ref.Host.empty() || ref.User) {
    // An absolute URL or a network-path reference: only its own dot segments are removed.
    (void)url.SetPath(ResolvePath(ref.EscapedPath(), ""));
    return url;
  }
  if (!ref.Opaque.empty()) {
    url.User.reset();
    url.Host.clear();
    url.Path.clear();
    return url;
  }
  if (ref.Path.empty() && !ref.ForceQuery && ref.RawQuery.empty()) {
    url.RawQuery = RawQuery;
    if (ref.Fragment.empty()) {
      url.Fragment = Fragment;
      url.RawFragment = RawFragment;
    }
  }
  if (ref.Path.empty() && !Opaque.empty()) {
    url.Opaque = Opaque;
    url.User.reset();
    url.Host.clear();
    url.Path.clear();
    return url;
  }
  // An absolute-path or relative-path reference.
  url.Host = Host;
  url.User = User;
  (void)url.SetPath(ResolvePath(EscapedPath(), ref.EscapedPath()));
  return url;
}

Result<URL> URL::JoinPath(std::initializer_list<std::string_view> elems) const {
  return JoinPathRange(*this, elems);
}

Result<URL> URL::JoinPath(const std::vector<std::string>& elems) const {
  return JoinPathRange(*this, elems);
}

Result<void> URL::SetPath(std::string_view escaped) {
  auto path = Unescape(escaped, Mode::kPath);
  if (!path) return Fail(path.error());
  Path = std::move(*path);
  RawPath = Escape(Path, Mode::kPath) == escaped ? std::string() : std::string(escaped);
  return {};
}

Result<URL> Parse(std::string_view raw) {
  const size_t hash = raw.find('#');
  const std::string_view u = raw.substr(0, hash);
  auto url = ParseNoFragment(u, false);
  if (!url) return Fail(MakeError("parse", std::string(u), url.error()));
  if (hash == std::string_view::npos || hash + 1 == raw.size()) return url;
  if (auto set = SetFragment(*url, raw.substr(hash + 1)); !set) {
    return Fail(MakeError("parse", std::string(raw), set.error()));
  }
  return url;
}

Result<URL> ParseRequestURI(std::string_view raw) {
  auto url = ParseNoFragment(raw, true);
  if (!url) return Fail(MakeError("parse", std::string(raw), url.error()));
  return url;
}

Result<std::string> JoinPath(std::string_view base, std::initializer_list<std::string_view> elems) {
  auto url = Parse(base);
  if (!url) return Fail(url.error());
  auto joined = url->JoinPath(elems);
  if (!joined) return Fail(joined.error());
  return joined->String();
}

std::string QueryEscape(std::string_view s) { return Escape(s, Mode::kQueryComponent); }

Result<std::string> QueryUnescape(std::string_view s) { return Unescape(s, Mode::kQueryComponent); }

std::string PathEscape(std::string_view s) { return Escape(s, Mode::kPathSegment); }

Result<std::string> PathUnescape(std::string_view s) { return Unescape(s, Mode::kPathSegment); }

std::string StripForLog(const URL& u) {
  // A forced protocol before an address ("git::https://user:secret@host/r.git") parses as that
  // protocol with the address as opaque data: the address is shown the same way, after it.
  if (u.Opaque.starts_with(':')) {
    if (auto inner = Parse(std::string_view(u.Opaque).substr(1));
        inner && inner->IsAbs() && !inner->Host.empty()) {
      return u.Scheme + "::" + StripForLog(*inner);
    }
  }
  // "user:secret@host" parses as scheme "user" with opaque "secret@host": keep only what follows
  // the last '@' and drop the scheme, which may be a user name.
  if (const size_t at = u.Opaque.rfind('@'); at != std::string::npos) {
    return u.Opaque.substr(at + 1);
  }
  URL s;
  s.Scheme = u.Scheme;
  s.Opaque = u.Opaque;
  s.Host = u.Host;
  s.Path = u.Path;
  s.RawPath = u.RawPath;
  s.OmitHost = u.OmitHost;
  return s.String();
}

std::string StripForLog(std::string_view raw) {
  if (auto u = Parse(raw)) return StripForLog(*u);
  // Not a URL we can parse: cut the query and fragment and any user info by hand.
  raw = raw.substr(0, raw.find_first_of("?#"));
  std::string_view prefix;
  if (const size_t sep = raw.find("://"); sep != std::string_view::npos) {
    prefix = raw.substr(0, sep + 3);
    raw.remove_prefix(sep + 3);
  }
  const std::string_view authority = raw.substr(0, raw.find('/'));
  if (const size_t at = authority.rfind('@'); at != std::string_view::npos) {
    raw.remove_prefix(at + 1);
  }
  return std::string(prefix) + std::string(raw);
}

namespace {

bool SchemeChar(char c) {
  return std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '+' || c == '-' || c == '.';
}

// Whether the character at `i` ends a URL within a text. A backslash does, unless it starts a
// JSON "\u" escape (a JSON log line writes "&" as "\u0026").
bool EndsURL(std::string_view text, size_t i) {
  const char c = text[i];
  if (c == '\\') return i + 1 >= text.size() || text[i + 1] != 'u';
  return std::isspace(static_cast<unsigned char>(c)) != 0 || c == '"' || c == '\'' || c == '`' ||
         c == '<' || c == '>' || c == '{' || c == '}' || c == '|';
}

// One URL of a text: StripForLog of the URL, followed by the "//subdir" its query hid.
std::string RedactOne(std::string_view u, size_t authority) {
  const size_t q = u.find_first_of("?#", authority);
  if (q == std::string_view::npos) return StripForLog(u);
  std::string out = StripForLog(u.substr(0, q));
  if (const size_t sub = u.find("//", q); sub != std::string_view::npos) {
    const std::string_view dir = u.substr(sub);
    out.append(dir.substr(0, dir.find_first_of("?#")));
  }
  return out;
}

}  // namespace

std::string RedactText(std::string_view text) {
  constexpr size_t npos = std::string_view::npos;
  std::string out;
  out.reserve(text.size());
  size_t i = 0;
  for (;;) {
    const size_t sep = text.find("://", i);
    if (sep == std::string_view::npos) break;
    size_t start = sep;
    while (start > i && SchemeChar(text[start - 1])) --start;
    // A scheme starts with a letter.
    while (start < sep && std::isalpha(static_cast<unsigned char>(text[start])) == 0) ++start;
    if (start == sep || sep + 3 == text.size() || EndsURL(text, sep + 3)) {
      out.append(text.substr(i, sep + 3 - i));
      i = sep + 3;
      continue;
    }
    size_t end = sep + 3;
    while (end < text.size() && !EndsURL(text, end)) ++end;
    while (end > sep + 3 && std::string_view(".,;:)!").find(text[end - 1]) != npos) --end;
    out.append(text.substr(i, start - i));
    out.append(RedactOne(text.substr(start, end - start), sep + 3 - start));
    i = end;
  }
  out.append(text.substr(i));
  return out;
}

namespace {

std::string RedactIfURL(std::string_view text) {
  if (text.find("://") == std::string_view::npos) return std::string(text);
  return RedactText(text);
}

}  // namespace

std::string LineRedactor::Take(std::string_view bytes) {
  line_.append(bytes);
  size_t end = line_.find_last_of("\n\r");
  if (end != std::string::npos) {
    ++end;
  } else if (line_.size() >= hold_) {
    end = line_.size();
  } else {
    return {};
  }
  std::string out = RedactIfURL(std::string_view(line_).substr(0, end));
  line_.erase(0, end);
  return out;
}

std::string LineRedactor::Rest() {
  std::string out = RedactIfURL(line_);
  line_.clear();
  return out;
}

}  // namespace zvk::url

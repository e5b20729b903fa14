/*
 * Hands out OAuth2 tokens and reuses earlier ones while they stay valid. For login and
 * service-principal sources a token request reads the JSON cache file, prunes it and writes it
 * back, then serves the matching entry, refreshes it or asks the wrapped source, and stores a new
 * token. Workload sources leave the file alone and remember their last token in the object. One
 * process-wide lock covers token requests and the clearing of the login entry. Trouble with the
 * cache file does not fail a token request.
 */
#include "lib/qrm/tokencache/tokencache.h"

#include <fcntl.h>
#include <openssl/rand.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>

#include "lib/base/gofmt.h"
#include "lib/json/bounded.h"
#include "lib/json/nlohmann.h"

namespace zvk::qrm::tokencache {

namespace {

using nlohmann::json;
using nlohmann::ordered_json;
using oauth2::Clock;

// A cached token is served only while it stays valid this much longer.
constexpr auto kExpiryMargin = std::chrono::seconds(15);
// The lock is held during a refresh, so this also limits how long a slow refresh keeps other
// callers waiting.
constexpr auto kRefreshTimeout = std::chrono::seconds(5);

// One lock for all sources of this process, whatever file they use; between processes only the
// rename in WriteCache keeps the file whole. The mutex is not recursive and is held while the
// wrapped source runs, so that source must not be one of the caching sources itself.
std::mutex& CacheLock() {
  static std::mutex mu;
  return mu;
}

// Empty strings stand for absent members. A zero expiry compares as long past, so such an entry is
// not served from the cache.
struct Entry {
  std::string access_token;
  std::string refresh_token;
  Clock::time_point expiry{};
  // A token is reused only by a source of the same geography.
  std::string geography;
};

// The login is a single entry, the others are keyed by identifier. Workloads found in the file are
// pruned and written back, but workload sources do not read them.
struct Cache {
  std::optional<Entry> login;
  std::map<std::string, Entry> service_principals;
  std::map<std::string, Entry> workloads;
};

// RFC 3339 in UTC with up to nine fractional digits (trailing zeros dropped); the zero time
// point is written as the calendar's first instant.
std::string FormatTime(Clock::time_point t) {
  if (t == Clock::time_point{}) return "0001-01-01T00:00:00Z";
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch());
  // Rounding down, not towards zero, keeps the time of day positive before 1970: one second before
  // the epoch is day -1 at 23:59:59.
  auto days = std::chrono::floor<std::chrono::days>(ns);
  std::chrono::year_month_day ymd{std::chrono::sys_days(days)};
  std::chrono::hh_mm_ss hms{ns - days};
  std::string out = fmt::format("{:04d}-{:02d}-{:02d}T{:02d}:{:02d}:{:02d}", int(ymd.year()),
                                unsigned(ymd.month()), unsigned(ymd.day()), hms.hours().count(),
                                hms.minutes().count(), hms.seconds().count());
  if (auto frac = hms.subseconds().count(); frac != 0) {
    // Padding to nine digits keeps the leading zeros: 5000000 ns is "005000000" and ends as
    // ".005". The fraction is not zero here, so the trimming loop stops at a digit.
    std::string f = fmt::format("{:09d}", frac);
    while (f.back() == '0') f.pop_back();
    out += "." + f;
  }
  return out + "Z";
}

// Reads what FormatTime writes, and also numeric offsets and fractions of any length.
Result<Clock::time_point> ParseTime(const std::string& s) {
  int y, mo, d, h, mi, sec;
  int n = 0;
  // The count stored by %n must be 19, the length of "2024-05-01T10:00:00". sscanf would also take
  // a one-digit month, but then the count is 18 and the text is refused.
  if (std::sscanf(s.c_str(), "%4d-%2d-%2dT%2d:%2d:%2d%n", &y, &mo, &d, &h, &mi, &sec, &n) != 6 ||
      n != 19) {
    return Fail("parsing time " + Quote(s) + " as RFC 3339");
  }
  size_t i = 19;
  int64_t frac = 0;
  if (i < s.size() && s[i] == '.') {
    int digits = 0;
    for (++i; i < s.size() && std::isdigit(static_cast<unsigned char>(s[i])); ++i) {
      // Digits after the ninth are passed over, and shorter fractions are filled up below: ".5"
      // becomes 500000000 ns.
      if (digits++ < 9) frac = frac * 10 + (s[i] - '0');
    }
    for (; digits < 9; ++digits) frac *= 10;
  }
  int offset = 0;
  // A Z has to be the last character; the offset then stays 0.
  if (i < s.size() && (s[i] == 'Z' || s[i] == 'z') && i + 1 == s.size()) {
  } else if (i + 6 == s.size() && (s[i] == '+' || s[i] == '-') && s[i + 3] == ':') {
    // For "+02:00" the offset is 7200 seconds. It is subtracted below, so 10:00:00+02:00 becomes
    // 08:00:00 UTC.
    int oh = std::atoi(s.substr(i + 1, 2).c_str()), om = std::atoi(s.substr(i + 4, 2).c_str());
    offset = (s[i] == '-' ? -1 : 1) * (oh * 3600 + om * 60);
  } else {
    return Fail("parsing time " + Quote(s) + " as RFC 3339");
  }
  // Year 1 is how FormatTime writes the zero time point, so it is turned back into that here.
  if (y <= 1) return Clock::time_point{};
  std::chrono::year_month_day ymd{std::chrono::year(y), std::chrono::month(unsigned(mo)),
                                  std::chrono::day(unsigned(d))};
  // Refuses days that the calendar does not have, such as 30 February.
  if (!ymd.ok()) return Fail("parsing time " + Quote(s) + " as RFC 3339");
  auto tp = std::chrono::sys_days(ymd) + std::chrono::hours(h) + std::chrono::minutes(mi) +
            std::chrono::seconds(sec - offset) + std::chrono::nanoseconds(frac);
  return std::chrono::time_point_cast<Clock::duration>(tp);
}

// Reports trouble by throwing nlohmann exceptions, which DecodeCache catches in one place. A
// missing or null member reads as an empty string; a member of another type throws.
Entry EntryFromJSON(const json& j) {
  Entry e;
  if (!j.is_object()) throw json::type_error::create(302, "cache entry must be an object", &j);
  auto str = [&](const char* k) {
    auto it = j.find(k);
    return it == j.end() || it->is_null() ? std::string() : it->get<std::string>();
  };
  e.access_token = str("access_token");
  e.refresh_token = str("refresh_token");
  e.geography = str("geography");
  if (std::string t = str("access_token_expiry"); !t.empty()) {
    auto tp = ParseTime(t);
    // A time that cannot be parsed is rethrown as a JSON exception, to leave by the same path as
    // the other errors.
    if (!tp) throw json::other_error::create(501, tp.error().Message(), &j);
    e.expiry = *tp;
  }
  return e;
}

// ordered_json keeps the order of insertion, so the members appear in the file as they are added
// here. Empty strings are left out, but the expiry is written even when it is zero.
ordered_json EntryToJSON(const Entry& e) {
  ordered_json j = ordered_json::object();
  if (!e.access_token.empty()) j["access_token"] = e.access_token;
  if (!e.refresh_token.empty()) j["refresh_token"] = e.refresh_token;
  j["access_token_expiry"] = FormatTime(e.expiry);
  if (!e.geography.empty()) j["geography"] = e.geography;
  return j;
}

// Decodes what it can: members decoded before a failure are kept.
Result<void> DecodeCache(const std::string& text, Cache& c) {
  json j;
  if (auto r = zvk::json::ParseBounded(text, j); !r) return Fail(r.error());
  try {
    if (!j.is_object()) throw json::type_error::create(302, "cache must be an object", &j);
    if (auto it = j.find("login"); it != j.end() && !it->is_null()) c.login = EntryFromJSON(*it);
    // Pointers to the two maps let one loop fill both.
    for (auto [key, map] : {std::pair{"service-principals", &c.service_principals},
                            std::pair{"workloads", &c.workloads}}) {
      auto it = j.find(key);
      if (it == j.end() || it->is_null()) continue;
      if (!it->is_object()) throw json::type_error::create(302, "entries must be an object", &*it);
      // The right side of an assignment is evaluated first, so an entry that throws leaves no
      // empty record under its id.
      for (const auto& [id, e] : it->items()) (*map)[id] = EntryFromJSON(e);
    }
  } catch (const json::exception& e) {
    return Fail(zvk::json::ExceptionText(e));
  }
  return {};
}

// Reads the cache; a missing file is an empty cache. On failure `c` holds what was decoded.
Result<void> ReadCache(const std::string& path, Cache& c) {
  std::error_code ec;
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    // Before the first token is stored there is no file yet, which is no error.
    if (errno == ENOENT) return {};
    return Fail(Errorf("failed to read credentials cache from {}: {}", Quote(path),
                       Error(std::strerror(errno))));
  }
  std::string text;
  char buf[16384];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // The error text is taken before close, which may change errno.
      Error cause(std::strerror(errno));
      ::close(fd);
      return Fail(Errorf("failed to read credentials cache from {}: {}", Quote(path), cause));
    }
    if (n == 0) break;
    text.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  if (auto r = DecodeCache(text, c); !r) {
    return Fail(Errorf("failed to unmarshal cached credentials: {}", r.error()));
  }
  return {};
}

std::string EncodeCache(const Cache& c) {
  ordered_json j = ordered_json::object();
  if (c.login) j["login"] = EntryToJSON(*c.login);
  for (auto [key, map] : {std::pair{"service-principals", &c.service_principals},
                          std::pair{"workloads", &c.workloads}}) {
    if (map->empty()) continue;
    ordered_json m = ordered_json::object();
    for (const auto& [id, e] : *map) m[id] = EntryToJSON(e);  // std::map: sorted ids
    j[key] = m;
  }
  // dump throws on strings that are not valid UTF-8; WriteCache turns that into a failure.
  return j.dump(4);
}

// write may take only part of the data, so the rest is offered again until nothing is left; a call
// interrupted by a signal is repeated.
Result<void> WriteAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Fail(std::strerror(errno));
    data.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

void MakeDirs0755(const std::string& path) {
  // Parents that do not exist yet are created 0755 regardless of the umask.
  std::filesystem::path dir = std::filesystem::path(path).parent_path();
  std::vector<std::filesystem::path> missing;
  // Climbs from the file's directory to the first parent that exists. The root is its own parent,
  // hence the break.
  for (auto d = dir; !d.empty() && !std::filesystem::exists(d); d = d.parent_path()) {
    missing.push_back(d);
    if (d == d.parent_path()) break;
  }
  // The list runs from the deepest directory upwards, so it is walked backwards. If .config and
  // .config/qrm are both missing, .config is made first.
  for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
    // mkdir's mode is cut by the umask, so chmod sets it again, but only on directories made by
    // this call. Failures show up in the caller's create_directories.
    if (::mkdir(it->c_str(), 0755) == 0) ::chmod(it->c_str(), 0755);
  }
}

// Writes the cache through a temporary file in the same directory renamed over the cache file, so
// a concurrent reader or writer never sees a torn file. A new file gets mode 0700, an existing
// one keeps its mode.
Result<void> WriteCache(const std::string& path, const Cache& c) {
  std::string data;
  // Encoding comes before any file is touched, so a failure here leaves the old cache as it was.
  try {
    data = EncodeCache(c);
  } catch (const nlohmann::json::exception& e) {
    return Fail(Errorf("failed to marshal cached tokens: {}", Error(zvk::json::ExceptionText(e))));
  }
  std::filesystem::path p(path);
  std::filesystem::path dir = p.parent_path();
  if (!dir.empty()) {
    MakeDirs0755(path);
    std::error_code ec;
    // Usually finds nothing left to make; its purpose is to report a directory that could not be
    // created.
    std::filesystem::create_directories(dir, ec);
    if (ec)
      return Fail(Errorf("failed to create credential cache directory, {}", Error(ec.message())));
  }
  mode_t mode = 0700;
  struct stat st {};
  // The mask keeps the permission bits and drops the file type that st_mode also holds.
  if (::stat(path.c_str(), &st) == 0) mode = st.st_mode & 07777;
  unsigned char rnd[8];
  // A random suffix keeps concurrent writers from sharing a temporary file, and O_EXCL below makes
  // a name that already exists fail instead of being reused.
  RAND_bytes(rnd, sizeof rnd);
  std::string tmp =
      path + fmt::format(".tmp-{:02x}{:02x}{:02x}{:02x}{:02x}{:02x}{:02x}{:02x}", rnd[0], rnd[1],
                         rnd[2], rnd[3], rnd[4], rnd[5], rnd[6], rnd[7]);
  auto fail = [&](const std::string& why) {
    return Fail(Errorf("failed to write cached credentials to file: {}", Error(why)));
  };
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
  if (fd < 0) return fail(std::strerror(errno));
  auto ok = WriteAll(fd, data);
  // open applies the umask to the mode, so the wanted bits are set again before the file takes the
  // cache's name.
  if (ok && ::fchmod(fd, mode) != 0) ok = Fail(std::strerror(errno));
  // The data is flushed to disk before the rename, so a crash is not meant to leave the cache's
  // name on an unwritten file.
  if (ok && ::fsync(fd) != 0) ok = Fail(std::strerror(errno));
  // The descriptor is closed whatever happened before, but an earlier error is the one reported.
  if (::close(fd) != 0 && ok) ok = Fail(std::strerror(errno));
  if (ok && ::rename(tmp.c_str(), path.c_str()) != 0) ok = Fail(std::strerror(errno));
  // On failure only the temporary file is removed; an existing cache file was not written to.
  if (!ok) {
    ::unlink(tmp.c_str());
    return fail(ok.error().Message());
  }
  return {};
}

oauth2::Token TokenOf(const Entry& e) {
  oauth2::Token t;
  t.AccessToken = e.access_token;
  t.RefreshToken = e.refresh_token;
  t.Expiry = e.expiry;
  return t;
}

// The type string selects the path through Token. Only the login factory passes an OAuth2 config,
// so only login entries can be refreshed here; the other kinds turn to the wrapped source.
class CachingTokenSource final : public oauth2::TokenSource {
 public:
  CachingTokenSource(std::string cache_file, std::string type, std::string id,
                     std::shared_ptr<oauth2::TokenSource> source,
                     std::shared_ptr<const oauth2::Config> oauth_config, Geo geography)
      : cache_file_(std::move(cache_file)),
        source_type_(std::move(type)),
        source_identifier_(std::move(id)),
        oauth_token_source_(std::move(source)),
        oauth_config_(std::move(oauth_config)),
        geography_(std::move(geography)) {}

  Result<oauth2::Token> Token() override {
    // Held until the token is returned, network requests included. Callers that arrive together
    // wait and can then use the token stored by the first.
    std::lock_guard lock(CacheLock());
    if (source_type_ == "workload") return WorkloadToken();
    if (source_type_ != "login" && source_type_ != "service-principal") {
      return Fail("invalid source type: " + Quote(source_type_));
    }
    Cache c;
    // A read failure is only logged, and the request goes on with the entries that were decoded.
    if (auto r = ReadCache(cache_file_, c); !r) PlainLog(r.error().Message());
    RemoveExpired(c);
    (void)WriteCache(cache_file_, c);
    if (source_type_ == "login") return LoginToken(c);
    return ServicePrincipalToken(c);
  }

 private:
  // Tries three ways in order: the cached token, a refresh, the wrapped source. An entry without a
  // geography, or with another one, goes straight to the last.
  Result<oauth2::Token> ValidToken(const std::optional<Entry>& e) {
    bool same_geo = e && !e->geography.empty() && e->geography == geography_;
    // With the 15 s margin, a token that expires in 20 s is served and one that expires in 10 s is
    // not.
    if (e && same_geo && e->expiry > Clock::now() + kExpiryMargin) return TokenOf(*e);
    if (e && !e->refresh_token.empty() && oauth_config_ && same_geo) {
      auto [ctx, cancel] = WithTimeout(Background(), kRefreshTimeout);
      auto t = oauth_config_->TokenSource(ctx, TokenOf(*e))->Token();
      cancel();
      // A failed refresh is not final: it is logged and the wrapped source is asked.
      if (t) return t;
      PlainLog(fmt::format("failed to refresh the token: {}\n", t.error().Message()));
    }
    if (oauth_token_source_) return oauth_token_source_->Token();
    return Fail("no valid credential source available");
  }

  // Removes entries that are past their expiry and have no refresh token. No margin applies, so an
  // entry in its last 15 s stays although ValidToken no longer serves it. The login entry is left
  // alone.
  static void RemoveExpired(Cache& c) {
    auto now = Clock::now();
    for (auto* m : {&c.service_principals, &c.workloads}) {
      std::erase_if(*m, [&](const auto& kv) {
        return kv.second.refresh_token.empty() && kv.second.expiry < now;
      });
    }
  }

  Entry EntryOf(const oauth2::Token& t) const {
    return {t.AccessToken, t.RefreshToken, t.Expiry, geography_};
  }

  // A failed write is only logged, because the caller's token is already at hand.
  void Store(Cache& c) {
    if (auto w = WriteCache(cache_file_, c); !w) {
      PlainLog(fmt::format("failed to write credentials to cache: {}\n", w.error().Message()));
    }
  }

  Result<oauth2::Token> LoginToken(Cache& c) {
    auto t = ValidToken(c.login);
    if (!t) return Fail(Errorf("failed to get new token: {}", t.error()));
    // The same access token under the same geography means the cached entry was served, so the
    // file needs no new write.
    if (c.login && t->AccessToken == c.login->access_token && !c.login->geography.empty() &&
        c.login->geography == geography_) {
      return t;
    }
    c.login = EntryOf(*t);
    Store(c);
    return t;
  }

  Result<oauth2::Token> ServicePrincipalToken(Cache& c) {
    std::optional<Entry> e;
    // find, unlike operator[], does not add an empty entry for an unknown identifier.
    if (auto it = c.service_principals.find(source_identifier_); it != c.service_principals.end()) {
      e = it->second;
    }
    auto t = ValidToken(e);
    if (!t) return Fail(Errorf("failed to get new token: {}", t.error()));
    c.service_principals[source_identifier_] = EntryOf(*t);
    Store(c);
    return t;
  }

  Result<oauth2::Token> WorkloadToken() {
    auto t = ValidToken(memory_);
    if (!t) return Fail(Errorf("failed to get new token: {}", t.error()));
    // The refresh token is dropped, so an entry in memory is either served or replaced through the
    // wrapped source. Access is guarded by the lock taken in Token.
    memory_ = Entry{t->AccessToken, "", t->Expiry, geography_};
    return t;
  }

  std::string cache_file_;
  std::string source_type_;
  std::string source_identifier_;
  std::shared_ptr<oauth2::TokenSource> oauth_token_source_;
  std::shared_ptr<const oauth2::Config> oauth_config_;
  Geo geography_;
  std::optional<Entry> memory_;  // workload sources only
};

// Called by the three factories before they build a source. The match is exact, so "EU" is
// refused.
Result<void> CheckGeo(const Geo& g) {
  const auto& all = Geographies();
  if (std::find(all.begin(), all.end(), g) == all.end()) {
    return Fail(fmt::format("login geography {} invalid. Supported: {}", g, FormatList(all)));
  }
  return {};
}

}  // namespace

const std::vector<Geo>& Geographies() {
  static const std::vector<Geo> geos{"eu", "us"};
  return geos;
}

Result<std::string> HomeDir() {
  // An empty HOME counts as unset and leads on to the password database.
  if (const char* h = std::getenv("HOME"); h && *h) return std::string(h);
  struct passwd pw {};
  struct passwd* out = nullptr;
  std::vector<char> buf(16384);
  // A user without an entry gives a return value of 0 and a null `out`, so both are tested. The
  // strings of pw lie in buf, which is why the path is copied out.
  if (::getpwuid_r(::getuid(), &pw, buf.data(), buf.size(), &out) == 0 && out && out->pw_dir &&
      *out->pw_dir) {
    return std::string(out->pw_dir);
  }
  return Fail("$HOME is not defined");
}

Result<std::string> TokenCacheFile() {
  auto home = HomeDir();
  if (!home) {
    return Fail(Errorf("failed to retrieve user's home directory path: {}", home.error()));
  }
  // A home of /home/u gives /home/u/.config/qrm/creds-cache.json. The file need not exist yet.
  return (std::filesystem::path(*home) / ".config/qrm" / "creds-cache.json").string();
}

void PlainLog(std::string_view line) {
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  ::localtime_r(&now, &tm);
  char prefix[32];
  std::strftime(prefix, sizeof prefix, "%Y/%m/%d %H:%M:%S ", &tm);
  std::string out = prefix;
  out += line;
  // Adds the newline only where the message lacks one, so callers may pass either form. The
  // finished line goes out in a single fwrite, which keeps lines of several threads apart.
  if (out.empty() || out.back() != '\n') out += '\n';
  std::fwrite(out.data(), 1, out.size(), stderr);
}

Result<std::shared_ptr<oauth2::TokenSource>> NewLoginTokenSource(
    std::string cache_file, std::shared_ptr<oauth2::TokenSource> source,
    std::shared_ptr<const oauth2::Config> oauth_config, Geo geography) {
  if (auto r = CheckGeo(geography); !r) return std::unexpected(r.error());
  // The identifier stays empty because the cache holds just one login entry.
  return std::make_shared<CachingTokenSource>(std::move(cache_file), "login", "", std::move(source),
                                              std::move(oauth_config), std::move(geography));
}

Result<std::shared_ptr<oauth2::TokenSource>> NewServicePrincipalTokenSource(
    std::string cache_file, std::string client_id, std::shared_ptr<oauth2::TokenSource> source,
    Geo geography) {
  if (auto r = CheckGeo(geography); !r) return std::unexpected(r.error());
  return std::make_shared<CachingTokenSource>(std::move(cache_file), "service-principal",
                                              std::move(client_id), std::move(source), nullptr,
                                              std::move(geography));
}

Result<std::shared_ptr<oauth2::TokenSource>> NewWorkloadTokenSource(
    std::string cache_file, std::string resource_name, std::shared_ptr<oauth2::TokenSource> source,
    Geo geography) {
  if (auto r = CheckGeo(geography); !r) return std::unexpected(r.error());
  // The file name is stored, but a workload source returns before the file would be read.
  return std::make_shared<CachingTokenSource>(std::move(cache_file), "workload",
                                              std::move(resource_name), std::move(source), nullptr,
                                              std::move(geography));
}

Result<void> ClearLoginCache(const std::string& cache_file) {
  std::lock_guard lock(CacheLock());
  Cache c;
  // A read failure ends the call before the write, so a file that cannot be decoded is not
  // replaced. A missing file reads as empty and is then created.
  if (auto r = ReadCache(cache_file, c); !r) return r;
  c.login.reset();
  return WriteCache(cache_file, c);
}

}  // namespace zvk::qrm::tokencache

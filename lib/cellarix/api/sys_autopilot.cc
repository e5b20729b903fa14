// Members of Sys for raft autopilot and snapshot loading, and the autopilot records' JSON and
// text forms.
#include <fmt/format.h>

#include "lib/base/gofmt.h"
#include "lib/cellarix/api/internal.h"
#include "lib/cellarix/api/sys.h"
#include "lib/cellarix/api/sys_internal.h"
#include "lib/cellarix/api/sys_raft.h"
#include "lib/cellarix/parseutil/parseutil.h"

namespace zvk::cellarix::api {
namespace {

using internal::Done;
using internal::JSONBody;
using std::chrono::nanoseconds;

// A member of a free object as the lenient parsers take it. Numbers stay number text, or, when
// `numbers` is set, become integers or (when fractional) floating point.
parseutil::Input InputOf(const FreeMap& obj, const std::string& key, bool numbers) {
  // A missing key, an absent value and a JSON null all come out as std::monostate, so the parsers
  // cannot tell them apart. A kind with no branch here, such as an object or an array, comes out
  // as Unsupported.
  auto it = obj.find(key);
  if (it == obj.end() || it->second.IsAbsent()) return std::monostate{};
  const FreeValue& v = it->second;
  if (v.IsString()) return std::string(v.AsString());
  if (v.IsBool()) return v.AsBool();
  if (v.IsNumber()) {
    std::string text(v.NumberText());
    if (!numbers) return parseutil::JSONNumber{text};
    // Text with a point or an exponent goes straight to floating point, so 1e3 becomes 1000.0 and
    // not an integer. Whole-number text that ParseInt64 refuses falls through to the same
    // conversion: 9223372036854775808, one past the signed 64-bit maximum, becomes about 9.22e18.
    if (text.find_first_of(".eE") == std::string::npos) {
      if (auto n = parseutil::ParseInt64(text)) return *n;
    }
    return std::strtod(text.c_str(), nullptr);
  }
  if (v.kind() == json::Kind::kNull) return std::monostate{};
  return parseutil::Unsupported{};
}

// Fills the three duration fields in table order and stops at the first that does not parse,
// leaving the earlier ones already written. A missing key is not skipped: its std::monostate goes
// through the parser too, and a successful result replaces what the field held.
Result<void> ReadDurations(const FreeMap& obj, AutopilotConfig& out, bool numbers) {
  for (auto [key, field] :
       {std::pair{"last_contact_threshold", &out.LastContactThreshold},
        std::pair{"dead_server_last_contact_threshold", &out.DeadServerLastContactThreshold},
        std::pair{"server_stabilization_time", &out.ServerStabilizationTime}}) {
    auto d = parseutil::ParseDurationSecond(InputOf(obj, key, numbers));
    if (!d) return Fail(d.error());
    *field = *d;
  }
  return {};
}

}  // namespace

// Durations are written as text through FormatDuration, while the counts stay JSON numbers. The
// counts are printed as decimal digits, which always form a valid JSON number, so the parse
// results are dereferenced without a check.
Result<std::string> AutopilotConfig::MarshalJSON() const {
  return zvjson::Marshal(
      JSONObject{{"cleanup_dead_servers", JSONBool(CleanupDeadServers)},
                 {"last_contact_threshold", JSONString(FormatDuration(LastContactThreshold))},
                 {"dead_server_last_contact_threshold",
                  JSONString(FormatDuration(DeadServerLastContactThreshold))},
                 {"max_trailing_logs", *FreeValue::Parse(std::to_string(MaxTrailingLogs))},
                 {"min_quorum", *FreeValue::Parse(std::to_string(MinQuorum))},
                 {"server_stabilization_time", JSONString(FormatDuration(ServerStabilizationTime))},
                 {"disable_upgrade_migration", JSONBool(DisableUpgradeMigration)}});
}

// Updates the object in place. A flag or count whose key is missing keeps its present value, while
// the durations follow the rule of ReadDurations. Nothing is rolled back on an error, so a failed
// call can leave a mix of old and new fields.
Result<void> AutopilotConfig::UnmarshalJSON(std::string_view bytes) {
  auto v = FreeValue::Parse(std::string(bytes));
  if (!v) return Fail(v.error());
  if (!v->IsObject()) return Fail("autopilot configuration is not a JSON object");
  FreeMap obj;
  for (const auto& [k, m] : v->Members()) obj.emplace(std::string(k), m);
  auto flag = [&](const char* key, bool& to) -> Result<void> {
    if (!obj.contains(key)) return {};
    auto b = parseutil::ParseBool(InputOf(obj, key, true));
    if (!b) return Fail(b.error());
    to = *b;
    return {};
  };
  auto count = [&](const char* key, std::uint64_t& to) -> Result<void> {
    if (!obj.contains(key)) return {};
    // The lower bound of 0 matters for the cast below: a negative number must be refused here,
    // since converting -1 to std::uint64_t would give 18446744073709551615.
    auto n = parseutil::SafeParseIntRange(InputOf(obj, key, true), 0,
                                          std::numeric_limits<std::int64_t>::max());
    if (!n) return Fail(n.error());
    to = static_cast<std::uint64_t>(*n);
    return {};
  };
  // All four readers run, left to right, while the list is built and before the first result is
  // looked at. A bad "cleanup_dead_servers" therefore does not stop "min_quorum" from being
  // stored; the error returned is the first in list order.
  for (auto r : {flag("cleanup_dead_servers", CleanupDeadServers),
                 count("max_trailing_logs", MaxTrailingLogs), count("min_quorum", MinQuorum),
                 flag("disable_upgrade_migration", DisableUpgradeMigration)}) {
    if (!r) return r;
  }
  return ReadDurations(obj, *this, true);
}

// Ends without a newline, because AutopilotState::String puts each server on a line of its own and
// adds the break itself.
std::string AutopilotServer::String() const {
  return fmt::format(
      "ID: {}. Name: {}. Address: {}. NodeStatus: {}. LastContact: {}. LastTerm: {}. LastIndex: "
      "{}. Healthy: {}. StableSince: {}. Status: {}. Version: {}. UpgradeVersion: {}. "
      "RedundancyZone: {}. NodeType: {}",
      ID, Name, Address, NodeStatus, LastContact, LastTerm, LastIndex, Healthy, StableSince, Status,
      Version, UpgradeVersion, RedundancyZone, NodeType);
}

std::string AutopilotZone::String() const {
  return fmt::format("Servers: {}. Voters: {}. FailureTolerance: {}", FormatList(Servers),
                     FormatList(Voters), FailureTolerance);
}

std::string AutopilotZoneUpgradeVersions::String() const {
  return fmt::format(
      "TargetVersionVoters: {}. TargetVersionNonVoters: {}. OtherVersionVoters: {}. "
      "OtherVersionNonVoters: {}",
      FormatList(TargetVersionVoters), FormatList(TargetVersionNonVoters),
      FormatList(OtherVersionVoters), FormatList(OtherVersionNonVoters));
}

std::string AutopilotUpgrade::String() const {
  std::string out = fmt::format(
      "Status: {}. TargetVersion: {}. TargetVersionVoters: {}. TargetVersionNonVoters: {}. "
      "TargetVersionReadReplicas: {}. OtherVersionVoters: {}. OtherVersionNonVoters: {}. "
      "OtherVersionReadReplicas: {}",
      Status, TargetVersion, FormatList(TargetVersionVoters), FormatList(TargetVersionNonVoters),
      FormatList(TargetVersionReadReplicas), FormatList(OtherVersionVoters),
      FormatList(OtherVersionNonVoters), FormatList(OtherVersionReadReplicas));
  // Zones in the generic record form: the four lists inside curly braces.
  for (const auto& [name, z] : RedundancyZones) {
    // In a fmt format string a doubled brace prints one literal brace, so the outer pairs frame
    // the four lists. Successive zones are appended with no separator between them.
    out += fmt::format("Redundancy Zone {}: {{{} {} {} {}}}", name,
                       FormatList(z.TargetVersionVoters), FormatList(z.TargetVersionNonVoters),
                       FormatList(z.OtherVersionVoters), FormatList(z.OtherVersionNonVoters));
  }
  return out;
}

// Builds a report of several lines from the String methods of the nested records. Each part ends
// with a newline except the last, the upgrade, which prints as "<nil>" when there is none.
std::string AutopilotState::String() const {
  std::string out =
      fmt::format("Healthy: {}. FailureTolerance: {}. Leader: {}. OptimisticFailureTolerance: {}\n",
                  Healthy, FailureTolerance, Leader, OptimisticFailureTolerance);
  for (const auto& [_, s] : Servers) out += fmt::format("Server: {}\n", s.String());
  out += fmt::format("Voters: {}\n", FormatList(Voters));
  out += fmt::format("NonVoters: {}\n", FormatList(NonVoters));
  for (const auto& [name, z] : RedundancyZones) {
    out += fmt::format("RedundancyZone {}: {}\n", name, z.String());
  }
  out += "Upgrade: " + (Upgrade ? Upgrade->String() : std::string("<nil>"));
  return out;
}

// Sends `r` and sorts the outcome three ways: no value for a 404, the body text for another reply
// that came without an error, and a failure otherwise. The body is read in full before returning,
// since the timeout context is released on the way out. The closer is declared after the release,
// so it is destroyed first and the body is closed while the context is still held.
Result<std::optional<std::string>> Sys::ReadUnless404(const Context& ctx, Request r) {
  auto [c, cancel] = c_->withConfiguredTimeout(ctx);
  internal::Release release{cancel};
  if (auto token = ctx.Value(kDRTokenKey)) {
    c_->SetToken(*token);
    // The caller built `r` before the token was looked up in the context, so the token has to be
    // put on the request itself as well.
    r.ClientToken = *token;
  }
  RawResponse raw = c_->rawRequestWithContext(c, r);
  internal::BodyCloser close{raw.resp.get()};
  // This test must precede the one for raw.err: a 404 that also carries an error would otherwise
  // be reported as a failure instead of as no value.
  if (raw.resp && raw.resp->StatusCode() == 404) return std::optional<std::string>();
  if (raw.err) return Fail(*raw.err);
  // Neither an error nor a reply gives an empty string, which callers can tell apart from the
  // missing value of a 404.
  if (!raw.resp) return std::optional<std::string>(std::string());
  auto body = raw.resp->ReadBody();
  if (!body) return Fail(body.error());
  return std::optional<std::string>(std::move(*body));
}

// A 404 becomes a successful result with no state in it, so callers must check both the Result and
// the optional. Otherwise the reply's data map is decoded by the "mapstructure" keys.
Result<std::optional<AutopilotState>> Sys::RaftAutopilotStateWithContext(const Context& ctx) {
  auto body = ReadUnless404(ctx, c_->NewRequest("GET", "/v1/sys/storage/raft/autopilot/state"));
  if (!body) return Fail(body.error());
  if (!*body) return std::optional<AutopilotState>();
  auto data = DataOf(std::move(**body));
  if (!data) return Fail(data.error());
  AutopilotState out;
  if (auto d = DecodeData(*data, out, "mapstructure"); !d) return Fail(d.error());
  return std::optional<AutopilotState>(std::move(out));
}

// Has more outcomes than the state request: a 404 gives no configuration, a reply that parses to
// no secret is an error, and a secret without data gives a default-constructed configuration.
Result<std::optional<AutopilotConfig>> Sys::RaftAutopilotConfigurationWithContext(
    const Context& ctx) {
  auto body =
      ReadUnless404(ctx, c_->NewRequest("GET", "/v1/sys/storage/raft/autopilot/configuration"));
  if (!body) return Fail(body.error());
  if (!*body) return std::optional<AutopilotConfig>();
  auto s = ParseSecretText(std::move(**body));
  if (!s) return Fail(s.error());
  if (!*s) return Fail("data from server response is empty");
  AutopilotConfig out;
  if (!(*s)->Data) return std::optional<AutopilotConfig>(out);
  if (auto d = DecodeData(*(*s)->Data, out, "mapstructure"); !d) return Fail(d.error());
  // This second pass must come after DecodeData, because it overwrites whatever that call left in
  // the three duration fields. With `numbers` false, a JSON number reaches the duration parser as
  // its original text.
  if (auto d = ReadDurations(*(*s)->Data, out, false); !d) return Fail(d.error());
  return std::optional<AutopilotConfig>(out);
}

// Sends the output of MarshalJSON unchanged as the body, so the server gets the durations as text.
// Every field is sent, including those still at their defaults; to change one setting, start from
// the configuration read back.
Result<void> Sys::PutRaftAutopilotConfigurationWithContext(const Context& ctx,
                                                           const AutopilotConfig& cfg) {
  auto text = cfg.MarshalJSON();
  if (!text) return Fail(text.error());
  return Done(Call(
      ctx, "POST", "/v1/sys/storage/raft/autopilot/configuration", {},
      [&](Request& r) -> Result<void> {
        r.BodyBytes = *text;
        return {};
      },
      false));
}

// The snapshot is handed over as a reader and is not loaded into memory here. The setter captures
// `source` by reference and copies the shared pointer into the request, which then shares
// ownership of the reader.
Result<std::optional<Secret>> Sys::RaftLoadLocalSnapshotWithContext(
    const Context& ctx, std::shared_ptr<retryhttp::Reader> source) {
  auto text = Call(
      ctx, "POST", "/v1/sys/storage/raft/snapshot-load", {},
      [&](Request& r) -> Result<void> {
        r.Body = source;
        return {};
      },
      true);
  if (!text) return Fail(text.error());
  return ParseSecretText(std::move(*text));
}

// The name becomes part of the path and is escaped as one segment, so "a/b" is sent as "a%2Fb".
// The URL travels in the JSON body and needs no path escaping.
Result<std::optional<Secret>> Sys::RaftLoadCloudSnapshotWithContext(const Context& ctx,
                                                                    const std::string& name,
                                                                    const url::URL& u) {
  auto n = internal::EscapeName(name);
  if (!n) return Fail(n.error());
  auto text = Send(
      ctx,
      NewRequest("POST", EscapedPath{"/v1/sys/storage/raft/snapshot-auto/snapshot-load/" + *n}), {},
      JSONBody(JSONObject{{"url", JSONString(u.String())}}), true);
  if (!text) return Fail(text.error());
  return ParseSecretText(std::move(*text));
}

// Shared by the plain and the forced unload, which differ only in the query: "force=true" is added
// for the forced form, and the plain form sends no such parameter at all.
Result<std::optional<Secret>> Sys::raftUnloadSnapshotWithContext(const Context& ctx,
                                                                 const std::string& id,
                                                                 bool force) {
  auto n = internal::EscapeName(id);
  if (!n) return Fail(n.error());
  url::Values q;
  if (force) q["force"] = {"true"};
  auto text =
      Send(ctx, NewRequest("DELETE", EscapedPath{"/v1/sys/storage/raft/snapshot-load/" + *n}), q,
           nullptr, true);
  if (!text) return Fail(text.error());
  return ParseSecretText(std::move(*text));
}

Result<std::optional<Secret>> Sys::RaftUnloadSnapshotWithContext(const Context& ctx,
                                                                 const std::string& id) {
  return raftUnloadSnapshotWithContext(ctx, id, false);
}
Result<std::optional<Secret>> Sys::RaftForceUnloadSnapshotWithContext(const Context& ctx,
                                                                      const std::string& id) {
  return raftUnloadSnapshotWithContext(ctx, id, true);
}

// Background and DR-token forms.
Result<std::optional<AutopilotState>> Sys::RaftAutopilotState() {
  return RaftAutopilotStateWithContext(Background());
}
Result<std::optional<AutopilotState>> Sys::RaftAutopilotStateWithDRToken(const std::string& t) {
  // The token travels inside the context under kDRTokenKey, where ReadUnless404 looks it up; the
  // shared request path needs no extra parameter for it.
  return RaftAutopilotStateWithContext(WithValue(Background(), kDRTokenKey, t));
}
Result<std::optional<AutopilotConfig>> Sys::RaftAutopilotConfiguration() {
  return RaftAutopilotConfigurationWithContext(Background());
}
Result<std::optional<AutopilotConfig>> Sys::RaftAutopilotConfigurationWithDRToken(
    const std::string& t) {
  return RaftAutopilotConfigurationWithContext(WithValue(Background(), kDRTokenKey, t));
}
Result<void> Sys::PutRaftAutopilotConfiguration(const AutopilotConfig& cfg) {
  return PutRaftAutopilotConfigurationWithContext(Background(), cfg);
}
Result<std::optional<Secret>> Sys::RaftLoadLocalSnapshot(std::shared_ptr<retryhttp::Reader> s) {
  return RaftLoadLocalSnapshotWithContext(Background(), std::move(s));
}
Result<std::optional<Secret>> Sys::RaftLoadCloudSnapshot(const std::string& name,
                                                         const url::URL& u) {
  return RaftLoadCloudSnapshotWithContext(Background(), name, u);
}
Result<std::optional<Secret>> Sys::RaftUnloadSnapshot(const std::string& id) {
  return RaftUnloadSnapshotWithContext(Background(), id);
}
Result<std::optional<Secret>> Sys::RaftForceUnloadSnapshot(const std::string& id) {
  return RaftForceUnloadSnapshotWithContext(Background(), id);
}

}  // namespace zvk::cellarix::api

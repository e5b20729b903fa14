/*
 * Turns CLI output, arriving in chunks of any size, into typed results. A matcher's Take hands
 * each chunk to its line buffer, which cuts it into lines and calls Line; Line recognises a record
 * by fixed wording, a regular expression or the JSON "type" and stores what it holds in the
 * matcher. The summary and test matchers stop at their first good record, while the others keep
 * collecting. The summary and init matchers also read a held-back last line in Result(), so that
 * call belongs after the last write. DiagsJSON and WriteJSON go the other way and turn collected
 * results into JSON.
 */
#include "core/components/zorvane/metadata/matchers.h"

#include <fmt/chrono.h>
#include <re2/re2.h>

#include <array>
#include <cctype>
#include <charconv>

#include "lib/json/value.h"
#include "lib/record/decode.h"
#include "lib/record/record.h"

namespace zvk::metadata {
namespace {

using record::Field;

// The patterns are compiled on the first call and kept until the process ends, so matching a line
// never pays for compilation. The argument is used as an index without a range check and must be
// one of the enum values below.
const RE2& Re(int which) {
  static const RE2* res[] = {
      new RE2(R"(Plan:.* (\d+) to add, (\d+) to change, (\d+) to destroy.(?: Actions: .+\.)?)"),
      new RE2(
          R"(Apply complete! Resources:.* (\d+) added, (\d+) changed, (\d+) destroyed.(?: Actions: .+\.)?)"),
      new RE2(R"((\d+) to import,)"),
      new RE2(R"((\d+) imported,)"),
      new RE2(R"(Actions: (\d+) to invoke\.)"),
      new RE2(R"(Actions: (\d+) invoked\.)"),
      new RE2(R"(\x1b\[[0-9;]*m)"),
      new RE2(R"(Installing provider version: ([^ ]+/[^ ]+) v([\d\.]+)...)"),
      new RE2(R"(Installed provider version: ([^ ]+/[^ ]+) v([\d\.]+))"),
      new RE2(R"([^a-z0-9._:])"),
  };
  return *res[which];
}
// Each value is an index into the array in Re(), so a new pattern has to go at the same position
// in both lists.
enum {
  kPlanSummary,
  kApplySummary,
  kPlanImport,
  kApplyImport,
  kPlanAction,
  kApplyAction,
  kTerminalEscape,
  kProviderDownloadStart,
  kProviderDownloadEnd,
  kMetricUnsafe,
};

// Succeeds only if the number fills the whole of `s`. Empty text, trailing characters or a value
// beyond int64_t, such as 99999999999999999999, give false.
bool ToInt64(std::string_view s, int64_t& out) {
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  return ec == std::errc() && p == s.data() + s.size();
}

// The count of the first of two patterns that matches `text`; `out` is left as it was when
// neither matches. False when the number does not fit.
bool CountOf(std::string_view text, int a, int b, int64_t& out) {
  // This is a view into `text`, not a copy, so it can be used only as long as `text` lives.
  re2::StringPiece n;
  if (RE2::PartialMatch(text, Re(a), &n) || RE2::PartialMatch(text, Re(b), &n)) {
    return ToInt64(std::string_view(n.data(), n.size()), out);
  }
  return true;
}

// RFC 3339 date and time with optional fraction and a "Z" or numeric zone.
std::optional<TimePoint> ParseRFC3339(std::string_view s) {
  // Reads exactly `len` digits starting at `at`. The bounds check matters for the zone fields,
  // which sit at a position that depends on the length of the fraction.
  auto num = [&](std::size_t at, std::size_t len, int& out) {
    if (at + len > s.size()) return false;
    out = 0;
    for (std::size_t i = at; i < at + len; ++i) {
      if (!std::isdigit(static_cast<unsigned char>(s[i]))) return false;
      out = out * 10 + (s[i] - '0');
    }
    return true;
  };
  int y, mo, d, h, mi, sec;
  // Twenty characters are the 19 of date and time plus at least one for the zone. The check comes
  // first because the fixed indexes here, and s[19] below, rely on it.
  if (s.size() < 20 || !num(0, 4, y) || s[4] != '-' || !num(5, 2, mo) || s[7] != '-' ||
      !num(8, 2, d) || (s[10] != 'T' && s[10] != 't') || !num(11, 2, h) || s[13] != ':' ||
      !num(14, 2, mi) || s[16] != ':' || !num(17, 2, sec)) {
    return std::nullopt;
  }
  std::size_t i = 19;
  int64_t frac = 0;
  if (s[i] == '.') {
    int digits = 0;
    for (++i; i < s.size() && std::isdigit(static_cast<unsigned char>(s[i])); ++i, ++digits) {
      // Digits after the ninth are still consumed and counted but no longer added, which cuts the
      // fraction to nanoseconds and keeps `frac` from overflowing.
      if (digits < 9) frac = frac * 10 + (s[i] - '0');
    }
    if (digits == 0) return std::nullopt;
    // Scales a short fraction to nanoseconds: ".5" is read as 5 with one digit, and eight more
    // multiplications make it 500000000.
    for (; digits < 9; ++digits) frac *= 10;
  }
  int offset = 0;
  // The body is empty because "Z" means an offset of zero, which is already set. The zone must end
  // the text, so anything after it leads to nullopt.
  if (i < s.size() && (s[i] == 'Z' || s[i] == 'z') && i + 1 == s.size()) {
  } else if (i + 6 == s.size() && (s[i] == '+' || s[i] == '-') && s[i + 3] == ':') {
    int oh, om;
    if (!num(i + 1, 2, oh) || !num(i + 4, 2, om)) return std::nullopt;
    // The offset is kept in signed minutes: "+01:00" gives 60 and "-02:30" gives -150.
    offset = (oh * 60 + om) * (s[i] == '-' ? -1 : 1);
  } else {
    return std::nullopt;
  }
  std::chrono::year_month_day ymd{std::chrono::year(y), std::chrono::month(mo),
                                  std::chrono::day(d)};
  // ok() rejects dates the calendar does not have, such as 30 February. Second 60 is let through
  // for leap seconds and comes out as the first second of the next minute.
  if (!ymd.ok() || h > 23 || mi > 59 || sec > 60) return std::nullopt;
  // Subtracting the offset turns local time into UTC: 01:00:04+01:00 becomes 00:00:04. Times
  // written with different zones can therefore be compared directly.
  return TimePoint(std::chrono::sys_days(ymd)) + std::chrono::hours(h) + std::chrono::minutes(mi) +
         std::chrono::seconds(sec) + std::chrono::nanoseconds(frac) - std::chrono::minutes(offset);
}

// A span with a missing end counts as zero, so callers need no special case for a step that never
// started or never finished.
std::chrono::nanoseconds Span(const std::optional<TimePoint>& a,
                              const std::optional<TimePoint>& b) {
  if (!a || !b) return std::chrono::nanoseconds{0};
  return *b - *a;
}

// Removes every trailing CR and LF, so a line made only of these comes back empty. The result
// points into the caller's text.
std::string_view TrimCR(std::string_view line) {
  while (!line.empty() && (line.back() == '\r' || line.back() == '\n')) line.remove_suffix(1);
  return line;
}

// Records decoded from CLI JSON lines; unknown keys are ignored.
struct zorvaneLog {
  std::string timestamp, message, type, level;
  // Ties each member to its JSON key for the record decoder. The keys here start with "@", which a
  // member name cannot.
  static constexpr auto Fields() {
    return std::make_tuple(Field("timestamp", &zorvaneLog::timestamp, R"(json:"@timestamp")"),
                           Field("message", &zorvaneLog::message, R"(json:"@message")"),
                           Field("type", &zorvaneLog::type, R"(json:"@type")"),
                           Field("level", &zorvaneLog::level, R"(json:"@level")"));
  }
};

// The object under "list_complete". Its defaults matter, because Line uses the record as it stands
// when an event has no such object.
struct listCompleteRecord {
  std::string Address, ResourceType;
  int64_t Total = 0;
  static constexpr auto Fields() {
    using R = listCompleteRecord;
    return std::make_tuple(Field("Address", &R::Address, R"(json:"address")"),
                           Field("ResourceType", &R::ResourceType, R"(json:"resource_type")"),
                           Field("Total", &R::Total, R"(json:"total")"));
  }
};

// The object under "test_summary". TestsMatcher::Line copies its members by position into
// metadata::Tests.
struct testsRecord {
  std::string status;
  int64_t passed = 0, failed = 0, errored = 0, skipped = 0;
  static constexpr auto Fields() {
    using R = testsRecord;
    return std::make_tuple(Field("status", &R::status, R"(json:"status")"),
                           Field("passed", &R::passed, R"(json:"passed")"),
                           Field("failed", &R::failed, R"(json:"failed")"),
                           Field("errored", &R::errored, R"(json:"errored")"),
                           Field("skipped", &R::skipped, R"(json:"skipped")"));
  }
};

// One leftover resource as the test events name it. An empty deposed_key means that the event gave
// none.
struct cleanupResource {
  std::string instance, deposed_key;
  static constexpr auto Fields() {
    return std::make_tuple(
        Field("instance", &cleanupResource::instance, R"(json:"instance")"),
        Field("deposed_key", &cleanupResource::deposed_key, R"(json:"deposed_key")"));
  }
};
struct testCleanupPart {
  std::vector<cleanupResource> failed_resources, skipped_resources;
  static constexpr auto Fields() {
    using R = testCleanupPart;
    return std::make_tuple(
        Field("failed_resources", &R::failed_resources, R"(json:"failed_resources")"),
        Field("skipped_resources", &R::skipped_resources, R"(json:"skipped_resources")"));
  }
};
// `state` belongs to the run named by the event itself, `states` is keyed by run block name, and
// `planned` holds bare instance names without a deposed key.
struct testInterruptPart {
  std::vector<cleanupResource> state;
  std::map<std::string, std::vector<cleanupResource>> states;
  std::vector<std::string> planned;
  static constexpr auto Fields() {
    using R = testInterruptPart;
    return std::make_tuple(Field("state", &R::state, R"(json:"state")"),
                           Field("states", &R::states, R"(json:"states")"),
                           Field("planned", &R::planned, R"(json:"planned")"));
  }
};
// One record serves both event kinds. `type` decides which of the two nested parts is read, and
// the other one is ignored.
struct testCleanupEvent {
  std::string type, testfile, testrun;
  testCleanupPart test_cleanup;
  testInterruptPart test_interrupt;
  static constexpr auto Fields() {
    using R = testCleanupEvent;
    return std::make_tuple(Field("type", &R::type, R"(json:"type")"),
                           Field("testfile", &R::testfile, R"(json:"@testfile")"),
                           Field("testrun", &R::testrun, R"(json:"@testrun")"),
                           Field("test_cleanup", &R::test_cleanup, R"(json:"test_cleanup")"),
                           Field("test_interrupt", &R::test_interrupt, R"(json:"test_interrupt")"));
  }
};

// The map keeps its keys sorted, so equal summaries give equal text whatever order the events came
// in.
void WriteResources(json::Writer& w, const std::map<std::string, TestCleanupResource>& m) {
  w.BeginObject();
  for (const auto& [k, r] : m) {
    w.Key(k).BeginObject();
    w.Key("instance").String(r.Instance);
    if (!r.DeposedKey.empty()) w.Key("deposed_key").String(r.DeposedKey);
    w.EndObject();
  }
  w.EndObject();
}

// A block with neither kind of resource is written as "{}".
void WriteBlock(json::Writer& w, const TestCleanupRunBlockSummary& b) {
  w.BeginObject();
  if (!b.FailedTeardownResources.empty()) {
    w.Key("failed_teardown_resources");
    WriteResources(w, b.FailedTeardownResources);
  }
  if (!b.SkippedCleanupResources.empty()) {
    w.Key("skipped_cleanup_resources");
    WriteResources(w, b.SkippedCleanupResources);
  }
  w.EndObject();
}

}  // namespace

std::string convertForMetric(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c == '/' || c == '-') c = '_';
    c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  }
  // Runs after the lower-casing on purpose: the pattern accepts only lower-case letters, so
  // capitals would become "_" if it ran first. "Acme/Null-Provider!x" ends as
  // "acme_null_provider_x".
  RE2::GlobalReplace(&out, Re(kMetricUnsafe), "_");
  return out;
}

// The version is not part of the name, so two versions of one provider share a metric name.
std::string providerInstallMeta::MetricName() const { return convertForMetric(Name); }

// ---- summary line ----

void SummaryLineMatcher::Take(std::string_view chunk) {
  // The first summary wins. Line stops the feed within the current chunk, and this check turns
  // away the chunks that follow.
  if (foundMatch_) return;
  // Line reads only lines with one of the summaries' words, or with a terminal escape that may
  // hide one.
  static constexpr std::array<std::string_view, 3> kSummaryMarks = {
      "Plan:", "Apply complete! Resources:", "\x1b"};
  // The marks must cover every line that Line could match. A summary pattern with new leading
  // words needs a mark here as well as in the quick check in Line.
  lines_.FeedMarked(chunk, kSummaryMarks, [this](std::string_view line) { return Line(line); });
}

// Returns false to stop the feed once a summary is stored, and true to go on with the next line.
bool SummaryLineMatcher::Line(std::string_view line) {
  // Declared at this level because `line`, and later the captures, may point into it until the
  // method returns.
  std::string cleaned;
  if (line.find('\x1b') != std::string_view::npos) {
    cleaned.assign(line);
    // Colour codes can split the words that the patterns expect together: "\x1b[1mPlan:\x1b[0m 1
    // to import" has to read "Plan: 1 to import" before it can match.
    RE2::GlobalReplace(&cleaned, Re(kTerminalEscape), "");
    line = cleaned;
  }
  // Both summaries hold one of these words; most lines hold neither.
  if (line.find("Plan:") == std::string_view::npos &&
      line.find("Apply complete! Resources:") == std::string_view::npos) {
    return true;
  }
  re2::StringPiece g[4];
  if (!Re(kPlanSummary).Match(line, 0, line.size(), RE2::UNANCHORED, g, 4) &&
      !Re(kApplySummary).Match(line, 0, line.size(), RE2::UNANCHORED, g, 4)) {
    return true;
  }
  auto sv = [](re2::StringPiece p) { return std::string_view(p.data(), p.size()); };
  // g[0] is the whole matched summary, and the optional counts are searched only inside it. In
  // "Plan: 1 to import, 2 to add, ..." the import count lies between "Plan:" and the add count, so
  // the match includes it.
  std::string_view whole = sv(g[0]), a = sv(g[1]), c = sv(g[2]), d = sv(g[3]);
  // Filled apart from summary_, so a summary that fails halfway leaves no partial counts behind.
  metadata::Summary s;
  bool ok = ToInt64(a, s.Resources.Additions) && ToInt64(c, s.Resources.Changes) &&
            ToInt64(d, s.Resources.Destructions);
  // A summary without an import or action count is still good: CountOf then returns true and the
  // field stays 0.
  ok = CountOf(whole, kPlanImport, kApplyImport, s.Resources.Imports) && ok;
  ok = CountOf(whole, kPlanAction, kApplyAction, s.ActionInvocations) && ok;
  // Reached when a number does not fit in int64_t. The search goes on, so a later readable summary
  // can still be the result.
  if (!ok) {
    log_->Warn("Failed to parse summary line", "line", std::string(whole));
    return true;
  }
  summary_ = s;
  foundMatch_ = true;
  return false;
}

std::optional<Summary> SummaryLineMatcher::Result() {
  // Skipped after a match, since a held-back tail could otherwise replace the first summary with a
  // later one.
  if (!foundMatch_) lines_.Finish([this](std::string_view line) { return Line(line); });
  return foundMatch_ ? std::optional(summary_) : std::nullopt;
}

// ---- init downloads ----

void InitDownloadMatcher::Take(std::string_view chunk) {
  // The reader returns true for every line because timings are spread over the whole output, with
  // no single line that ends the search.
  lines_.Feed(chunk, [this](std::string_view line) {
    Line(line);
    return true;
  });
}

void InitDownloadMatcher::Line(std::string_view line) {
  line = TrimCR(line);
  if (line.empty()) return;
  zorvaneLog entry;
  // Text that is not a JSON record is dropped here without a log entry, unlike in the JSON
  // matchers below.
  if (!record::DecodeText(line, entry) || entry.message.empty()) return;
  std::optional<TimePoint> t = ParseRFC3339(entry.timestamp);
  // Without a time the event cannot start or end a span, so the whole line is ignored, even if it
  // names a provider.
  if (!t) {
    log_->Trace(fmt::format("error parsing zorvane log timestamp with: parsing time {} as RFC 3339",
                            entry.timestamp.size() < 64 ? entry.timestamp : "(long text)"));
    return;
  }
  const std::string& m = entry.message;
  if (m.find("Initializing modules...") != std::string::npos) {
    moduleSpanStart_ = t;
  } else if (m.find("Initializing provider plugins...") != std::string::npos) {
    // One event closes the module span and opens the provider span, so the two meet without a gap.
    moduleSpanEnd_ = t;
    providerSpanStart_ = t;
  } else if (m.find("Partner and community providers are signed by their developers.\n") !=
             std::string::npos) {
    providerSpanEnd_ = t;
  } else if (m.find("Zorvane has been successfully initialized!") != std::string::npos) {
    // This is the fallback end. If the signing note was seen earlier, its time stands and the
    // success line does not lengthen the span.
    if (!providerSpanEnd_) providerSpanEnd_ = t;
  } else {
    std::string name, ver;
    // The dots that end this pattern take up the message's closing "...", so "v5.1.0..." yields
    // the version "5.1.0". That equals the text captured from the "Installed" message, which is
    // what lets the two events share a key.
    if (RE2::PartialMatch(m, Re(kProviderDownloadStart), &name, &ver)) {
      // A second start for the same name and version replaces the entry, including an end time
      // already recorded.
      summary_.ProvidersDownloaded[provider{name, ver}] =
          providerInstallMeta{.Name = name, .Version = ver, .start = t, .end = std::nullopt};
    }
    if (RE2::PartialMatch(m, Re(kProviderDownloadEnd), &name, &ver)) {
      // Uses find so that an end without a known start adds no entry.
      auto it = summary_.ProvidersDownloaded.find(provider{name, ver});
      if (it != summary_.ProvidersDownloaded.end()) it->second.end = t;
    }
  }
}

InitSummary InitDownloadMatcher::Result() {
  lines_.Finish([this](std::string_view line) {
    Line(line);
    return true;
  });
  // Starts again from zero so that a second call does not add the same downloads twice.
  summary_.ProviderDownloadDuration = std::chrono::nanoseconds{0};
  for (auto& [key, meta] : summary_.ProvidersDownloaded) {
    meta.Duration = Span(meta.start, meta.end);
    // This is a sum over providers, not elapsed time: overlapping downloads of 2s and 3s count as
    // 5s. A provider whose end was not seen adds zero.
    summary_.ProviderDownloadDuration += meta.Duration;
  }
  summary_.ModuleSpanDuration = Span(moduleSpanStart_, moduleSpanEnd_);
  summary_.ProviderSpanDuration = Span(providerSpanStart_, providerSpanEnd_);
  return summary_;
}

// ---- query list completions ----

void ListCompleteMatcher::Take(std::string_view chunk) {
  lines_.Feed(chunk, [this](std::string_view line) {
    Line(line);
    return true;
  });
}

void ListCompleteMatcher::Line(std::string_view line) {
  // Trimming serves only this blank-line test; the parser gets the line unchanged.
  if (TrimCR(line).empty()) return;
  auto doc = json::Document::ParseView(line);
  if (!doc || !doc->root().IsObject()) {
    // The CLI reports an unknown command as plain text, so this is looked for only where JSON
    // parsing failed. It becomes an error diagnostic, and the line is logged below as well.
    if (line.find(R"(Zorvane has no command named "query")") != std::string_view::npos) {
      summary_.Diags.push_back(jsondiagnostics::Diagnostic{
          .Severity = "error",
          .Summary = "Zorvane has no command named 'query'.",
          .Detail = "Problem with downloaded version of Zorvane. Version does not support the "
                    "required 'query' Command."});
    }
    log_->Warn("Failed to parse JSON log message for ListCompleteMatcher", "message",
               std::string(line), "error",
               doc ? std::string("not a JSON object") : doc.error().Message());
    return;
  }
  auto type = doc->root().Find("type");
  if (!type || !type->IsString() || type->AsString() != "list_complete") return;
  listCompleteRecord rec;
  // An event without this member still counts as a completion, with empty names and a total of 0.
  // One that has the member but cannot be decoded is logged and left out of both the total and the
  // list.
  if (auto member = doc->root().Find("list_complete")) {
    if (auto ok = record::Decode(*member, rec); !ok) {
      log_->Warn("Failed to decode ListComplete data", "list_complete", std::string(member->Raw()),
                 "message", std::string(line), "error", ok.error().Message());
      return;
    }
  }
  summary_.ResourcesDiscovered += rec.Total;
  summary_.ListCompletions.push_back(ListComplete{rec.Address, rec.ResourceType, rec.Total});
}

Result<std::vector<std::string>> Query::DiagsJSON() const {
  std::vector<std::string> out;
  // Cut to whole seconds because %S would otherwise print a fraction. The clock counts in UTC,
  // which the literal "Z" relies on, and all lines of one call share this stamp.
  auto now = std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now());
  std::string stamp = fmt::format("{:%Y-%m-%dT%H:%M:%S}Z", now);
  for (const jsondiagnostics::Diagnostic& d : Diags) {
    std::string line;
    json::Writer w(line);
    w.BeginObject();
    w.Key("@level").String(d.Severity);
    w.Key("@message").String(d.Summary);
    w.Key("@module").String("zorvane.ui");
    w.Key("@timestamp").String(stamp);
    w.Key("diagnostic");
    jsondiagnostics::WriteJSON(w, d);
    w.Key("type").String("diagnostic");
    w.EndObject();
    // On failure the lines already built are dropped and only the error is returned.
    if (auto ok = w.status(); !ok) return Fail(ok.error());
    out.push_back(std::move(line));
  }
  return out;
}

// ---- tests ----

void TestsMatcher::Take(std::string_view chunk) {
  if (foundMatch_) return;
  lines_.Feed(chunk, [this](std::string_view line) { return Line(line); });
}

// Returns false only when a summary has been stored. Blank lines get no special treatment here and
// are logged as parse failures.
bool TestsMatcher::Line(std::string_view line) {
  auto doc = json::Document::ParseView(line);
  if (!doc || !doc->root().IsObject()) {
    log_->Warn("Failed to parse JSON log message", "message", std::string(line), "error",
               doc ? std::string("not a JSON object") : doc.error().Message());
    return true;
  }
  auto type = doc->root().Find("type");
  if (!type || !type->IsString() || type->AsString() != "test_summary") return true;
  auto member = doc->root().Find("test_summary");
  testsRecord rec;
  // A summary that is missing its object or cannot be decoded does not end the search; a later one
  // can still be taken.
  if (!member || !record::Decode(*member, rec)) {
    log_->Warn("Failed to decode test summary", "test_summary",
               member ? std::string(member->Raw()) : std::string(), "message", std::string(line));
    return true;
  }
  // Initialised by position, so the order here must follow the member order of metadata::Tests.
  tests_ = metadata::Tests{rec.status, rec.passed, rec.failed, rec.errored, rec.skipped};
  foundMatch_ = true;
  return false;
}

// ---- test cleanup ----

void TestCleanupMatcher::Take(std::string_view chunk) {
  lines_.Feed(chunk, [this](std::string_view line) {
    Line(line);
    return true;
  });
}

void TestCleanupMatcher::Line(std::string_view line) {
  // Blank lines are normal in the output and would otherwise be logged as parse failures.
  if (line.find_first_not_of(" \t\r\n\v\f") == std::string_view::npos) return;
  testCleanupEvent ev;
  if (auto ok = record::DecodeText(line, ev); !ok) {
    log_->Warn("Failed to parse JSON log message for TestCleanupMatcher", "message",
               std::string(line), "error", ok.error().Message());
    return;
  }
  if (ev.type == "test_cleanup") {
    // The file name is the outer key of the result, so an event without one has nowhere to go.
    if (ev.testfile.empty()) {
      log_->Warn("Received test_cleanup without @testfile");
      return;
    }
    for (const auto& r : ev.test_cleanup.failed_resources) {
      Add(ev.testfile, ev.testrun, r.instance, r.deposed_key, false);
    }
    for (const auto& r : ev.test_cleanup.skipped_resources) {
      Add(ev.testfile, ev.testrun, r.instance, r.deposed_key, true);
    }
  } else if (ev.type == "test_interrupt") {
    if (ev.testfile.empty()) {
      log_->Warn("Received test_interrupt without @testfile");
      return;
    }
    // Resources left by an interrupt are filed with the failed teardowns; only an explicit skipped
    // list sets the last argument to true.
    for (const auto& r : ev.test_interrupt.state) {
      Add(ev.testfile, ev.testrun, r.instance, r.deposed_key, false);
    }
    for (const std::string& p : ev.test_interrupt.planned)
      Add(ev.testfile, ev.testrun, p, "", false);
    // Here the map key names the run block, so the event's own @testrun is not used.
    for (const auto& [block, list] : ev.test_interrupt.states) {
      for (const auto& r : list) Add(ev.testfile, block, r.instance, r.deposed_key, false);
    }
  }
}

// Creates the file and block entries on demand. Reporting the same key again in the same list
// replaces the entry, while a resource reported as both failed and skipped appears in both lists.
void TestCleanupMatcher::Add(const std::string& file, const std::string& block,
                             const std::string& instance, const std::string& deposed,
                             bool skipped) {
  if (file.empty() || instance.empty()) return;
  // The deposed key is part of the map key, so "a" and its deposed object "d1", stored as "a#d1",
  // remain separate entries.
  std::string key = deposed.empty() ? instance : instance + "#" + deposed;
  TestCleanupFileSummary& f = summary_.FilesWithCleanupState[file];
  // An empty block name means that the event named no run. Such resources go to Unattributed,
  // which is created on first use so that its absence means there were none.
  TestCleanupRunBlockSummary& b =
      block.empty() ? (f.Unattributed ? *f.Unattributed : f.Unattributed.emplace())
                    : f.RunBlocks[block];
  (skipped ? b.SkippedCleanupResources : b.FailedTeardownResources)[key] =
      TestCleanupResource{instance, deposed};
}

// An empty summary gives "{}", and files and blocks come out in sorted order.
void WriteJSON(json::Writer& w, const TestCleanupSummary& s) {
  w.BeginObject();
  if (!s.FilesWithCleanupState.empty()) {
    w.Key("files_with_cleanup_state").BeginObject();
    for (const auto& [file, f] : s.FilesWithCleanupState) {
      w.Key(file).BeginObject();
      if (!f.RunBlocks.empty()) {
        w.Key("run_blocks").BeginObject();
        for (const auto& [name, b] : f.RunBlocks) {
          w.Key(name);
          WriteBlock(w, b);
        }
        w.EndObject();
      }
      if (f.Unattributed) {
        w.Key("unattributed");
        WriteBlock(w, *f.Unattributed);
      }
      w.EndObject();
    }
    w.EndObject();
  }
  w.EndObject();
}

}  // namespace zvk::metadata

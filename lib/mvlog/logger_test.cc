#include "lib/mvlog/logger.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <nlohmann/json.hpp>
#include <thread>

namespace zvk::mvlog {
namespace {

using namespace std::chrono_literals;

class Buffer : public Writer {
 public:
  Result<size_t> Write(std::string_view b) override {
    std::lock_guard g(mu);
    out += b;
    ++writes;
    return b.size();
  }
  std::string Take() {
    std::lock_guard g(mu);
    return std::exchange(out, {});
  }
  std::mutex mu;
  std::string out;
  int writes = 0;
};

// 2024-01-02T03:04:05.678901234 in the zone `offset`.
Time Fixed(std::chrono::seconds offset = 0s) {
  auto utc = std::chrono::sys_days{std::chrono::year{2024} / 1 / 2} + 3h + 4min + 5s + 678901234ns -
             offset;
  return Time{std::chrono::time_point_cast<std::chrono::system_clock::duration>(utc), offset};
}

struct Point {
  int x, y;
  std::string String() const { return "(" + std::to_string(x) + "," + std::to_string(y) + ")"; }
};

void NoOp() {}

TEST(PlainLine, MatchesTheFormat) {
  struct Case {
    std::string name;
    Level level;
    std::string message;
    std::vector<Value> pairs;
    std::string want;  // after the time and its space
  };
  auto trace = CapturedStacktrace("thread 1:\n  main.cc:3");
  std::vector<Case> cases = {
      {"core",
       Level::kInfo,
       "Starting",
       {"version", "1.2.3"},
       "[INFO]  core: Starting: version=1.2.3\n"},
      {"core",
       Level::kError,
       "failed",
       {"error", zvk::Error("boom")},
       "[ERROR] core: failed: error=boom\n"},
      {"core", Level::kWarn, "", {}, "[WARN]  core\n"},
      {"", Level::kDebug, "only message", {}, "[DEBUG] only message\n"},
      {"", Level::kInfo, "", {}, "[INFO]  \n"},
      {"", Level::kInfo, "", {"a", 1}, "[INFO]  : a=1\n"},
      {"x", Level::kOff, "m", {}, "[?????] x: m\n"},
      {"",
       Level::kTrace,
       "t",
       {"k", "a b", "c", "a,b", "p", "a-._/:z09", "e", ""},
       "[TRACE] t: k=\"a b\" c=\"a,b\" p=a-._/:z09 e=\"\"\n"},
      {"",
       Level::kInfo,
       "m",
       {"k", "line1\nline2"},
       "[INFO]  m:\n  k=\n  | line1\n  | line2\n  \n"},
      {"",
       Level::kInfo,
       "m",
       {"k", "a\n\nb\n", "next", 1},
       "[INFO]  m:\n  k=\n  | a\n  | \n  | b\n   next=1\n"},
      {"",
       Level::kInfo,
       "m",
       {"k", "tab\there", "q", "say \"hi\"", "bs", "a\\b c"},
       "[INFO]  m: k=\"tab\\there\" q=\"say \\\"hi\\\"\" bs=\"a\\b c\"\n"},
      {"",
       Level::kInfo,
       "m",
       {"c", "\x01\x7f", "u", "caf\xc3\xa9", "z", "\xe2\x80\x8b"},
       "[INFO]  m: c=\"\\x01\\u007f\" u=\"caf\xc3\xa9\" z=\"\\u200b\"\n"},
      // Invalid UTF-8 stays as it is unless the text needs escaping anyway.
      {"",
       Level::kInfo,
       "m",
       {"a", "x\xff y", "b", "x\xff\t"},
       "[INFO]  m: a=\"x\xff y\" b=\"x\xef\xbf\xbd\\t\"\n"},
      {"", Level::kInfo, "m", {"a", 1, "b"}, "[INFO]  m: a=1 EXTRA_VALUE_AT_END=b\n"},
      {"", Level::kInfo, "m", {trace}, "[INFO]  m:\nthread 1:\n  main.cc:3\n"},
      {"",
       Level::kInfo,
       "m",
       {"a", 1, "st", trace, "b", 2},
       "[INFO]  m: a=1 b=2\nthread 1:\n  main.cc:3\n"},
      {"",
       Level::kInfo,
       "m",
       {"h", Hex(255), "n", Hex(-1), "o", Octal(8), "z", Octal(0), "b", Binary(5)},
       "[INFO]  m: h=0xff n=0xffffffffffffffff o=010 z=00 b=0b101\n"},
      {"",
       Level::kInfo,
       "m",
       {"q", Quote("a b"), "s", Quote("x"), "t", Quote("a\tb")},
       "[INFO]  m: q=\"a b\" s=\"x\" t=\"a\\tb\"\n"},
      {"",
       Level::kInfo,
       "m",
       {"f", Format{"%d items of %s", 3, "x"}, "g", Format{"%s", "y"}},
       "[INFO]  m: f=\"3 items of x\" g=y\n"},
      {"",
       Level::kInfo,
       "m",
       {"s", std::vector<std::string>{"a", "b c"}, "i", std::vector<int>{1, -2}, "e",
        std::vector<std::string>{}, "m", std::vector<Value>{1.5, "x", 90s, zvk::Error("a b")}},
       "[INFO]  m: s=[\"a\", \"b c\"] i=[1, -2] e=[] m=[1.5, \"x\", 1m30s, \"a b\"]\n"},
      {"",
       Level::kInfo,
       "m",
       {"d", 90s, "ms", 250ms, "t", true, "f", 0.5, "big", 1e6, "neg", -3, "u",
        std::numeric_limits<uint64_t>::max(), "nil", nullptr, "pt", Point{1, 2}},
       "[INFO]  m: d=1m30s ms=250ms t=true f=0.5 big=\"1e+06\" neg=-3 u=18446744073709551615 "
       "nil=<nil> pt=\"(1,2)\"\n"},
      {"", Level::kInfo, "m", {5, "five", true, 1}, "[INFO]  m: 5=five true=1\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    auto buf = std::make_shared<Buffer>();
    auto log = New(
        {.Name = c.name, .Level = Level::kTrace, .Output = buf, .TimeFn = [] { return Fixed(); }});
    log->Log(c.level, c.message, c.pairs);
    EXPECT_EQ(buf->Take(), "2024-01-02T03:04:05.678Z " + c.want);
  }
}

TEST(PlainLine, TimeZonesAndDisabledTime) {
  auto buf = std::make_shared<Buffer>();
  for (auto [offset, want] : std::initializer_list<std::pair<std::chrono::seconds, std::string>>{
           {0s, "2024-01-02T03:04:05.678Z"},
           {5400s, "2024-01-02T03:04:05.678+0130"},
           {-18000s, "2024-01-02T03:04:05.678-0500"}}) {
    auto log = New({.Output = buf, .TimeFn = [offset] { return Fixed(offset); }});
    log->Info("m");
    EXPECT_EQ(buf->Take(), want + " [INFO]  m\n");
  }
  auto log = New({.Output = buf, .TimeFormat = "Jan _2 15:04:05.999 MST", .TimeFn = [] {
                    return Fixed(3600s);
                  }});
  log->Info("m");
  EXPECT_EQ(buf->Take(), "Jan  2 03:04:05.678 +0100 [INFO]  m\n");
  log = New({.Output = buf, .DisableTime = true});
  log->Info("m");
  EXPECT_EQ(buf->Take(), "[INFO]  m\n");
}

TEST(Time, Layouts) {
  struct Case {
    std::string_view layout;
    std::chrono::seconds offset;
    std::string_view want;
  };
  for (const Case& c : std::initializer_list<Case>{
           {kJSONTimeFormat, 0s, "2024-01-02T03:04:05.678901Z"},
           {kJSONTimeFormat, -34200s, "2024-01-02T03:04:05.678901-09:30"},
           {"2006-01-02 15:04:05.000000000 -07:00", 7200s, "2024-01-02 03:04:05.678901234 +02:00"},
           {"Monday January 2 3:4:5 PM 06 Z07", 0s, "Tuesday January 2 3:4:5 AM 24 Z"},
           {"Mon Jan 02 03pm .9 ,00", 3600s, "Tue Jan 02 03am .6 ,67"},
           {"_2006", 0s, "_2024"},
       }) {
    std::string out;
    AppendTime(out, Fixed(c.offset), c.layout);
    EXPECT_EQ(out, c.want) << c.layout;
  }
  std::string out;
  Time whole{std::chrono::sys_days{std::chrono::year{2024} / 1 / 2}, 0s};
  AppendTime(out, whole, "05.999|05.000");
  EXPECT_EQ(out, "00|00.000");
}

nlohmann::json ParseLine(const std::string& line) {
  EXPECT_FALSE(line.empty());
  EXPECT_EQ(line.back(), '\n');
  EXPECT_EQ(line.find('\n'), line.size() - 1);
  return nlohmann::json::parse(line);
}

TEST(JSONLine, MatchesTheFormat) {
  struct Case {
    std::string name;
    Level level;
    std::string message;
    std::vector<Value> pairs;
    std::string want;
  };
  constexpr std::string_view ts = R"("@timestamp":"2024-01-02T03:04:05.678901Z")";
  std::vector<Case> cases = {
      {"core",
       Level::kInfo,
       "Starting",
       {"version", "1.2.3"},
       R"({"@level":"info","@message":"Starting","@module":"core",)" + std::string(ts) +
           R"(,"version":"1.2.3"})"},
      {"", Level::kOff, "", {}, R"({"@level":"all","@message":"",)" + std::string(ts) + "}"},
      {"",
       Level::kWarn,
       "m",
       {"b", 1, "a", 2, "Z", 3, "1x", 4, "b", 5, "_", 6},
       R"({"1x":4,"@level":"warn","@message":"m",)" + std::string(ts) +
           R"(,"Z":3,"_":6,"a":2,"b":5})"},
      {"",
       Level::kInfo,
       "m",
       {"@message", "replaced", "k", "<&>"},
       R"({"@level":"info","@message":"replaced",)" + std::string(ts) +
           R"(,"k":"\u003c\u0026\u003e"})"},
      {"",
       Level::kInfo,
       "m",
       {"a", 1, "b"},
       R"({"@level":"info","@message":"m",)" + std::string(ts) +
           R"(,"EXTRA_VALUE_AT_END":"b","a":1})"},
      {"",
       Level::kInfo,
       "m",
       {CapturedStacktrace("trace\nhere")},
       R"({"@level":"info","@message":"m",)" + std::string(ts) + R"(,"stacktrace":"trace\nhere"})"},
      {"",
       Level::kInfo,
       "m",
       {"err",  zvk::Error("boom"),
        "d",    1500ms,
        "h",    Hex(255),
        "q",    Quote("x y"),
        "f",    Format{"%d-%s", 7, "z"},
        "l",    std::vector<std::string>{"a"},
        "n",    nullptr,
        "t",    false,
        "x",    0.1,
        "big",  1e21,
        "tiny", 1e-7,
        "pt",   Point{3, 4}},
       R"({"@level":"info","@message":"m",)" + std::string(ts) +
           R"(,"big":1e+21,"d":1500000000,"err":"boom","f":"7-z","h":255,"l":["a"],"n":null,)"
           R"x("pt":"(3,4)","q":"x y","t":false,"tiny":1e-7,"x":0.1})x"},
      {"core",
       Level::kError,
       "m",
       {"fn", &NoOp, "ok", 1},
       R"({"@level":"error","@message":"m","@module":"core",)" + std::string(ts) +
           R"(,"@warn":"logging contained values that don't serialize to json"})"},
      {"",
       Level::kInfo,
       "m",
       {"c", std::complex<double>(1, 2)},
       R"({"@level":"info","@message":"m",)" + std::string(ts) +
           R"(,"@warn":"logging contained values that don't serialize to json"})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    auto buf = std::make_shared<Buffer>();
    auto log =
        New({.Name = c.name, .Output = buf, .JSONFormat = true, .TimeFn = [] { return Fixed(); }});
    log->Log(c.level, c.message, c.pairs);
    std::string line = buf->Take();
    EXPECT_EQ(line, c.want + "\n");
    ParseLine(line);
  }
}

TEST(JSONLine, OptionsAndDroppedEntries) {
  auto buf = std::make_shared<Buffer>();
  auto log = New({.Output = buf, .JSONFormat = true, .JSONEscapeDisabled = true, .TimeFn = [] {
                    return Fixed(-34200s);
                  }});
  log->Info("<b>", {"k", "a&b\xe2\x80\xa8"});
  EXPECT_EQ(buf->Take(),
            R"({"@level":"info","@message":"<b>","@timestamp":"2024-01-02T03:04:05.678901-09:30",)"
            R"("k":"a&b\u2028"})"
            "\n");

  // A value that is not a number drops the entry.
  log->Info("m", {"nan", std::nan(""), "inf", std::numeric_limits<double>::infinity()});
  EXPECT_EQ(buf->Take(), "");
  EXPECT_EQ(buf->writes, 1);

  log = New({.Output = buf, .JSONFormat = true, .DisableTime = true});
  log->Info("m", {"s", "x"});
  EXPECT_EQ(buf->Take(), R"({"@level":"info","@message":"m","s":"x"})"
                         "\n");
}

TEST(Location, PlainShowsTheLastTwoComponentsAndJSONTheFullPath) {
  auto buf = std::make_shared<Buffer>();
  auto log = New({.Name = "n", .Output = buf, .IncludeLocation = true, .DisableTime = true});
  int line = __LINE__ + 1;
  log->Info("m", {"a", 1});
  std::string file = std::source_location::current().file_name();
  std::string cut = file.substr(file.rfind('/', file.rfind('/') - 1) + 1);
  EXPECT_EQ(buf->Take(), "[INFO]  " + cut + ":" + std::to_string(line) + ": n: m: a=1\n");

  log = New({.Output = buf, .JSONFormat = true, .IncludeLocation = true, .DisableTime = true});
  line = __LINE__ + 1;
  log->Warn("m");
  auto j = ParseLine(buf->Take());
  EXPECT_EQ(j["@caller"], file + ":" + std::to_string(line));

  // Adapted lines have no known location.
  log = New({.Output = buf, .IncludeLocation = true, .DisableTime = true});
  (void)log->StandardWriter(nullptr)->Write("hello\n");
  EXPECT_EQ(buf->Take(), "[INFO]  hello\n");
}

TEST(With, MergesImpliedPairsSortedByKey) {
  auto buf = std::make_shared<Buffer>();
  auto root = New({.Output = buf, .DisableTime = true});
  auto l1 = root->With({"c", 3});
  auto l2 = l1->With({"b", 2, "a", 1});
  auto texts = [](const std::vector<Value>& v) {
    std::vector<std::string> out;
    for (const Value& e : v) out.push_back(Text(e));
    return out;
  };
  EXPECT_THAT(texts(l2->ImpliedArgs()), testing::ElementsAre("a", "1", "b", "2", "c", "3"));
  auto l3 = l2->With({"a", 9});
  EXPECT_THAT(texts(l3->ImpliedArgs()), testing::ElementsAre("a", "9", "b", "2", "c", "3"));
  auto l4 = l1->With({"d", 4, "lone"});
  EXPECT_THAT(texts(l4->ImpliedArgs()),
              testing::ElementsAre("c", "3", "d", "4", "EXTRA_VALUE_AT_END", "lone"));
  EXPECT_TRUE(root->ImpliedArgs().empty());

  // Implied pairs come first and outlive the texts they were made from.
  {
    std::string key = "scope";
    std::string val = "job 1";
    l1 = root->With({key, val});
  }
  l1->Info("m", {"x", 1});
  EXPECT_EQ(buf->Take(), "[INFO]  m: scope=\"job 1\" x=1\n");
  // An odd total takes the extra key at the very end.
  l1->Info("m", {"x"});
  EXPECT_EQ(buf->Take(), "[INFO]  m: scope=\"job 1\" EXTRA_VALUE_AT_END=x\n");
}

TEST(Named, JoinsOrReplacesTheName) {
  auto buf = std::make_shared<Buffer>();
  auto plugin = New({.Name = "plugin", .Output = buf, .DisableTime = true});
  EXPECT_EQ(plugin->Named("core")->Name(), "plugin.core");
  EXPECT_EQ(plugin->Named("core")->Named("x")->Name(), "plugin.core.x");
  EXPECT_EQ(New({.Output = buf})->Named("core")->Name(), "core");
  EXPECT_EQ(plugin->Named("core")->ResetNamed("agent")->Name(), "agent");
  plugin->Named("core")->With({"k", "v"})->Info("m");
  EXPECT_EQ(buf->Take(), "[INFO]  plugin.core: m: k=v\n");

  int hooked = 0;
  auto hooked_root = New({.Output = buf, .SubloggerHook = [&](LoggerPtr l) {
                            ++hooked;
                            return l;
                          }});
  hooked_root->Named("a")->With({"k", 1})->ResetNamed("b");
  EXPECT_EQ(hooked, 3);
}

TEST(Levels, FamilyShareOneLevelByDefault) {
  auto buf = std::make_shared<Buffer>();
  auto root = New({.Output = buf, .DisableTime = true});
  auto sub = root->Named("sub");
  auto other = root->With({"k", 1});
  sub->SetLevel(Level::kError);
  root->Info("hidden");
  other->Warn("hidden");
  sub->Info("hidden");
  EXPECT_EQ(buf->Take(), "");
  other->Error("shown");
  EXPECT_EQ(buf->Take(), "[ERROR] shown: k=1\n");
  EXPECT_EQ(root->GetLevel(), Level::kError);

  root->SetLevel(Level::kNoLevel);
  EXPECT_FALSE(root->IsTrace());
  EXPECT_TRUE(root->IsDebug());
  root->SetLevel(Level::kTrace);
  EXPECT_TRUE(root->IsTrace());
  root->SetLevel(Level::kWarn);
  EXPECT_FALSE(root->IsInfo());
  EXPECT_TRUE(root->IsWarn());
  EXPECT_TRUE(root->IsError());
  root->SetLevel(Level::kOff);
  root->Error("hidden");
  root->Log(Level::kOff, "shown at off");
  EXPECT_EQ(buf->Take(), "[?????] shown at off\n");
}

TEST(Levels, IndependentLevels) {
  auto buf = std::make_shared<Buffer>();
  auto root = New({.Level = Level::kDebug, .Output = buf, .IndependentLevels = true});
  auto sub = root->Named("sub");
  EXPECT_EQ(sub->GetLevel(), Level::kDebug);
  sub->SetLevel(Level::kError);
  EXPECT_EQ(root->GetLevel(), Level::kDebug);
  root->SetLevel(Level::kTrace);
  EXPECT_EQ(sub->GetLevel(), Level::kError);
}

TEST(Levels, SyncParentLevelFollowsTheLatestSet) {
  auto buf = std::make_shared<Buffer>();
  auto root = New({.Output = buf, .SyncParentLevel = true});
  auto child = root->Named("c");
  auto grandchild = child->Named("g");
  EXPECT_EQ(grandchild->GetLevel(), Level::kInfo);
  child->SetLevel(Level::kDebug);
  EXPECT_EQ(root->GetLevel(), Level::kInfo);
  EXPECT_EQ(child->GetLevel(), Level::kDebug);
  EXPECT_EQ(grandchild->GetLevel(), Level::kDebug);
  root->SetLevel(Level::kError);
  EXPECT_EQ(child->GetLevel(), Level::kError);
  EXPECT_EQ(grandchild->GetLevel(), Level::kError);
  grandchild->SetLevel(Level::kTrace);
  EXPECT_EQ(grandchild->GetLevel(), Level::kTrace);
  EXPECT_EQ(child->GetLevel(), Level::kError);
}

TEST(Levels, FromStringAndString) {
  struct Case {
    std::string_view in;
    Level want;
  };
  for (const Case& c : std::initializer_list<Case>{{" INFO\t", Level::kInfo},
                                                   {"trace", Level::kTrace},
                                                   {"Debug", Level::kDebug},
                                                   {"WARN", Level::kWarn},
                                                   {"error", Level::kError},
                                                   {"Off", Level::kOff},
                                                   {"warning", Level::kNoLevel},
                                                   {"none", Level::kNoLevel},
                                                   {"", Level::kNoLevel},
                                                   {"infos", Level::kNoLevel}}) {
    EXPECT_EQ(LevelFromString(c.in), c.want) << c.in;
  }
  EXPECT_EQ(LevelString(Level::kNoLevel), "none");
  EXPECT_EQ(LevelString(Level::kWarn), "warn");
  EXPECT_EQ(LevelString(Level::kOff), "off");
  EXPECT_EQ(LevelString(static_cast<Level>(42)), "unknown");
}

TEST(Levels, DisabledEntriesReadNoClock) {
  auto buf = std::make_shared<Buffer>();
  int reads = 0;
  auto log = New({.Level = Level::kWarn, .Output = buf, .TimeFn = [&] {
                    ++reads;
                    return Fixed();
                  }});
  log->Info("no");
  log->Debug("no", "k", 1);
  EXPECT_EQ(reads, 0);
  log->Warn("yes");
  EXPECT_EQ(reads, 1);
}

TEST(StandardAdapter, InfersOrForcesLevels) {
  struct Case {
    StandardLoggerOptions opts;
    bool absent_opts;
    std::string_view line;
    std::string_view want;
  };
  for (const Case& c : std::initializer_list<Case>{
           {{.InferLevels = true},
            false,
            "[ERR]  something broke  \n",
            "[ERROR] x: something broke\n"},
           {{.InferLevels = true}, false, "[DEBUG] d", "[DEBUG] x: d\n"},
           {{.InferLevels = true}, false, "[TRACE]t", "[TRACE] x: t\n"},
           {{.InferLevels = true}, false, "[WARN] w\t\n", "[WARN]  x: w\n"},
           {{.InferLevels = true}, false, "  plain text\n", "[INFO]  x:   plain text\n"},
           {{.InferLevels = true},
            false,
            "2021/01/02 03:04:05 [ERR] e",
            "[INFO]  x: 2021/01/02 03:04:05 [ERR] e\n"},
           {{.InferLevels = true, .InferLevelsWithTimestamp = true},
            false,
            "2021/01/02 03:04:05 [ERR] e",
            "[ERROR] x: e\n"},
           {{.InferLevels = true, .InferLevelsWithTimestamp = true},
            false,
            "2021-01-02T03:04:05.000Z [WARN] w",
            "[WARN]  x: w\n"},
           {{.ForceLevel = Level::kWarn},
            false,
            "[DEBUG] now a warning",
            "[WARN]  x: now a warning\n"},
           {{.ForceLevel = Level::kError}, false, "no prefix ", "[ERROR] x: no prefix\n"},
           {{}, false, "[ERROR] stays info", "[INFO]  x: [ERROR] stays info\n"},
           {{}, true, "[ERROR] stays info", "[INFO]  x: [ERROR] stays info\n"},
       }) {
    SCOPED_TRACE(c.line);
    auto buf = std::make_shared<Buffer>();
    auto log = New({.Name = "x", .Level = Level::kTrace, .Output = buf, .DisableTime = true});
    auto w = log->StandardWriter(c.absent_opts ? nullptr : &c.opts);
    auto n = w->Write(c.line);
    ASSERT_TRUE(n.has_value());
    EXPECT_EQ(*n, c.line.size());
    EXPECT_EQ(buf->Take(), c.want);
  }
  auto buf = std::make_shared<Buffer>();
  auto log = New({.Name = "x", .Output = buf, .DisableTime = true});
  StandardLoggerOptions infer{.InferLevels = true};
  auto std_logger = log->StandardLogger(&infer);
  std_logger->Print("[WARN] one");
  std_logger->Print("two\n");
  EXPECT_EQ(buf->Take(), "[WARN]  x: one\n[INFO]  x: two\n");
  EXPECT_EQ(buf->writes, 2);
}

class FailingFlush : public Flushable {
 public:
  Result<void> Flush() override {
    ++calls;
    if (fail) return Fail("flush failed");
    return {};
  }
  bool fail = false;
  int calls = 0;
};

TEST(ResetOutput, SwitchesThisLoggerOnly) {
  auto first = std::make_shared<Buffer>();
  auto second = std::make_shared<Buffer>();
  auto log = New({.Output = first, .DisableTime = true});
  auto sub = log->Named("sub");
  auto* obj = dynamic_cast<LoggerObject*>(log.get());
  ASSERT_NE(obj, nullptr);

  auto r = obj->ResetOutput({});
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Message(), "given output is nil");
  log->Info("a");
  EXPECT_EQ(first->Take(), "[INFO]  a\n");

  FailingFlush flush;
  r = obj->ResetOutputWithFlush({.Output = second}, nullptr);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Message(), "flushable is nil");
  flush.fail = true;
  r = obj->ResetOutputWithFlush({.Output = second}, &flush);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Message(), "flush failed");
  log->Info("b");
  EXPECT_EQ(first->Take(), "[INFO]  b\n");

  flush.fail = false;
  ASSERT_TRUE(obj->ResetOutputWithFlush({.Output = second}, &flush).has_value());
  EXPECT_EQ(flush.calls, 2);
  log->Info("c");
  sub->Info("d");
  EXPECT_EQ(second->Take(), "[INFO]  c\n");
  EXPECT_EQ(first->Take(), "[INFO]  sub: d\n");

  obj->Accept("other", Level::kWarn, "e", {"k", 1});
  EXPECT_EQ(second->Take(), "[WARN]  other: e: k=1\n");
}

class LevelBuffer : public Buffer, public LevelWriter {
 public:
  Result<size_t> LevelWrite(Level level, std::string_view b) override {
    levels.push_back(level);
    return Write(b);
  }
  std::vector<Level> levels;
};

class NoColor : public Buffer, public ColorSupport {
 public:
  bool SupportsColor() const override { return false; }
};

TEST(Color, WholeEntryHeaderAndFields) {
  auto buf = std::make_shared<Buffer>();
  auto log = New({.Output = buf, .DisableTime = true, .Color = ColorOption::kForceColor});
  log->Warn("m", {"k", "v"});
  log->Log(Level::kOff, "plain");
  EXPECT_EQ(buf->Take(), "\x1b[93m[WARN]  m: k=v\n\x1b[0m[?????] plain\n");

  log = New({.Output = buf,
             .DisableTime = true,
             .Color = ColorOption::kForceColor,
             .ColorHeaderOnly = true});
  log->Error("m", {"k", "v"});
  EXPECT_EQ(buf->Take(), "\x1b[91m[ERROR]\x1b[0m m: k=v\n");

  log = New({.Output = buf,
             .DisableTime = true,
             .Color = ColorOption::kForceColor,
             .ColorHeaderAndFields = true});
  log->Info("m", {"k", "a b", "ml", "x\ny"});
  EXPECT_EQ(buf->Take(),
            "\x1b[94m[INFO] \x1b[0m m: \x1b[2;1mk\x1b[0m\x1b[2m=\x1b[0m\"a b\"\n"
            "  \x1b[2;1mml\x1b[0m\x1b[2m=\n\x1b[0m\x1b[2m  | \x1b[0mx\n\x1b[2m  | \x1b[0my\n  \n");

  // Automatic colour: an output that says it has none loses tag and entry colour, keeps keys.
  auto nc = std::make_shared<NoColor>();
  log = New({.Output = nc,
             .DisableTime = true,
             .Color = ColorOption::kAutoColor,
             .ColorHeaderAndFields = true});
  log->Info("m", {"k", 1});
  EXPECT_EQ(nc->Take(), "[INFO]  m: \x1b[2;1mk\x1b[0m\x1b[2m=\x1b[0m1\n");
  // An output that offers neither capability keeps its colours.
  log = New({.Output = buf, .DisableTime = true, .Color = ColorOption::kAutoColor});
  log->Info("m");
  EXPECT_EQ(buf->Take(), "\x1b[94m[INFO]  m\n\x1b[0m");
  // A file descriptor that is not a terminal.
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  log = New({.Output = std::make_shared<FdWriter>(fds[1]),
             .DisableTime = true,
             .Color = ColorOption::kAutoColor});
  log->Info("m");
  char got[64] = {};
  ssize_t n = read(fds[0], got, sizeof got);
  close(fds[0]);
  close(fds[1]);
  EXPECT_EQ(std::string(got, n > 0 ? static_cast<size_t>(n) : 0), "[INFO]  m\n");
}

TEST(Output, LevelWriterGetsTheLevelAndOneWritePerEntry) {
  auto buf = std::make_shared<LevelBuffer>();
  auto log = New({.Level = Level::kTrace, .Output = buf, .DisableTime = true});
  log->Trace("a", {"k", "multi\nline", "st", CapturedStacktrace("s")});
  log->Error("b");
  EXPECT_THAT(buf->levels, testing::ElementsAre(Level::kTrace, Level::kError));
  EXPECT_EQ(buf->writes, 2);
}

// Every line, plain or JSON, shows addresses without user information or query, wherever they
// sit: the message, a value, a quoted value.
TEST(Output, AddressesLoseTheirCredentials) {
  for (const bool json : {false, true}) {
    SCOPED_TRACE(json ? "json" : "plain");
    auto buf = std::make_shared<Buffer>();
    auto log = New({.Output = buf, .JSONFormat = json, .DisableTime = true});
    log->Info("fetching git::https://u:pw1@h.test/r.git//sub?ref=main&X-Sig=sig4",
              {"url", "https://h.test/a.tgz?X-Sig=sig2//dir", "err", "GET \"http://u:pw3@h/x\""});
    const std::string line = buf->Take();
    for (const char* secret : {"pw1", "ref=main", "sig2", "pw3", "sig4"}) {
      EXPECT_THAT(line, testing::Not(testing::HasSubstr(secret))) << line;
    }
    EXPECT_THAT(line, testing::HasSubstr("git::https://h.test/r.git//sub"));
    EXPECT_THAT(line, testing::HasSubstr("https://h.test/a.tgz//dir"));
  }
}

TEST(Exclude, SkipsMatchingEntries) {
  auto buf = std::make_shared<Buffer>();
  auto log = New(
      {.Output = buf, .DisableTime = true, .Exclude = [](Level, std::string_view msg, Args pairs) {
         return msg == "noisy" || (pairs.size() == 2 && Text(pairs[1]) == "secret");
       }});
  auto sub = log->With({"implied", "x"});
  sub->Info("noisy");
  sub->Info("m", {"k", "secret"});
  sub->Info("m", {"k", "open"});
  EXPECT_EQ(buf->Take(), "[INFO]  m: implied=x k=open\n");
}

TEST(Concurrency, EntriesOfOneFamilyNeverInterleave) {
  auto buf = std::make_shared<Buffer>();
  auto root = New({.Output = buf, .DisableTime = true});
  constexpr int kThreads = 4, kEntries = 200;
  {
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        auto l = root->Named("t" + std::to_string(t));
        for (int i = 0; i < kEntries; ++i) l->Info("entry", "i", i, "text", "two words");
      });
    }
  }
  std::string out = buf->Take();
  EXPECT_EQ(buf->writes, kThreads * kEntries);
  size_t lines = 0;
  for (size_t pos = 0; pos < out.size();) {
    size_t nl = out.find('\n', pos);
    ASSERT_NE(nl, std::string::npos);
    std::string_view line(out.data() + pos, nl - pos);
    EXPECT_TRUE(line.starts_with("[INFO]  t") && line.ends_with(" text=\"two words\"") &&
                line.find(": entry: i=") == 10)
        << line;
    pos = nl + 1;
    ++lines;
  }
  EXPECT_EQ(lines, static_cast<size_t>(kThreads * kEntries));
}

TEST(Default, IsOneLoggerAtInfo) {
  auto d = Default();
  EXPECT_EQ(d, Default());
  EXPECT_EQ(d->GetLevel(), Level::kInfo);
  EXPECT_EQ(d->Name(), "");
}

// A program points library logging at its own logger; lines logged through Default() from any
// thread land there, and an absent logger leaves the current one in place.
TEST(Default, FollowsSetDefault) {
  const LoggerPtr before = Default();
  auto buf = std::make_shared<Buffer>();
  LoggerOptions opts;
  opts.Name = "agent";
  opts.Output = buf;
  opts.Level = Level::kDebug;
  const LoggerPtr mine = New(opts);
  SetDefault(mine);
  SetDefault(nullptr);
  EXPECT_EQ(Default(), mine);
  std::thread([] { Default()->Debug("from a library", "k", 1); }).join();
  const std::string out = buf->Take();
  EXPECT_NE(out.find("[DEBUG] agent: from a library: k=1"), std::string::npos) << out;
  SetDefault(before);
}

}  // namespace
}  // namespace zvk::mvlog

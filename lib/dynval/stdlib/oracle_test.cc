// Generated inputs checked against independent implementations in Python: the csv module for
// csvdecode, PyYAML for yamlencode and yamldecode, datetime for formatdate and timeadd. Each test
// writes its cases with our results to a JSON file and one Python run compares them all.
#include <fmt/ranges.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>
#include <vector>

#include "lib/dynval/stdlib/testing_test.h"

namespace zvk::dynval::stdlib {
namespace {

namespace fs = std::filesystem;

// Gives each test a temporary directory of its own, a random generator, and Check, which hands the
// collected cases to one Python process.
class Oracle : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "stdlib-oracle-XXXXXX").string();
    // mkdtemp writes the chosen name over the X's in place, so it needs the string's own mutable
    // buffer. dir_ is set after it succeeds.
    ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override { fs::remove_all(dir_); }

  // Runs `script` with the cases file as its argument; it prints one line per mismatch.
  void Check(const std::string& cases_json, const std::string& script) {
    const fs::path cases = dir_ / "cases.json", py = dir_ / "check.py";
    // The stream is a temporary, destroyed at the end of the statement, so the file is flushed and
    // closed before Python opens it. The script below is written the same way.
    std::ofstream(cases) << cases_json;
    std::ofstream(py) << script;
    // Standard error is merged into the pipe, so a Python traceback ends up in the failure
    // message.
    const std::string cmd = "python3 " + py.string() + " " + cases.string() + " 2>&1";
    FILE* p = popen(cmd.c_str(), "r");
    ASSERT_NE(p, nullptr);
    std::string out;
    char buf[4096];
    while (std::size_t n = fread(buf, 1, sizeof buf, p)) out.append(buf, n);
    // The pipe has been read to its end by now, so the child cannot be stuck writing to it while
    // pclose waits. A nonzero status means the script itself broke, for instance on a missing
    // module.
    EXPECT_EQ(pclose(p), 0) << out;
    // The scripts exit with 0 even when they print mismatches, so this check on the output is what
    // reports a disagreement.
    EXPECT_EQ(out, "") << out;
  }

  fs::path dir_;
  // The seed is fixed and GoogleTest makes a new fixture for each test, so a test draws the same
  // sequence on every run with a given standard library, whatever tests ran before it.
  std::mt19937 rng_{20261214};

  // A uniform index from 0 to n - 1. n must be at least 1, since 0 would wrap around in the
  // subtraction.
  std::size_t Pick(std::size_t n) {
    return std::uniform_int_distribution<std::size_t>(0, n - 1)(rng_);
  }
};

// Quotes s as a native-syntax string literal (the same escapes as JSON, "${" and "%{" doubled).
std::string Literal(std::string_view s) {
  // The JSON quoting comes first and the doubling works on its output, so a text a${b becomes
  // "a$${b" and is not read as an interpolation. A $ or % with no brace after it is left alone.
  std::string q;
  AppendJSONString(q, s);
  std::string out;
  for (std::size_t i = 0; i < q.size(); ++i) {
    out += q[i];
    if ((q[i] == '$' || q[i] == '%') && i + 1 < q.size() && q[i + 1] == '{') out += q[i];
  }
  return out;
}

// Evaluates src, which must succeed, and gives jsonencode of its result.
std::string JSONResult(const std::string& src) {
  Evaluated e = Eval(src);
  // A nonfatal check, since the fatal kind cannot be used in a function that returns a value. The
  // source text is put in the message so that a failing random case can be reproduced.
  EXPECT_TRUE(e.diags.empty()) << src << ": " << e.diags.Error();
  return JSONOf(e);
}

// Quotes s for the cases file. Unlike Literal it doubles nothing, because Python's JSON reader
// takes the text as it is and would keep the extra characters.
std::string JSONText(std::string_view s) {
  std::string q;
  AppendJSONString(q, s);
  return q;
}

TEST_F(Oracle, CSVDecodeAgreesWithPythonCSV) {
  // The pieces mix plain text with a comma, quotes, both kinds of line break, outer spaces and an
  // empty field, which are the places where CSV readers tend to differ.
  const std::vector<std::string> pieces = {"a", "b c", "x,y",   "say \"hi\"", "line\nbreak",
                                           "",  "é",   " lead", "trail ",     "crlf\r\ninside",
                                           "12"};
  std::vector<std::string> cases;
  for (int c = 0; c < 60; ++c) {
    // Gives one to four columns and zero to four data rows. The loop below runs to r <= rows
    // because row 0 is the header.
    const std::size_t cols = 1 + Pick(4), rows = Pick(5);
    const bool crlf = Pick(2) == 0;
    std::string text;
    for (std::size_t r = 0; r <= rows; ++r) {
      for (std::size_t k = 0; k < cols; ++k) {
        // The column number right after "col" keeps header names distinct even when two columns
        // draw the same piece, so no column overwrites another in the decoded objects.
        std::string field = r == 0 ? "col" + std::to_string(k) + pieces[Pick(pieces.size())]
                                   : pieces[Pick(pieces.size())];
        const bool needs = field.find_first_of(",\"\r\n") != std::string::npos;
        // A field holding a comma, quote or line break has to be quoted to survive as one field. A
        // quarter of the rest are quoted too, so that optional quoting is covered. A single empty
        // column left unquoted makes a blank line.
        if (needs || Pick(4) == 0) {
          std::string q = "\"";
          // Inside a quoted field a quote is written twice, so say "hi" becomes "say ""hi""" with
          // its outer quotes.
          for (char ch : field) q += ch == '"' ? std::string("\"\"") : std::string(1, ch);
          field = q + "\"";
        }
        if (k) text += ',';
        text += field;
      }
      // Every row but the last ends in a line break; the last has one about half the time, so both
      // endings of a file are tried.
      if (r < rows || Pick(2) == 0) text += crlf ? "\r\n" : "\n";
    }
    // The input is quoted as a JSON string, while the result goes in bare because JSONResult
    // already returns JSON.
    cases.push_back(fmt::format(R"({{"input":{},"ours":{}}})", JSONText(text),
                                JSONResult(fmt::format("csvdecode({})", Literal(text)))));
  }
  Check(fmt::format("[{}]", fmt::join(cases, ",")), R"py(
import csv, io, json, sys
for c in json.load(open(sys.argv[1], encoding="utf-8")):
    # Blank lines hold no record (as the csv module's dictionary reader also treats them).
    rows = [r for r in csv.reader(io.StringIO(c["input"], newline="")) if r]
    want = [dict(zip(rows[0], r)) for r in rows[1:]]
    if want != c["ours"]:
        print("mismatch", repr(c["input"]), want, c["ours"])
)py");
}

// A random value as native syntax, built from awkward strings, numbers, bools and nulls.
std::string RandomExpr(std::mt19937& rng, int depth) {
  auto pick = [&](std::size_t n) {
    return std::uniform_int_distribution<std::size_t>(0, n - 1)(rng);
  };
  // Many of these would turn into something else if YAML wrote them without quotes. PyYAML reads a
  // bare yes as true, ~ as null and 1:20 as the base-60 integer 80, so the encoder has to quote
  // them for the round trip to hold.
  static const std::vector<std::string> strings = {
      "plain",  "true",        "yes",        "no",    "on",        "null", "~",     "",     "1.5",
      "007",    "0x1F",        "1e3",        "-",     "- item",    "a: b", "#hash", "x #y", "'q'",
      "\"dq\"", "multi\nline", "trailing\n", " pad ", "é ü 🎉",     "[x]",  "{y}",   "*ref", "&anc",
      "!tag",   "%p",          "@at",        "`bt`",  "tab\there", ".inf", "1:20",  "1_000"};
  // Kinds 4 and 5 are the list and the object. Past depth 2 they cannot be drawn, so the recursion
  // ends with scalars at depth 3 at the latest.
  const std::size_t kind = depth > 2 ? pick(4) : pick(6);
  switch (kind) {
    case 0:
      return Literal(strings[pick(strings.size())]);
    case 1: {
      static const std::vector<std::string> nums = {"0",     "-3",        "42",  "1.5",
                                                    "-0.25", "123456789", "1e20"};
      return nums[pick(nums.size())];
    }
    case 2:
      return pick(2) ? "true" : "false";
    case 3:
      return "null";
    case 4: {
      std::string out = "[";
      // The length, zero to three, is drawn once in the initializer; drawing it in the condition
      // would change it on each pass.
      for (std::size_t i = 0, n = pick(4); i < n; ++i) {
        if (i) out += ", ";
        out += RandomExpr(rng, depth + 1);
      }
      return out + "]";
    }
    default: {
      std::string out = "{";
      // Each key ends in its index, so drawing "on" twice gives on0 and on1 and an object never
      // has duplicate keys.
      for (std::size_t i = 0, n = pick(4); i < n; ++i) {
        if (i) out += ", ";
        // The key is drawn before the value: the order of a sum's operands is the compiler's.
        const std::string key = Literal(strings[pick(strings.size())] + std::to_string(i));
        out += key + " = " + RandomExpr(rng, depth + 1);
      }
      return out + "}";
    }
  }
}

TEST_F(Oracle, YAMLRoundTripsWithPyYAML) {
  std::vector<std::string> cases;
  for (int c = 0; c < 80; ++c) {
    // The expression is kept as text because it is evaluated twice, once through yamlencode and
    // once through JSON for the expected value.
    const std::string expr = RandomExpr(rng_, 0);
    Evaluated enc = Eval("yamlencode(" + expr + ")");
    ASSERT_TRUE(enc.diags.empty()) << expr << ": " << enc.diags.Error();
    // The YAML is carried as a JSON string, so its line breaks and quotes reach Python exactly as
    // they were produced.
    cases.push_back(fmt::format(R"({{"value":{},"yaml":{}}})",
                                JSONResult(fmt::format("jsondecode(jsonencode({}))", expr)),
                                JSONText(enc.value.AsString())));
  }
  // Our YAML must read back as the value under PyYAML; PyYAML's own dump of the value must read
  // back as the value under yamldecode (checked below from the texts Python writes).
  const fs::path dumped = dir_ / "dumped.json";
  // Besides comparing, this script dumps each value with PyYAML, in block style for even positions
  // and flow style for odd ones, so that yamldecode meets both.
  Check(fmt::format("[{}]", fmt::join(cases, ",")), R"py(
import json, sys, yaml
cases = json.load(open(sys.argv[1], encoding="utf-8"))
dumps = []
for c in cases:
    got = yaml.safe_load(c["yaml"])
    if got != c["value"]:
        print("yamlencode mismatch", repr(c["yaml"]), got, c["value"])
    dumps.append(yaml.safe_dump(c["value"], allow_unicode=True, default_flow_style=bool(len(dumps) % 2)))
json.dump({"dumps": dumps, "values": [c["value"] for c in cases]},
          open(sys.argv[1] + ".out", "w", encoding="utf-8"))
)py");
  // The script writes next to its argument with .out added, so this read has to follow the first
  // Check.
  std::ifstream in(dir_ / "cases.json.out");
  // The extra parentheses around the first iterator keep the line from being parsed as a function
  // declaration.
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // The Python output is decoded by the library under test, so the texts and values below are
  // already its own values.
  Evaluated parsed = Eval("jsondecode(" + Literal(text) + ")");
  ASSERT_TRUE(parsed.diags.empty()) << parsed.diags.Error();
  std::vector<Value> dumps = parsed.value.GetAttr("dumps").AsValueSlice();
  std::vector<Value> values = parsed.value.GetAttr("values").AsValueSlice();
  std::vector<std::string> back;
  // The script fills both lists in case order, so index i names the same case in each.
  for (std::size_t i = 0; i < dumps.size(); ++i) {
    back.push_back(
        fmt::format(R"({{"value":{},"ours":{}}})", JSONOf({values[i], {}}),
                    JSONResult(fmt::format("yamldecode({})", Literal(dumps[i].AsString())))));
  }
  // Reuses the file names of the first run and overwrites them, which is fine here because the
  // .out file has already been read.
  Check(fmt::format("[{}]", fmt::join(back, ",")), R"py(
import json, sys
for c in json.load(open(sys.argv[1], encoding="utf-8")):
    if c["ours"] != c["value"]:
        print("yamldecode mismatch", c["ours"], c["value"])
)py");
}

TEST_F(Oracle, TimeFunctionsAgreeWithPythonDatetime) {
  // In these formats lower-case h is the 24-hour clock and upper-case H the 12-hour one: at 15:00
  // hh gives 15 and H gives 3. Text in single quotes is literal and a doubled quote inside it
  // stands for one, so the sixth format starts with quoted 'text'.
  const std::vector<std::string> formats = {
      "YYYY-MM-DD'T'hh:mm:ssZ", "EEEE, DD MMMM YYYY",  "EEE MMM D YY",     "H:m:s AA aa",
      "HH:mm ZZZZ ZZZZZ ZZZ",   "'quoted ''text''' h", "M/D/YYYY hh.mm.ss"};
  // Covers negative, fractional and compound durations. 8760h is 365 days, enough to change the
  // year, and 0 has no unit, so the script handles it apart from its pattern.
  const std::vector<std::string> durations = {"1h",    "-90m",  "36h15m10s", "1.5h", "-0.5s",
                                              "250ms", "8760h", "-8760h",    "59s",  "0"};
  std::vector<std::string> cases;
  for (int c = 0; c < 150; ++c) {
    // Years run from 1901 to 2099. The day stops at 28, so every month and year drawn makes a
    // valid date without a leap-year rule.
    const int year = 1901 + static_cast<int>(Pick(199)), month = 1 + static_cast<int>(Pick(12)),
              day = 1 + static_cast<int>(Pick(28)), hour = static_cast<int>(Pick(24)),
              minute = static_cast<int>(Pick(60)), second = static_cast<int>(Pick(60));
    static const std::vector<std::string> offsets = {"Z",      "+00:00", "+05:30", "-08:00",
                                                     "+14:00", "-12:00", "+05:45", "-03:30"};
    const std::string ts =
        fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}{}{}", year, month, day, hour, minute,
                    second, Pick(3) ? "" : ".25", offsets[Pick(offsets.size())]);
    const std::string& f = formats[Pick(formats.size())];
    const std::string& d = durations[Pick(durations.size())];
    // One timestamp serves both functions, so each case checks formatdate and timeadd together.
    cases.push_back(
        fmt::format(R"({{"ts":{},"format":{},"duration":{},"formatted":{},"added":{}}})",
                    JSONText(ts), JSONText(f), JSONText(d),
                    JSONResult(fmt::format("formatdate({}, {})", Literal(f), Literal(ts))),
                    JSONResult(fmt::format("timeadd({}, {})", Literal(ts), Literal(d)))));
  }
  // The script drops the fraction after adding, not before: 10:00:00.25 with -0.5s is 09:59:59.75
  // and is expected as 09:59:59. An input ending in Z is expected back with Z, while +00:00 keeps
  // its digits.
  Check(fmt::format("[{}]", fmt::join(cases, ",")), R"py(
import datetime, json, re, sys
MONTHS = ["January", "February", "March", "April", "May", "June", "July", "August",
          "September", "October", "November", "December"]
DAYS = ["Monday", "Tuesday", "Wednesday", "Thursday", "Friday", "Saturday", "Sunday"]
def off(t, colon):
    o = int(t.utcoffset().total_seconds())
    s = "-" if o < 0 else "+"
    o = abs(o)
    return "%s%02d%s%02d" % (s, o // 3600, ":" if colon else "", o // 60 % 60)
def fmt(f, t):
    out, i = "", 0
    while i < len(f):
        ch = f[i]
        if ch == "'":
            j = i + 1
            while True:
                if f[j] == "'" and f[j+1:j+2] == "'":
                    out += "'"; j += 2; continue
                if f[j] == "'":
                    break
                out += f[j]; j += 1
            i = j + 1
            continue
        if not ch.isalpha():
            out += ch; i += 1; continue
        j = i
        while j < len(f) and f[j] == ch:
            j += 1
        v = f[i:j]; i = j
        h12 = t.hour % 12 or 12
        zero = t.utcoffset().total_seconds() == 0
        out += {
            "YYYY": "%04d" % t.year, "YY": "%02d" % (t.year % 100),
            "MMMM": MONTHS[t.month-1], "MMM": MONTHS[t.month-1][:3],
            "MM": "%02d" % t.month, "M": str(t.month), "DD": "%02d" % t.day, "D": str(t.day),
            "EEEE": DAYS[t.weekday()], "EEE": DAYS[t.weekday()][:3],
            "hh": "%02d" % t.hour, "h": str(t.hour), "HH": "%02d" % h12, "H": str(h12),
            "AA": "AM" if t.hour < 12 else "PM", "aa": "am" if t.hour < 12 else "pm",
            "mm": "%02d" % t.minute, "m": str(t.minute), "ss": "%02d" % t.second, "s": str(t.second),
            "ZZZZZ": "Z" if zero else off(t, True), "ZZZZ": off(t, False),
            "ZZZ": "UTC" if zero else off(t, False), "Z": "Z" if zero else off(t, True),
        }[v]
    return out
def dur(d):
    if d == "0":
        return datetime.timedelta(0)
    sign = -1 if d.startswith("-") else 1
    total = datetime.timedelta(0)
    for num, unit in re.findall(r"([0-9.]+)(ms|h|m|s)", d):
        unit_name = {"h": "hours", "m": "minutes", "s": "seconds", "ms": "milliseconds"}[unit]
        total += datetime.timedelta(**{unit_name: float(num)})
    return sign * total
for c in json.load(open(sys.argv[1], encoding="utf-8")):
    t = datetime.datetime.fromisoformat(c["ts"].replace("Z", "+00:00"))
    want = fmt(c["format"], t)
    if want != c["formatted"]:
        print("formatdate mismatch", c["format"], c["ts"], want, c["formatted"])
    a = t + dur(c["duration"])
    added = a.replace(microsecond=0).isoformat()
    if c["ts"].endswith("Z"):
        added = added[:-6] + "Z"
    if added != c["added"]:
        print("timeadd mismatch", c["ts"], c["duration"], added, c["added"])
)py");
}

}  // namespace
}  // namespace zvk::dynval::stdlib

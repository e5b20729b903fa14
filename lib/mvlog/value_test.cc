/*
 * Checks how a log Value renders as plain text, through printf-style verbs and as JSON, and which
 * of its forms survive changes to the data it was made from. The formatting and JSON tests are
 * tables: a row pairs a value with its exact output, and one loop runs all rows. The last test
 * drives a whole logger into an in-memory sink, so it also covers how pairs reach a finished log
 * line.
 */
#include "lib/mvlog/value.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "lib/mvlog/logger.h"

namespace zvk::mvlog {
namespace {

using namespace std::chrono_literals;

// Has a String method but no WriteJSON, so its JSON form is the String result as a JSON string.
// Record has both, and there WriteJSON wins.
struct Marker {
  std::string hint;
  std::string String() const { return "marker:" + hint; }
};

struct Record {
  int id;
  std::string String() const { return "record"; }
  void WriteJSON(json::Writer& w) const { w.BeginObject().Key("id").Int(id).EndObject(); }
};

// Only its address is used: a function pointer has a text form but no JSON form.
void Fn() {}

TEST(Text, DefaultForms) {
  struct Case {
    Value v;
    std::string_view want;
  };
  // Doubles switch to exponent form at the edges shown: 123456 stays plain while 1234567 does not,
  // and 0.0001 stays plain while 0.00001 becomes 1e-05. The float 0.1f must print at its own
  // precision, since widened to double it would show extra digits. A Format is listed by its parts
  // here, not applied.
  const std::vector<Case> cases = {
      {nullptr, "<nil>"},
      {true, "true"},
      {int8_t{-5}, "-5"},
      {uint16_t{7}, "7"},
      {0.1, "0.1"},
      {100.0, "100"},
      {123456.0, "123456"},
      {1234567.0, "1.234567e+06"},
      {0.0001, "0.0001"},
      {0.00001, "1e-05"},
      {-0.0, "-0"},
      {std::nan(""), "NaN"},
      {-std::numeric_limits<double>::infinity(), "-Inf"},
      {0.1f, "0.1"},
      {std::complex<double>(1, -2), "(1-2i)"},
      {std::complex<double>(0, 0), "(0+0i)"},
      {90s, "1m30s"},
      {1500us, "1.5ms"},
      {zvk::Error("boom"), "boom"},
      {Hex(255), "255"},
      {std::vector<std::string>{"a", "b"}, "[a b]"},
      {Format{"%d", 1}, "[%d 1]"},
      {Marker{"x"}, "marker:x"},
  };
  for (const Case& c : cases) EXPECT_EQ(Text(c.v), c.want);
  // The address differs between runs, so only its prefix can be checked.
  EXPECT_TRUE(Text(&Fn).starts_with("0x"));
}

TEST(Sprintf, GoVerbs) {
  struct Case {
    std::string_view format;
    std::vector<Value> args;
    std::string_view want;
  };
  // Mistakes in a format are reported inside the output instead of failing the call: a missing
  // argument, a spare one, a wrong type or a lone percent sign. The sign counts towards the width,
  // so %05d of -42 gives -0042.
  const std::vector<Case> cases = {
      {"%s=%d", {"a", 5}, "a=5"},
      {"%v %v %v", {1.5, true, zvk::Error("e")}, "1.5 true e"},
      {"%q", {"a\"b"}, R"("a\"b")"},
      {"%x %X %#x %o %b", {255, 255, 255, 8, 5}, "ff FF 0xff 10 101"},
      {"%x", {"hi"}, "6869"},
      {"%5d|%-5d|%05d", {42, 42, -42}, "   42|42   |-0042"},
      {"%.2f %e %g", {3.14159, 1234.5, 0.000012}, "3.14 1.234500e+03 1.2e-05"},
      {"%+d %t %c", {3, false, 65}, "+3 false A"},
      {"%.3s|%6s", {"abcdef", "ab"}, "abc|    ab"},
      {"100%%", {}, "100%"},
      {"%d %d", {1}, "1 %!d(MISSING)"},
      {"%d", {1, "x"}, "1%!(EXTRA string=x)"},
      {"%d", {"x"}, "%!d(string=x)"},
      {"%T %T", {"x", 1.0}, "string float64"},
      {"%v", {std::vector<int>{1, 2}}, "[1 2]"},
      {"%s", {90s}, "1m30s"},
      {"%d", {Hex(16)}, "16"},
      {"trailing %", {}, "trailing %!(NOVERB)"},
  };
  for (const Case& c : cases) EXPECT_EQ(Sprintf(c.format, c.args), c.want) << c.format;
}

TEST(Value, OwnCopiesBorrowedData) {
  std::string text = "borrowed";
  Marker m{"a"};
  Value t(text);
  Value o(m);
  Value q = Quote(text);
  Value owned_t = t.Own();
  Value owned_o = o.Own();
  Value owned_q = q.Own();
  // The new text has the same eight characters' length as the old, so the borrowed view in t stays
  // in bounds and shows the change.
  text = "changed!";
  m.hint = "b";
  EXPECT_EQ(t.text(), "changed!");
  EXPECT_EQ(owned_t.text(), "borrowed");
  EXPECT_EQ(owned_q.text(), "borrowed");
  EXPECT_EQ(Text(o), "marker:b");
  EXPECT_EQ(Text(owned_o), "marker:a");
  EXPECT_EQ(owned_q.kind(), Value::Kind::kQuote);
}

TEST(Value, AsFindsObjectsOfOneType) {
  auto shared = std::make_shared<Marker>(Marker{"s"});
  Value v(shared);
  ASSERT_NE(v.As<Marker>(), nullptr);
  EXPECT_EQ(v.As<Marker>()->hint, "s");
  EXPECT_EQ(v.As<Record>(), nullptr);
  EXPECT_EQ(Value("text").As<Marker>(), nullptr);
  Value temp(Marker{"temporary"});  // owned: safe beyond this expression
  EXPECT_EQ(temp.As<Marker>()->hint, "temporary");
}

TEST(Value, JSONForms) {
  struct Case {
    Value v;
    std::string_view want;
    JSONStatus status;
  };
  // A Format on its own is applied and becomes one string, but inside a list it becomes an array
  // of its parts. One unsupported element, such as the function pointer, fails the whole list.
  const std::vector<Case> cases = {
      {Record{7}, R"({"id":7})", JSONStatus::kOk},
      {Marker{"m"}, R"("marker:m")", JSONStatus::kOk},
      {std::vector<Value>{1, "a", nullptr, Format{"%d", 2}}, R"([1,"a",null,["%d",2]])",
       JSONStatus::kOk},
      {Format{"%d-%d", 1, 2}, R"("1-2")", JSONStatus::kOk},
      {Octal(8), "8", JSONStatus::kOk},
      {uint64_t{18446744073709551615u}, "18446744073709551615", JSONStatus::kOk},
      {0.5f, "0.5", JSONStatus::kOk},
      {std::vector<Value>{1, &Fn}, "", JSONStatus::kUnsupportedType},
      {std::numeric_limits<double>::infinity(), "", JSONStatus::kUnsupportedValue},
  };
  for (const Case& c : cases) {
    std::string out;
    json::Writer w(out);
    JSONStatus s = WriteJSON(w, c.v);
    EXPECT_EQ(s, c.status) << c.want;
    if (s == JSONStatus::kOk) {
      EXPECT_EQ(out, c.want);
    }
  }
}

TEST(Value, PairListsFromContainers) {
  class Sink : public Writer {
   public:
    Result<size_t> Write(std::string_view b) override {
      out += b;
      return b.size();
    }
    std::string out;
  };
  auto sink = std::make_shared<Sink>();
  // Without the time, the log line is fixed text and can be compared exactly.
  auto log = New({.Output = sink, .DisableTime = true});
  std::vector<Value> pairs = {"a", 1};
  // A vector or span of values is spread into key and value pairs, so both calls give a=1 just as
  // separate arguments would.
  log->Info("v", pairs);
  log->Info("s", std::span<const Value>(pairs));
  log->Info("var", "a", 1, "b", std::string("two words"));
  EXPECT_EQ(sink->out, "[INFO]  v: a=1\n[INFO]  s: a=1\n[INFO]  var: a=1 b=\"two words\"\n");
}

}  // namespace
}  // namespace zvk::mvlog

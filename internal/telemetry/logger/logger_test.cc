/*
 * Checks the logger through the text that reaches an in-memory writer and through the structured
 * logger it hands out. The logger tests look for fragments of that text, while the redaction test
 * calls Redact directly and compares whole lists. A Capture must be installed with SetOutput
 * before the entries under test, since a new logger starts on standard output.
 */
#include "internal/telemetry/logger/logger.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <mutex>

namespace zvk::logger {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// Appends under a lock and hands the text over on Take, which also empties it, so each check sees
// just the entries since the one before.
class Capture : public mvlog::Writer {
 public:
  Result<size_t> Write(std::string_view bytes) override {
    std::lock_guard lock(mu_);
    text_.append(bytes);
    return bytes.size();
  }
  std::string Take() {
    std::lock_guard lock(mu_);
    return std::exchange(text_, "");
  }

 private:
  std::mutex mu_;
  std::string text_;
};

TEST(Logger, DefaultsAreUnnamedInfoPlain) {
  auto l = Logger::New();
  EXPECT_EQ(l->mvlog()->Name(), "unnamed");
  EXPECT_EQ(l->mvlog()->GetLevel(), mvlog::Level::kInfo);
  auto out = std::make_shared<Capture>();
  l->SetOutput(out);
  // Debug is below the default info level, so this entry must not reach the writer.
  l->Debug("hidden");
  l->Info("shown", "k", "v");
  std::string got = out->Take();
  EXPECT_THAT(got, HasSubstr("[INFO]  unnamed: shown: k=v\n"));
  EXPECT_THAT(got, Not(HasSubstr("hidden")));
  // A level text that names no level means info.
  EXPECT_EQ(Logger::New({WithLevel("loud")})->mvlog()->GetLevel(), mvlog::Level::kInfo);
}

// The child takes the parent's attributes as they are when it is made: agent_name is set before
// that and shows, late comes after and shows only on the parent.
TEST(Logger, ChildrenAreNamedAloneAndKeepEarlierAttributes) {
  auto out = std::make_shared<Capture>();
  auto core = Logger::New({WithName("core"), WithJSONFormat(true)});
  core->SetOutput(out);
  core->SetAttribute("agent_name", "a1");
  auto ingress = core->NewChild("ingress");
  core->SetAttribute("late", "x");
  ingress->Info("cloning");
  std::string line = out->Take();
  EXPECT_THAT(line, HasSubstr(R"("@module":"ingress")"));
  EXPECT_THAT(line, HasSubstr(R"("agent_name":"a1")"));
  EXPECT_THAT(line, Not(HasSubstr("late")));
  core->Info("polling");
  EXPECT_THAT(out->Take(), HasSubstr(R"("late":"x")"));
  EXPECT_EQ(NewChild(nullptr, "x"), nullptr);
}

TEST(Logger, AttributesAppearOnlyInJSONEntries) {
  auto out = std::make_shared<Capture>();
  auto plain = Logger::New({WithName("core")});
  plain->SetOutput(out);
  // Without JSON this call returns before it touches the structured logger.
  plain->SetAttribute("organization_name", "acme");
  plain->Info("hello");
  EXPECT_THAT(out->Take(), Not(HasSubstr("acme")));
}

TEST(Logger, SetOutputKeepsAttributesAndLevel) {
  auto first = std::make_shared<Capture>();
  auto second = std::make_shared<Capture>();
  auto l = Logger::New({WithName("core"), WithLevel("debug"), WithJSONFormat(true)});
  l->SetOutput(first);
  l->SetAttribute("job_id", "run-1");
  // Made between the two SetOutput calls, so it goes on writing to first while its parent moves to
  // second.
  auto earlier = l->NewChild("step");
  l->SetOutput(second);
  l->Debug("moved");
  earlier->Info("stays");
  EXPECT_THAT(second->Take(), HasSubstr(R"("job_id":"run-1")"));
  EXPECT_THAT(first->Take(), HasSubstr("stays"));
}

TEST(Logger, MarkersHideTheFollowingValueAtEveryLevel) {
  auto out = std::make_shared<Capture>();
  auto l = Logger::New({WithName("core"), WithLevel("trace")});
  l->SetOutput(out);
  auto marker = MakeRedactor({[](const mvlog::Value&) { return mvlog::Value("REDACTED"); }});
  std::string secret = "https://h/v1/object/token";
  l->Trace("t", "url", marker, secret);
  l->Debug("d", "url", marker, secret);
  l->Info("i", "url", marker, secret);
  l->Warn("w", "url", marker, secret);
  l->Error("e", "url", marker, secret);
  std::string got = out->Take();
  EXPECT_THAT(got, Not(HasSubstr("token")));
  // Five newlines mean that the five calls wrote one line each, so a filtered entry cannot pass
  // for a hidden value.
  EXPECT_EQ(std::count(got.begin(), got.end(), '\n'), 5);
  for (const char* m : {"t", "d", "i", "w", "e"}) {
    EXPECT_THAT(got, HasSubstr(std::string(": ") + m + ": url=REDACTED\n"));
  }
}

std::vector<std::string> Texts(const std::vector<mvlog::Value>& vs) {
  std::vector<std::string> out;
  for (const auto& v : vs) out.push_back(mvlog::Text(v));
  return out;
}

TEST(Redact, MarkersApplyToTheNextElementOnly) {
  auto upper = MakeRedactor(
      {[](const mvlog::Value& v) { return mvlog::Value(mvlog::Text(v) + "!"); },
       [](const mvlog::Value& v) { return mvlog::Value("<" + mvlog::Text(v) + ">"); }});
  auto stars = MakeRedactor({[](const mvlog::Value&) { return mvlog::Value("***"); }});
  // A typed null pointer still counts as a marker and is removed from the list, but it leaves the
  // next element as it is.
  std::shared_ptr<Redactor> absent;
  // A plain object instead of a shared pointer, to cover the other way of passing a marker.
  Redactor borrowed({[](const mvlog::Value&) { return mvlog::Value("b"); }});
  struct Case {
    std::vector<mvlog::Value> in;
    std::vector<std::string> want;
  };
  std::vector<Case> cases;
  // The functions run in order: x becomes x! and then <x!>. That uses up the marker, so k and v
  // stay.
  cases.push_back({{"url", upper, "x", "k", "v"}, {"url", "<x!>", "k", "v"}});
  cases.push_back({{"k", "v", stars}, {"k", "v"}});           // at the end: nothing
  cases.push_back({{"k", upper, stars, "v"}, {"k", "***"}});  // the second one applies
  cases.push_back({{stars, "key", "v"}, {"***", "v"}});       // keys count as elements
  cases.push_back({{"k", absent, "v"}, {"k", "v"}});          // absent marker: unchanged
  cases.push_back({{"k", borrowed, 42}, {"k", "b"}});
  // Numbers are replaced like text: 5 has a marker before it, 6 does not.
  cases.push_back({{"k", stars, int64_t{5}, "n", 6}, {"k", "***", "n", "6"}});
  for (const Case& c : cases) {
    EXPECT_EQ(Texts(Redact(mvlog::Args(c.in))), c.want);
  }
}

}  // namespace
}  // namespace zvk::logger

/*
 * Checks Config::Render in two ways on one sample: against the exact text, and by parsing that
 * text and comparing the values with the records they came from. The first pins the layout, the
 * second shows that quoting loses nothing. Sample feeds both tests, so a change to it must be
 * carried into the expected text and into the block positions used in the second.
 */
#include "core/components/policy/config/pravik/pravik.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "lib/dynval/value.h"
#include "lib/vsk/vskparse/parser.h"

namespace zvk::policy::config::pravik {
namespace {

// Text that the file's syntax would otherwise read as a quote, an escape, an interpolation, a
// directive or a line end.
constexpr std::string_view kTricky = "q\"${x}%{y}\\\n";

// kTricky sits in a policy label, in an import's config value and inside a parameter's object, so
// escaping is tried in each of these places.
Config Sample() {
  Config cfg;
  cfg.Policies = {{"a", "hard-mandatory", "./a.pravik"},
                  {std::string("b") + std::string(kTricky), "", ""}};
  // The two imports leave out opposite optional fields: the plugin has only a config map, the
  // static one only a source and a format.
  cfg.Import = {{"plugin", "zvplan/v2", std::nullopt, std::nullopt,
                 std::map<std::string, std::string>{{"plan_path", "/s/plan.json"},
                                                    {"schemas_path", std::string(kTricky)}}},
                {"static", "foo", "/s/foo.json", "json", std::nullopt}};
  // emplace makes the pravik block present; an unset optional would write none.
  cfg.Pravik.emplace().Features = {{"apply-all", true}, {"zorvane", false}};
  cfg.Params = {
      {"a", dynval::ObjectVal({{"k", dynval::StringVal(kTricky)}, {"n", dynval::NumberIntVal(7)}})},
      {"z", dynval::NumberIntVal(1)}};
  return cfg;
}

// In the expected text the quote and the backslash of kTricky gain a backslash, its line end
// becomes \n, and the $ and % before a brace are doubled. The raw string begins with a line end,
// so the file itself opens with an empty line.
TEST(PravikConfig, RendersAsTheRecordWriterLaysItOut) {
  // Each block list starts after an empty line; the blocks of one list follow each other.
  EXPECT_EQ(Sample().Render(), R"(
policy "a" {
  enforcement_level = "hard-mandatory"
  source            = "./a.pravik"
}
policy "bq\"$${x}%%{y}\\\n" {
  enforcement_level = ""
  source            = ""
}

import "plugin" "zvplan/v2" {
  config = {
    plan_path    = "/s/plan.json"
    schemas_path = "q\"$${x}%%{y}\\\n"
  }
}
import "static" "foo" {
  source = "/s/foo.json"
  format = "json"
}

pravik {
  features = {
    apply-all = true
    zorvane   = false
  }
}

param "a" {
  value = {
    k = "q\"$${x}%%{y}\\\n"
    n = 7
  }
}
param "z" {
  value = 1
}
)");

  // Only what is there is written: an empty record gives an empty file.
  EXPECT_EQ(Config{}.Render(), "");
}

TEST(PravikConfig, ParsesBackToTheRecordsValues) {
  const Config cfg = Sample();
  const std::string text = cfg.Render();
  auto parser = vsk::vskparse::NewParser();
  auto [file, diags] = parser.ParseVSK(text, "zvk_agent.vsk");
  ASSERT_FALSE(diags.HasErrors()) << diags.Error();
  // The label names follow the label fields of the records: an import has two, the pravik block
  // none.
  const vsk::BodySchema schema{.Attributes = {},
                               .Blocks = {{.Type = "policy", .LabelNames = {"name"}},
                                          {.Type = "import", .LabelNames = {"kind", "name"}},
                                          {.Type = "pravik", .LabelNames = {}},
                                          {.Type = "param", .LabelNames = {"param"}}}};
  auto [content, cdiags] = file->Body->Content(schema);
  ASSERT_FALSE(cdiags.HasErrors()) << cdiags.Error();
  // Two policies, two imports, one pravik block and two params.
  ASSERT_EQ(content.Blocks.size(), 7u);

  // Every block's labels and attributes, with the values they evaluate to.
  auto attr = [](const vsk::Block& b, const std::string& name) {
    auto [attrs, adiags] = b.Body->JustAttributes();
    EXPECT_FALSE(adiags.HasErrors()) << adiags.Error();
    auto it = attrs.find(name);
    // An attribute that was not written gives an absent value, which the check on the plugin's
    // source relies on.
    if (it == attrs.end()) return dynval::Value();
    return it->second->Expr->Value(nullptr).first;
  };
  // Blocks are taken in file order: 0 and 1 are policies, 2 and 3 imports, 4 the pravik block, 5
  // and 6 params.
  const auto& b = content.Blocks;
  for (size_t i = 0; i < 2; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(b[i]->Type, "policy");
    EXPECT_EQ(b[i]->Labels, std::vector<std::string>{cfg.Policies[i].Name});
    // The second policy has an empty level and source; both are still written, as empty strings.
    EXPECT_EQ(attr(*b[i], "enforcement_level").AsString(), cfg.Policies[i].EnforcementLevel);
    EXPECT_EQ(attr(*b[i], "source").AsString(), cfg.Policies[i].Source);
  }
  EXPECT_EQ(b[2]->Labels, (std::vector<std::string>{"plugin", "zvplan/v2"}));
  const dynval::Value config = attr(*b[2], "config");
  EXPECT_EQ(config.GetAttr("schemas_path").AsString(), kTricky);
  EXPECT_EQ(config.GetAttr("plan_path").AsString(), "/s/plan.json");
  // A field without a value must leave no attribute behind.
  EXPECT_TRUE(attr(*b[2], "source").IsAbsent());
  EXPECT_EQ(b[3]->Labels, (std::vector<std::string>{"static", "foo"}));
  EXPECT_EQ(attr(*b[3], "source").AsString(), "/s/foo.json");
  EXPECT_EQ(attr(*b[3], "format").AsString(), "json");
  EXPECT_EQ(b[4]->Type, "pravik");
  EXPECT_TRUE(attr(*b[4], "features").GetAttr("apply-all").AsBool());
  EXPECT_FALSE(attr(*b[4], "features").GetAttr("zorvane").AsBool());
  for (size_t i = 0; i < 2; ++i) {
    SCOPED_TRACE(cfg.Params[i].Param);
    EXPECT_EQ(b[5 + i]->Labels, std::vector<std::string>{cfg.Params[i].Param});
    // Compares the whole value, so the object of param "a" is checked with its nested text and
    // number.
    EXPECT_TRUE(attr(*b[5 + i], "value").RawEquals(cfg.Params[i].Value))
        << attr(*b[5 + i], "value").GoString();
  }
}

}  // namespace
}  // namespace zvk::policy::config::pravik

// Module directories under testdata, each loaded whole and compared with its expected summary
// (<case>.want.json) and diagnostics (<case>.want.txt). ZVCONFIG_UPDATE_CORPUS=1 rewrites the
// expectations from the current results, for review.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

#include "lib/vsk/zvconfig/zvconfig.h"

namespace zvk::zvconfig {
namespace {

// A file that cannot be opened gives an empty string, not an error; a missing .want.json therefore
// shows up as a JSON parse failure.
std::string ReadText(const std::string& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Searching resumes after the inserted text, so a replacement that contains the pattern is not
// replaced again. The pattern must not be empty.
std::string Replace(std::string s, const std::string& from, const std::string& to) {
  for (size_t p = s.find(from); p != std::string::npos; p = s.find(from, p + to.size())) {
    s.replace(p, from.size(), to);
  }
  return s;
}

// Gives one line per diagnostic, such as "error main:3: Summary; Detail", leaving out position and
// detail where there are none. Order is kept, so a change in the order of diagnostics fails the
// comparison.
std::string DiagnosticsText(const Diagnostics& diags) {
  std::string out;
  for (const Diagnostic& d : diags) {
    out += d.Severity == DiagSeverity::kError ? "error" : "warning";
    if (d.Pos) out += " " + d.Pos->Filename + ":" + std::to_string(d.Pos->Line);
    out += ": " + d.Summary;
    if (!d.Detail.empty()) out += "; " + d.Detail;
    out += "\n";
  }
  return out;
}

TEST(Corpus, ModulesLoadExactly) {
  const char* root = std::getenv("ZVK_SOURCE_DIR");
  ASSERT_NE(root, nullptr) << "ZVK_SOURCE_DIR is not set";
  const std::string base = std::string(root) + "/lib/vsk/zvconfig/testdata/";
  const bool update = std::getenv("ZVCONFIG_UPDATE_CORPUS") != nullptr;
  auto os = NewOsFS();
  for (const char* name : {"native", "json", "override", "stack", "legacy", "broken"}) {
    SCOPED_TRACE(name);
    auto [m, diags] = LoadModuleFromFilesystem(*os, base + name);
    auto text = ToJSON(m);
    // An assertion here ends the whole test, so the remaining cases do not run; the EXPECT checks
    // below let them continue.
    ASSERT_TRUE(text.has_value()) << text.error().Message();
    // Paths relative to testdata, so that the expectations do not depend on the checkout.
    std::string got_json = Replace(*text, base, "");
    std::string got_diags = Replace(DiagnosticsText(diags), base, "");
    const std::string want_json_path = base + name + ".want.json";
    const std::string want_diags_path = base + name + ".want.txt";
    if (update) {
      std::ofstream(want_json_path) << nlohmann::json::parse(got_json).dump(2) << "\n";
      std::ofstream(want_diags_path) << got_diags;
      // Update mode compares nothing for the case it has just rewritten.
      continue;
    }
    // Both sides are parsed and dumped again, so layout and key order in the expectation file do
    // not matter.
    EXPECT_EQ(nlohmann::json::parse(got_json).dump(2),
              nlohmann::json::parse(ReadText(want_json_path)).dump(2));
    EXPECT_EQ(got_diags, ReadText(want_diags_path));
  }
}

}  // namespace
}  // namespace zvk::zvconfig

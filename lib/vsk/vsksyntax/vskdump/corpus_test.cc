// Runs the dump over every testdata/*.vsk (with the .json beside it, when there is one) and every
// JSON-syntax testdata/*.vsk.json (with the .vars.json beside it), and compares with the .out
// file beside it (X.out, X.vsk.out). ZVK_UPDATE_GOLDEN=1 rewrites the .out files.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "lib/vsk/vsksyntax/vskdump/dump.h"

namespace zvk::vsk::vsksyntax::vskdump {
namespace {

namespace fs = std::filesystem;

std::string ReadOr(const fs::path& p, std::string fallback) {
  std::ifstream in(p, std::ios::binary);
  if (!in) return fallback;
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

TEST(Corpus, MatchesExpectedOutput) {
  const char* root = std::getenv("ZVK_SOURCE_DIR");
  ASSERT_NE(root, nullptr) << "ZVK_SOURCE_DIR is not set";
  const fs::path dir = fs::path(root) / "lib/vsk/vsksyntax/testdata";
  const bool update = std::getenv("ZVK_UPDATE_GOLDEN") != nullptr;
  int count = 0;
  int json_count = 0;
  for (const auto& entry : fs::directory_iterator(dir)) {
    const fs::path src_path = entry.path();
    const std::string name = src_path.filename().string();
    const bool json = name.ends_with(".vsk.json");
    if (src_path.extension() != ".vsk" && !json) continue;
    ++(json ? json_count : count);
    SCOPED_TRACE(name);
    const std::string src = ReadOr(src_path, "");
    // X.vsk.json → X.vars.json and X.vsk.out; X.vsk → X.json and X.out.
    const fs::path stem = json ? fs::path(src_path).replace_extension() : src_path;
    const std::string vars = ReadOr(json ? fs::path(stem).replace_extension(".vars.json")
                                         : fs::path(src_path).replace_extension(".json"),
                                    "");
    auto got = json ? DumpJSON(src, name, vars) : Dump(src, name, vars);
    ASSERT_TRUE(got) << got.error().Message();
    const fs::path out_path = json ? fs::path(stem).replace_extension(".vsk.out")
                                   : fs::path(src_path).replace_extension(".out");
    if (update) {
      std::ofstream(out_path, std::ios::binary) << *got;
      continue;
    }
    EXPECT_EQ(*got, ReadOr(out_path, "<missing .out file>"));
  }
  EXPECT_GT(count, 0);
  EXPECT_GT(json_count, 0);
}

TEST(Render, UnknownsAndMarks) {
  namespace dv = zvk::dynval;
  EXPECT_EQ(Render(dv::UnknownVal(dv::Type::String())), "(unknown string)");
  EXPECT_EQ(Render(dv::StringVal("x").WithMark(dv::kSensitive)), "(sensitive \"x\")");
  EXPECT_EQ(Render(dv::TupleVal({dv::NumberIntVal(1), dv::DynamicVal()})), "[1, (unknown)]");
}

}  // namespace
}  // namespace zvk::vsk::vsksyntax::vskdump

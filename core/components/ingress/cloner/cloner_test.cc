#include "core/components/ingress/cloner/cloner.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/components/ingress/cloner/gitcloner/gitcloner.h"
#include "internal/telemetry/memory_scope.h"

namespace zvk::cloner {
namespace {

Settings Make(std::initializer_list<std::pair<std::string, std::string>> kv) {
  Settings s;
  for (const auto& [k, v] : kv) s[k] = record::RawJSON{v};
  return s;
}

int64_t SetupFailed(telemetry::MemoryScope& scope) {
  auto m = scope.Metrics();
  auto it = m.find("zvk_agent.core.setup_failed");
  if (it == m.end() || it->second.numbers.empty()) return 0;
  return std::get<int64_t>(it->second.numbers.back().value);
}

TEST(GetCloner, BuildsTheClonerOfTheTypeOrFailsClearly) {
  telemetry::MemoryScope scope{/*json=*/false};
  ASSERT_TRUE(scope.made);
  const Settings git = Make({{"url", R"("https://h/r.git")"},
                             {"ref", R"("main")"},
                             {"bearer_token", R"("t")"},
                             {"KEEPGITFOLDER", "true"}});
  struct Case {
    std::string type;
    Settings settings;
    std::string error;  // empty: the cloner is built
  };
  for (const Case& c : std::vector<Case>{
           {"http", Make({{"url", R"("http://h/a.tgz")"}, {"ingress-use-partial-clone", "true"}}),
            ""},
           {"http", Make({{"ref", R"("main")"}}), "missing ingress URL"},
           {"git", git, ""},
           {"gitbinary", git, ""},
           {"gitbinary", Make({{"ref", R"("main")"}}), "missing repo URL"},
           {"git", Make({{"url", R"("https://h/r.git")"}}), "missing ref"},
           {"git", Make({{"url", "[1]"}, {"ref", R"("main")"}}),
            "failed to decode git cloner config: "},
           {"HTTP", Make({{"url", R"("http://h/a.tgz")"}}), "unhandled clone type: HTTP"},
           {"", {}, "unhandled clone type: "},
       }) {
    SCOPED_TRACE(c.type + " " + c.error);
    const int64_t before = SetupFailed(scope);
    auto got = GetCloner(scope.tel, c.type, c.settings);
    if (c.error.empty()) {
      ASSERT_TRUE(got) << got.error().Message();
      EXPECT_EQ(SetupFailed(scope), before);
    } else {
      ASSERT_FALSE(got);
      EXPECT_THAT(got.error().Message(), ::testing::StartsWith(c.error));
      EXPECT_EQ(SetupFailed(scope), before + 1);
    }
  }
}

TEST(GetCloner, GitTypeBuildsTheInProcessCloner) {
  auto c = GetCloner({}, "git", Make({{"url", R"("https://h/r.git")"}, {"ref", R"("v1")"}}));
  ASSERT_TRUE(c);
  EXPECT_NE(dynamic_cast<gitcloner::GitCloner*>(c->get()), nullptr);
}

}  // namespace
}  // namespace zvk::cloner

#include "core/components/zorvane/command.h"

#include <re2/re2.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string_view>
#include <unordered_map>

#include "lib/mvlog/logger.h"
#include "lib/pathx/pathx.h"
#include "version/version.h"

extern char** environ;

namespace zvk::zorvane {
namespace {

constexpr std::size_t kMaxStoredEnvLine = 64 * 1024;

std::string_view EnvName(std::string_view entry) { return entry.substr(0, entry.find('=')); }

}  // namespace

// A line of the stored environment file becomes one entry, unchanged, when the whole line is a
// name of ASCII letters, digits and underscores, "=", then any value.
const RE2& storedEnvRe() {
  static const RE2 re(R"(\A[A-Za-z0-9_]+=(.*)\z)");
  return re;
}

std::vector<std::string> storedEnv(const std::string& path) {
  std::vector<std::string> out;
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    if (errno != ENOENT) {
      mvlog::Default()->Error("Failed reading env vars file", "error", std::strerror(errno));
    }
    return out;
  }
  std::string line;
  for (int n = 1; std::getline(in, line); ++n) {
    // An over-long line is dropped like any other invalid line; the lines after it still count.
    if (line.size() <= kMaxStoredEnvLine && RE2::FullMatch(line, storedEnvRe())) {
      out.push_back(line);
    } else {
      mvlog::Default()->Error("Invalid environment variable", "file", path, "line", n);
    }
  }
  if (in.bad())
    mvlog::Default()->Error("Failed reading env vars file", "error", std::strerror(errno));
  return out;
}

std::vector<std::string> DedupEnv(const std::vector<std::string>& env) {
  std::vector<std::string> out;
  out.reserve(env.size());
  std::unordered_map<std::string_view, std::size_t> at;
  for (const std::string& e : env) {
    auto [it, fresh] = at.try_emplace(EnvName(e), out.size());
    if (fresh) {
      out.push_back(e);
    } else {
      out[it->second] = e;
    }
  }
  return out;
}

void RemoveZVEnv(commands::Command& cmd) {
  if (!cmd.Env) return;
  std::erase_if(*cmd.Env, [](const std::string& e) { return e.starts_with("ZV_"); });
}

zorvaneCmd createZorvaneCmd(const CommandSource& src,
                            std::optional<std::map<std::string, std::string>> overrides) {
  return [&src, overrides = std::move(overrides)] {
    commands::Command cmd;
    cmd.Path = pathx::Join({src.bin_dir, "zorvane"});
    std::vector<std::string> env;
    for (char** e = environ; e && *e; ++e) env.emplace_back(*e);
    for (std::string& e : storedEnv(pathx::Join({src.dir, "env"}))) env.push_back(std::move(e));
    const char* path = std::getenv("PATH");
    env.emplace_back("PEEKSTONE_DISABLE=1");
    env.emplace_back("ZV_INPUT=0");
    env.emplace_back("ZV_FORCE_LOCAL_BACKEND=1");
    env.push_back("HOME=" + src.dir);
    env.push_back("PATH=" + pathx::Join({src.dir, ".local", "bin"}) + ":" + (path ? path : ""));
    env.push_back("ZVK_AGENT_VERSION=" + agentversion::Version().String());
    if (src.record && src.record->environment) {
      for (const auto& [k, v] : *src.record->environment) env.push_back(k + "=" + v);
    }
    if (overrides) {
      for (const auto& [k, v] : *overrides) env.push_back(k + "=" + v);
    }
    cmd.Env = DedupEnv(env);
    cmd.Dir = src.working_dir;
    return cmd;
  };
}

}  // namespace zvk::zorvane

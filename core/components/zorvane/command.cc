#include "core/components/zorvane/command.h"

#include <fmt/format.h>
#include <re2/re2.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string_view>
#include <unordered_map>

#include "core/components/files.h"
#include "lib/mvlog/logger.h"
#include "lib/pathx/pathx.h"
#include "version/version.h"

extern char** environ;

namespace zvk::zorvane {
namespace {

// The longest line of the stored environment file; a longer one is skipped.
constexpr std::size_t kMaxStoredEnvLine = 64 * 1024;

std::string_view EnvName(std::string_view entry) { return entry.substr(0, entry.find('=')); }

}  // namespace

// A line of the stored environment file becomes one entry, unchanged, when the whole line is a
// name of ASCII letters, digits and underscores, "=", then any value.
const RE2& storedEnvRe() {
  static const RE2 re(R"(\A[A-Za-z0-9_]+=(.*)\z)");
  return re;
}

Result<std::vector<std::string>> storedEnv(const std::string& path) {
  std::vector<std::string> out;
  // The hook may have left anything there: a FIFO must not block the job, a link must not lead
  // elsewhere, and only a regular file is read.
  auto file = components::UntrustedFile::Open(path);
  if (!file && file.error().Is(components::kErrNotRegularFile)) {
    mvlog::Default()->Warn("Refusing the environment file that the hook left", "file", path);
    return Fail(Errorf("refusing the hook's environment file (ZVK_AGENT_ENV): {}", file.error()));
  }
  if (!file) {
    mvlog::Default()->Error("Failed reading env vars file", "error", file.error());
    return out;
  }
  if (!*file) return out;
  // Read whole, once per command, never beyond the bound: the text and the entries made from it
  // are all that is held. A larger file (or one that cannot be read) refuses the commands.
  auto text = (*file)->ReadAll(kMaxStoredEnvSize);
  file->reset();
  if (!text) {
    return Fail(Errorf("refusing the hook's environment file (ZVK_AGENT_ENV): {}", text.error()));
  }
  std::string_view rest = *text;
  for (int n = 1; !rest.empty(); ++n) {
    const size_t end = rest.find('\n');
    std::string_view line = rest.substr(0, end);
    rest.remove_prefix(end == std::string_view::npos ? rest.size() : end + 1);
    const bool too_long = line.size() > kMaxStoredEnvLine;
    if (!too_long && line.ends_with('\r')) line.remove_suffix(1);
    // The environment cannot carry a NUL byte: the value would end there without a word.
    if (line.find('\0') != std::string_view::npos) {
      return Fail(Error(fmt::format(
          "the hook's environment file (ZVK_AGENT_ENV) {} holds a NUL byte on line {}", path, n)));
    }
    // An over-long line is dropped like any other invalid line; the lines after it still
    // count.
    if (!too_long && RE2::FullMatch(line, storedEnvRe())) {
      out.emplace_back(line);
    } else {
      mvlog::Default()->Error("Invalid environment variable", "file", path, "line", n);
    }
  }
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
    auto stored = storedEnv(pathx::Join({src.dir, "env"}));
    if (!stored) {
      // The command is refused when it starts: the step, and so the job, fails naming the file.
      cmd.Refused = stored.error();
    } else {
      for (std::string& e : *stored) env.push_back(std::move(e));
    }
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

#include "test/fakes/fake_cli.h"

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <thread>

namespace zvk::fakes {

std::string FakeCLIPath() { return ZVK_FAKE_CLI; }

std::string FakeCLIScript() {
  // The quotes keep a path with spaces whole, "$@" passes each argument unchanged, and exec keeps
  // the process id, so the logged pid is that of the process the caller started.
  return std::string("#!/bin/sh\nexec '") + ZVK_FAKE_CLI + "' \"$@\"\n";
}

bool WriteFakeCLIScript(const std::string& path) {
  {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << FakeCLIScript();
    if (!out) return false;
  }
  // The block above has closed the stream by now; a file still open for writing may be refused for
  // execution.
  std::error_code ec;
  std::filesystem::permissions(
      path,
      std::filesystem::perms::owner_all | std::filesystem::perms::group_read |
          std::filesystem::perms::group_exec | std::filesystem::perms::others_read |
          std::filesystem::perms::others_exec,
      ec);
  return !ec;
}

Result<FakeCLILog> ReadFakeCLILog(const std::string& path) {
  FakeCLILog log;
  std::ifstream in(path);
  if (!in) return log;
  std::string line;
  while (std::getline(in, line)) {
    const auto j = nlohmann::json::parse(line, nullptr, false);
    // One malformed line fails the whole read, and the events before it are dropped.
    if (j.is_discarded() || !j.is_object()) return Fail(Error("fake CLI log: bad line: " + line));
    const std::string event = j.value("event", "");
    if (event == "call") {
      FakeCLICall c;
      c.Pid = j.value("pid", 0);
      c.Args = j.value("args", std::vector<std::string>{});
      c.Dir = j.value("dir", "");
      c.Env = j.value("env", std::map<std::string, std::string>{});
      log.Calls.push_back(std::move(c));
    } else if (event == "child") {
      log.Children.push_back({j.value("pid", 0), j.value("child", 0)});
    } else if (event == "leftover") {
      log.Leftovers.push_back(j.value("pid", 0));
    } else if (event == "ready") {
      log.Ready.push_back(j.value("pid", 0));
    } else if (event == "signal") {
      log.Signals.push_back({j.value("pid", 0), j.value("signal", "")});
    } else if (event == "file") {
      // A missing mode becomes -1, the value for an absent file.
      log.Files.push_back(
          {j.value("pid", 0), j.value("path", ""), j.value("mode", -1), j.value("content", "")});
    }
  }
  return log;
}

bool AwaitFakeCLIReady(const std::string& log_path, int pid) {
  using namespace std::chrono_literals;
  for (const auto until = std::chrono::steady_clock::now() + 60s;
       std::chrono::steady_clock::now() < until; std::this_thread::sleep_for(5ms)) {
    // A line being appended may not parse yet: then the next look sees it whole.
    const auto log = ReadFakeCLILog(log_path);
    // Calls can share one log, so another call's ready event does not count.
    if (log && std::find(log->Ready.begin(), log->Ready.end(), pid) != log->Ready.end()) {
      return true;
    }
  }
  return false;
}

}  // namespace zvk::fakes

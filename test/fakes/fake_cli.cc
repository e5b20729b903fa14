#include "test/fakes/fake_cli.h"

#include <fstream>
#include <nlohmann/json.hpp>

namespace zvk::fakes {

std::string FakeCLIPath() { return ZVK_FAKE_CLI; }

Result<FakeCLILog> ReadFakeCLILog(const std::string& path) {
  FakeCLILog log;
  std::ifstream in(path);
  if (!in) return log;
  std::string line;
  while (std::getline(in, line)) {
    const auto j = nlohmann::json::parse(line, nullptr, false);
    if (j.is_discarded() || !j.is_object()) return Fail(Error("fake CLI log: bad line: " + line));
    const std::string event = j.value("event", "");
    if (event == "call") {
      FakeCLICall c;
      c.Pid = j.value("pid", 0);
      c.Args = j.value("args", std::vector<std::string>{});
      c.Dir = j.value("dir", "");
      c.Env = j.value("env", std::map<std::string, std::string>{});
      log.Calls.push_back(std::move(c));
    } else if (event == "signal") {
      log.Signals.push_back({j.value("pid", 0), j.value("signal", "")});
    } else if (event == "file") {
      log.Files.push_back(
          {j.value("pid", 0), j.value("path", ""), j.value("mode", -1), j.value("content", "")});
    }
  }
  return log;
}

}  // namespace zvk::fakes

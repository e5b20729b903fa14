// Test helper: a run directory whose CLI is the stand-in program, scripted by a scenario file
// and logging every call, with the command maker the run's steps get.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <string_view>

#include "core/components/zorvane/command.h"
#include "core/components/zorvane/run.h"
#include "internal/step/step.h"
#include "lib/json/writer.h"
#include "lib/version/version.h"
#include "test/fakes/fake_cli.h"
#include "test/fakes/scoped_env.h"

namespace zvk::zorvane::testutil {

struct StandInCLI {
  fakes::TempDir tmp;
  run record;
  CommandSource src;

  StandInCLI() {
    namespace fs = std::filesystem;
    fs::create_directories(tmp.path() + "/run/bin");
    fs::create_directories(tmp.path() + "/run/config");
    EXPECT_TRUE(fakes::WriteFakeCLIScript(tmp.path() + "/run/bin/zorvane"));
    record.environment.emplace();
    (*record.environment)[std::string(fakes::kFakeCLILogEnv)] = tmp.path() + "/cli.log";
    (*record.environment)[std::string(fakes::kFakeCLIScenarioEnv)] = tmp.path() + "/scenario";
    src = CommandSource{.dir = tmp.path() + "/run",
                        .bin_dir = tmp.path() + "/run/bin",
                        .working_dir = tmp.path() + "/run/config",
                        .record = &record};
  }

  zorvaneCmd Cmd() { return createZorvaneCmd(src, std::nullopt); }
  std::string WorkingDir() const { return tmp.path() + "/run/config"; }
  std::string VarsFile() const { return tmp.path() + "/run/zorvane.zvvars"; }

  void Scenario(std::string_view json) { tmp.Write("scenario", std::string(json)); }
  std::vector<fakes::FakeCLICall> Calls() const {
    auto log = fakes::ReadFakeCLILog(tmp.path() + "/cli.log");
    EXPECT_TRUE(log) << log.error().Message();
    return log ? log->Calls : std::vector<fakes::FakeCLICall>{};
  }
};

// One scenario entry that prints `out` on standard output (and `err` on standard error) and
// exits with `code`; the stand-in ends every output line with a line break.
inline std::string Entry(std::string_view out, int code = 0, std::string_view err = "",
                         int sleep_ms = 0) {
  std::string e;
  json::Writer w(e);
  w.BeginObject().Key("output").BeginArray();
  if (!out.empty()) w.BeginObject().Key("stdout").String(out).EndObject();
  if (!err.empty()) w.BeginObject().Key("stderr").String(err).EndObject();
  w.EndArray().Key("sleep_ms").Int(sleep_ms).Key("exit_code").Int(code).EndObject();
  return e;
}

// Step data holding the CLI version `v` (none when empty).
inline step::ProcessData WithVersion(std::string_view v) {
  step::ProcessData d;
  if (!v.empty()) d.WithData("zorvane-version", *version::NewVersion(v));
  return d;
}

}  // namespace zvk::zorvane::testutil

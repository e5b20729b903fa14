// Helpers of the credential step tests: an operation decoded from a run record, a credential
// step run by name, and a run component over a temporary directory.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <string_view>

#include "core/components/zorvane/credentials.h"
#include "core/components/zorvane/zorvane.h"

namespace zvk::zorvane::credtest {

// An operation whose run record holds `fields` (JSON members, each followed by a comma) and `jit`
// as its credentials block, with an environment and `dir` as its run directory.
inline std::unique_ptr<operation> Op(const std::string& fields, const std::string& jit,
                                     const std::string& dir) {
  auto op = std::make_unique<operation>();
  auto doc = json::Document::Parse("{" + fields + R"("jit_authentication":)" + jit + "}");
  EXPECT_TRUE(doc);
  auto r = decodeRun(doc->root());
  EXPECT_TRUE(r) << r.error().Message();
  op->run = std::move(*r);
  op->run.environment.emplace();
  op->dir = dir;
  return op;
}

// Runs the credential step `name` of `op` over `data`.
inline Result<void> Run(operation& op, std::string_view name, step::ProcessData& data) {
  auto body = credentialStep(name, op);
  EXPECT_TRUE(body) << name;
  if (!body) return Fail("no step");
  return (*body)(data);
}

// A run component over `cfg` (which must outlive it), given data and cache directories beneath
// `dir` and an unreachable service.
inline std::shared_ptr<component> Component(config::Config& cfg, const std::string& dir) {
  cfg.DataDir = dir + "/data";
  cfg.CacheDir = dir + "/cache";
  cfg.Address = "http://127.0.0.1:1";
  auto made = New(cfg, {});
  EXPECT_TRUE(made);
  return made ? std::dynamic_pointer_cast<component>(*made) : nullptr;
}

}  // namespace zvk::zorvane::credtest

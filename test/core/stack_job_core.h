// The real zvk-agent-core started through the plugin host and initialised against the fake
// service, as the stack job end-to-end tests drive it: jobs are queued at the service and the core
// handles them one at a time.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "test/core/core_process.h"
#include "test/core/private_tree.h"
#include "test/fakes/fake_service.h"

namespace zvk::coretest {

class StackJobCore {
 public:
  // Starts the service (accepting the agent token "secret" unless `opts` says otherwise) and the
  // core, whose data and cache directories lie beneath `dir`.
  void Start(const std::filesystem::path& dir, fakes::FakeServiceOptions opts = {}) {
    if (opts.Token.empty()) opts.Token = "secret";
    const std::string token = opts.Token;
    auto s = fakes::FakeService::Start(std::move(opts));
    ASSERT_TRUE(s) << s.error().Message();
    svc = std::move(*s);
    ASSERT_NO_FATAL_FAILURE(proc.Start(/*scripted=*/false));
    config::Config cfg;
    cfg.Address = svc->URL();
    cfg.Token = token;
    data_dir = dir / "data";
    cache_dir = dir / "cache";
    cfg.DataDir = data_dir;
    cfg.CacheDir = cache_dir;
    cfg.LogLevel = "trace";
    auto init = proc.core->Initialize(cfg);
    ASSERT_TRUE(init) << init.error().Message();
  }

  ~StackJobCore() {
    // What the jobs left in the data and cache directories is open to no one else, although the
    // core runs under umask 022.
    if (proc.core) {
      EXPECT_EQ(OpenToOthers(data_dir), std::vector<std::string>{});
      EXPECT_EQ(OpenToOthers(cache_dir), std::vector<std::string>{});
    }
    if (proc.core) (void)proc.core->Shutdown();
    if (proc.host) proc.host->Kill();
  }

  // Queues `job` and has the core handle it; `during` runs on another task meanwhile. Gives the
  // statuses the job reported. With `any_fetch` the job goes to the next fetch whatever job types
  // it accepts, as the service may send a type under another of its names.
  std::vector<structs::JobStatus> Run(const structs::Job& job,
                                      const std::function<void()>& during = nullptr,
                                      bool any_fetch = false) {
    const size_t before = svc->Statuses().size();
    if (any_fetch) {
      auto body = structs::Encode(job);
      EXPECT_TRUE(body) << body.error().Message();
      svc->QueueRawJob(body.value_or("null"));
    } else {
      svc->QueueJob(job);
    }
    std::thread side;
    if (during) side = std::thread(during);
    handled = proc.core->HandleNextJob().has_value();
    if (side.joinable()) side.join();
    std::vector<structs::JobStatus> out;
    auto statuses = svc->Statuses();
    for (size_t i = before; i < statuses.size(); ++i) {
      if (statuses[i].Job) out.push_back(*statuses[i].Job);
    }
    return out;
  }

  std::unique_ptr<fakes::FakeService> svc;
  CoreProcess proc;
  bool handled = false;  // whether the core handled the last job of Run without an error
  std::filesystem::path data_dir, cache_dir;
};

}  // namespace zvk::coretest

// Runs the fake service on loopback for manual runs of the agent:
//
//   zvk-fake-service -port 8080 -token secret -retry-after 5 -jobs jobs.json
//
// jobs.json holds one job object or an array of them; they are handed out in order. Every
// request is printed on standard output. SIGINT or SIGTERM stops it.
#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <string_view>

#include "lib/base/error.h"
#include "test/fakes/fake_service.h"

namespace {

int Usage() {
  std::fputs(
      "Usage: zvk-fake-service [-host H] [-port N] [-token T] [-agent-id ID] "
      "[-retry-after S] [-broker-address URL] [-jobs FILE]\n",
      stderr);
  return 2;
}

// The jobs of a file holding one job object or an array of them.
zvk::Result<std::vector<zvk::structs::Job>> ReadJobs(const std::string& path) {
  std::ifstream in(path);
  if (!in) return zvk::Fail("cannot read " + path);
  std::stringstream ss;
  ss << in.rdbuf();
  nlohmann::json v = nlohmann::json::parse(ss.str(), nullptr, /*allow_exceptions=*/false);
  if (v.is_discarded()) return zvk::Fail(path + ": not JSON");
  if (!v.is_array()) v = nlohmann::json::array({v});
  std::vector<zvk::structs::Job> out;
  for (const auto& e : v) {
    auto job = zvk::structs::DecodeJob(e.dump());
    if (!job) return zvk::Fail(zvk::Errorf("{}: {}", path, job.error()));
    out.push_back(std::move(*job));
  }
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  zvk::fakes::FakeServiceOptions opts;
  opts.Port = 8080;
  std::string jobs_file;
  for (int i = 1; i < argc; ++i) {
    std::string_view a = argv[i];
    if (i + 1 >= argc) return Usage();
    std::string v = argv[++i];
    if (a == "-host") {
      opts.Host = v;
    } else if (a == "-port") {
      opts.Port = std::atoi(v.c_str());
    } else if (a == "-token") {
      opts.Token = v;
    } else if (a == "-agent-id") {
      opts.AgentID = v;
    } else if (a == "-retry-after") {
      opts.RetryAfter = v;
    } else if (a == "-broker-address") {
      opts.BrokerAddress = v;
    } else if (a == "-jobs") {
      jobs_file = v;
    } else {
      return Usage();
    }
  }
  opts.OnRequest = [](const zvk::fakes::RecordedRequest& r) {
    std::string line = r.Method + " " + r.Path;
    if (!r.Body.empty()) line += " " + r.Body;
    if (line.empty() || line.back() != '\n') line += '\n';
    std::fputs(line.c_str(), stdout);
    std::fflush(stdout);
  };

  // Block the stop signals before any thread starts, then wait for one.
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);

  auto svc = zvk::fakes::FakeService::Start(opts);
  if (!svc) {
    std::fprintf(stderr, "Error starting fake service: %s\n", svc.error().Message().c_str());
    return 1;
  }
  if (!jobs_file.empty()) {
    auto jobs = ReadJobs(jobs_file);
    if (!jobs) {
      std::fprintf(stderr, "Error reading jobs: %s\n", jobs.error().Message().c_str());
      return 1;
    }
    for (const auto& j : *jobs) (*svc)->QueueJob(j);
  }
  std::printf("Fake service listening on %s\n", (*svc)->URL().c_str());
  std::fflush(stdout);
  int sig = 0;
  sigwait(&set, &sig);
  (*svc)->Stop();
  return 0;
}

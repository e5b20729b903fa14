// Writers that watch what the CLI prints while one command runs and pick out a few fixed
// records: the change summary (plan, apply), init download timings, query list completions,
// the test summary and test cleanup state. A write never fails and never holds the CLI up:
// what cannot be read is logged and skipped. Results are read once, after the command.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/components/zorvane/metadata/line_buffer.h"
#include "internal/jsondiagnostics/diagnostic.h"
#include "lib/base/error.h"
#include "lib/json/writer.h"
#include "lib/mvlog/logger.h"
#include "lib/retryhttp/io.h"

namespace zvk::metadata {

using TimePoint = std::chrono::sys_time<std::chrono::nanoseconds>;

struct Resources {
  int64_t Additions = 0, Changes = 0, Destructions = 0, Imports = 0;
  bool operator==(const Resources&) const = default;
};
struct Summary {
  metadata::Resources Resources{};
  int64_t ActionInvocations = 0;
  bool operator==(const Summary&) const = default;
};

struct provider {
  std::string Name, Version;
  auto operator<=>(const provider&) const = default;
};
struct providerInstallMeta {
  std::string Name, Version;
  std::chrono::nanoseconds Duration{0};
  std::optional<TimePoint> start, end;
  // The provider name as a metric-safe text.
  std::string MetricName() const;
};
struct InitSummary {
  std::chrono::nanoseconds ModuleSpanDuration{0}, ProviderSpanDuration{0},
      ProviderDownloadDuration{0};
  std::map<provider, providerInstallMeta> ProvidersDownloaded;
};

struct ListComplete {
  std::string Address, ResourceType;
  int64_t Total = 0;
  bool operator==(const ListComplete&) const = default;
};
struct Query {
  int64_t ResourcesDiscovered = 0;
  std::vector<ListComplete> ListCompletions;
  std::vector<jsondiagnostics::Diagnostic> Diags;
  // One JSON log line per diagnostic, in CLI form; the first encoding failure ends the work.
  [[nodiscard]] Result<std::vector<std::string>> DiagsJSON() const;
};

struct Tests {
  std::string TestStatus;
  int64_t TestsPassed = 0, TestsFailed = 0, TestsErrored = 0, TestsSkipped = 0;
  bool operator==(const Tests&) const = default;
};

struct TestCleanupResource {
  std::string Instance, DeposedKey;
  bool operator==(const TestCleanupResource&) const = default;
};
struct TestCleanupRunBlockSummary {
  std::map<std::string, TestCleanupResource> FailedTeardownResources, SkippedCleanupResources;
  bool operator==(const TestCleanupRunBlockSummary&) const = default;
};
struct TestCleanupFileSummary {
  std::map<std::string, TestCleanupRunBlockSummary> RunBlocks;
  std::optional<TestCleanupRunBlockSummary> Unattributed;
  bool operator==(const TestCleanupFileSummary&) const = default;
};
struct TestCleanupSummary {
  std::map<std::string, TestCleanupFileSummary> FilesWithCleanupState;
  bool operator==(const TestCleanupSummary&) const = default;
};
// The summary in the JSON form the service reads; empty members are left out.
void WriteJSON(json::Writer& w, const TestCleanupSummary& s);

// "/" and "-" become "_", lower case, then every character outside [a-z0-9._:] becomes "_".
std::string convertForMetric(std::string_view s);

// Every matcher takes the whole chunk and never fails.
class Matcher : public retryhttp::Writer {
 public:
  explicit Matcher(mvlog::LoggerPtr log) : log_(std::move(log)), lines_(log_) {}
  Result<size_t> Write(std::string_view bytes) final {
    Take(bytes);
    return bytes.size();
  }

 protected:
  virtual void Take(std::string_view chunk) = 0;
  mvlog::LoggerPtr log_;
  LineBuffer lines_;
};

class SummaryLineMatcher final : public Matcher {
 public:
  explicit SummaryLineMatcher(mvlog::LoggerPtr log) : Matcher(std::move(log)) {}
  // Reads a held-back last line first.
  std::optional<Summary> Result();

 private:
  void Take(std::string_view chunk) override;
  bool Line(std::string_view line);
  metadata::Summary summary_{};
  bool foundMatch_ = false;
};

class InitDownloadMatcher final : public Matcher {
 public:
  explicit InitDownloadMatcher(mvlog::LoggerPtr log) : Matcher(std::move(log)) {}
  InitSummary Result();

 private:
  void Take(std::string_view chunk) override;
  void Line(std::string_view line);
  std::optional<TimePoint> moduleSpanStart_, moduleSpanEnd_, providerSpanStart_, providerSpanEnd_;
  InitSummary summary_;
};

class ListCompleteMatcher final : public Matcher {
 public:
  explicit ListCompleteMatcher(mvlog::LoggerPtr log, Query summary = {})
      : Matcher(std::move(log)), summary_(std::move(summary)) {}
  std::optional<Query> Result() const { return summary_; }

 private:
  void Take(std::string_view chunk) override;
  void Line(std::string_view line);
  Query summary_;
};

class TestsMatcher final : public Matcher {
 public:
  explicit TestsMatcher(mvlog::LoggerPtr log) : Matcher(std::move(log)) {}
  std::optional<metadata::Tests> Result() const {
    return foundMatch_ ? std::optional(tests_) : std::nullopt;
  }

 private:
  void Take(std::string_view chunk) override;
  bool Line(std::string_view line);
  metadata::Tests tests_;
  bool foundMatch_ = false;
};

class TestCleanupMatcher final : public Matcher {
 public:
  explicit TestCleanupMatcher(mvlog::LoggerPtr log, TestCleanupSummary summary = {})
      : Matcher(std::move(log)), summary_(std::move(summary)) {}
  const TestCleanupSummary& Result() const { return summary_; }

 private:
  void Take(std::string_view chunk) override;
  void Line(std::string_view line);
  void Add(const std::string& file, const std::string& block, const std::string& instance,
           const std::string& deposed, bool skipped);
  TestCleanupSummary summary_;
};

}  // namespace zvk::metadata

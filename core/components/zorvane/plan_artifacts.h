// The artifacts of a plan run made from its saved plan file: the plan JSON (encrypted under the
// organisation's key when the run holds an enabled key manager), the provider schemas, the
// sanitized and the redacted plan, and the plain-text plan, each uploaded to its pre-signed URL.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "core/components/zorvane/blob_uploader.h"
#include "core/components/zorvane/command.h"
#include "internal/feature/feature.h"
#include "internal/step/step.h"
#include "internal/telemetry/telemetry.h"
#include "lib/base/chan.h"
#include "lib/base/error.h"
#include "lib/retryhttp/io.h"

namespace zvk::hyok {
class Manager;
}  // namespace zvk::hyok
namespace zvk::redactor {
class JsonPlanRenderer;
}  // namespace zvk::redactor
namespace zvk::sanitizer {
class Sanitizer;
}  // namespace zvk::sanitizer

namespace zvk::zorvane {

// The CLI release from which commands take a variables file argument.
inline constexpr std::string_view minZorvaneDynamicModuleSources = "1.15.0-beta2";

// Uploads the plan's JSON artifacts. It still runs after a failed plan, as long as the plan
// command ran; a missing plan file then ends it quietly.
class jsonArtifactsStep final : public step::StepWithOptions {
 public:
  jsonArtifactsStep();
  jsonArtifactsStep(jsonArtifactsStep&&) noexcept;
  ~jsonArtifactsStep() override;

  zorvane::blobUploader blobUploader;
  std::string planFile;
  std::string planURL;
  std::string redactedPlanURL;
  std::string sanitizedPlanURL;
  zorvaneCmd planCmd;
  std::string planID;
  std::string schemasURL;
  zorvaneCmd schemasCmd;
  std::unique_ptr<redactor::JsonPlanRenderer> renderer;
  std::shared_ptr<const sanitizer::Sanitizer> sanitizer;
  std::optional<Chan<int>> signalCh;
  std::shared_ptr<retryhttp::Writer> output;
  telemetry::Telemetry telemetry;
  feature::Flags features;
  std::string zvvarsFile;
  // How long each CLI command may run before its process group is killed.
  std::chrono::nanoseconds hardTimeout = std::chrono::minutes(10);
  // Where the encrypted upload stages its blob; empty: the system's temporary directory.
  std::string tempDir;

  step::Options Options(step::ProcessData& data) override;
  Result<void> Execute(step::ProcessData& data) override;

  [[nodiscard]] Result<std::shared_ptr<const std::string>> generatePlanJSON(
      step::ProcessData& data);
  [[nodiscard]] Result<std::shared_ptr<const std::string>> generateSchemasJSON(
      step::ProcessData& data);
  [[nodiscard]] Result<std::string> generateRedactedPlanJSON(const std::string& plan,
                                                             const std::string& schemas);
  [[nodiscard]] Result<void> uploadEncrypted(const std::shared_ptr<const std::string>& plan,
                                             const hyok::Manager& manager);
  void writeError(std::string_view name, int exitCode, std::string_view stderrText);

 private:
  struct artifactCommand {
    zorvaneCmd* make;
    std::vector<std::string> args;  // before the variables file argument
    bool planFileLast;
    const char* timer;
    const char* timeoutMessage;
    const char* name;
    const char* bytesMetric;
  };
  [[nodiscard]] Result<std::shared_ptr<const std::string>> generate(step::ProcessData& data,
                                                                    const artifactCommand& a);
};

// Uploads the plan as the CLI's human-readable text, without colour codes.
class zvShowPlainTextStep final : public step::Step {
 public:
  std::string planFile;
  std::string showURL;
  zorvaneCmd showCmd;
  std::shared_ptr<retryhttp::Client> http;
  std::optional<Chan<int>> signalCh;
  std::shared_ptr<retryhttp::Writer> output;
  telemetry::Telemetry telemetry;
  std::string zvvarsFile;
  std::chrono::nanoseconds hardTimeout = std::chrono::minutes(5);

  Result<void> Execute(step::ProcessData& data) override;
  [[nodiscard]] Result<std::string> generatePlanPlainText(step::ProcessData& data);
  void writeError(int exitCode, std::string_view stdoutText);
};

}  // namespace zvk::zorvane

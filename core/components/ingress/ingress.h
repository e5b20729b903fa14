// The ingress component: takes "ingress" jobs, which fetch a repository (by git or as an HTTP
// archive), pack its tree as a slug archive and upload it to a pre-signed URL, and reports each
// job's final status. One job runs at a time; cancel and force-cancel signals reach its
// operation.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/components/component.h"
#include "core/components/ingress/cloner/cloner.h"
#include "internal/config/config.h"
#include "lib/base/error.h"
#include "lib/record/record.h"

namespace zvk::ingress {

class operation;

// One file whose contents the job reports.
struct fileExtractionJob {
  std::string File;
  std::string CallbackOperation;
  int64_t MaxFileSize = 0;
  static constexpr auto Fields() {
    using R = fileExtractionJob;
    return std::make_tuple(
        record::Field("File", &R::File, R"(json:"file")"),
        record::Field("CallbackOperation", &R::CallbackOperation, R"(json:"callback_operation")"),
        record::Field("MaxFileSize", &R::MaxFileSize, R"(json:"max_file_size")"));
  }
};

// The job record: the "data" of an "ingress" job.
struct ingressJob {
  std::string IngressableEntityId;
  std::string Type;  // clone type: "git", "gitbinary" or "http"
  std::string OrganizationId;
  std::string OrganizationName;
  cloner::Settings Source;  // the cloner's settings
  std::string ConfigurationSource;
  std::string WorkingDirectory;
  bool ShouldExtractVariables = false;
  std::vector<fileExtractionJob> Extractions;
  int64_t MaxSlugSize = 0;  // bytes of file contents the packed tree may hold
  std::string UploadURL;
  std::string SourceDirectory;  // sub-directory of the repository to pack; empty: all of it

  static constexpr auto Fields() {
    using R = ingressJob;
    return std::make_tuple(
        record::Field("IngressableEntityId", &R::IngressableEntityId,
                      R"(json:"ingressable_entity_id")"),
        record::Field("Type", &R::Type, R"(json:"type")"),
        record::Field("OrganizationId", &R::OrganizationId, R"(json:"organization_id")"),
        record::Field("OrganizationName", &R::OrganizationName, R"(json:"organization_name")"),
        record::Field("Source", &R::Source, R"(json:"source")"),
        record::Field("ConfigurationSource", &R::ConfigurationSource,
                      R"(json:"configuration_source")"),
        record::Field("WorkingDirectory", &R::WorkingDirectory, R"(json:"working_directory")"),
        record::Field("ShouldExtractVariables", &R::ShouldExtractVariables,
                      R"(json:"should_extract_variables")"),
        record::Field("Extractions", &R::Extractions, R"(json:"extract")"),
        record::Field("MaxSlugSize", &R::MaxSlugSize, R"(json:"max_slug_size")"),
        record::Field("UploadURL", &R::UploadURL, R"(json:"upload_url")"),
        record::Field("SourceDirectory", &R::SourceDirectory, R"(json:"source_directory")"));
  }
};

// The data of a signal for the running job.
struct signal {
  std::string Signal;  // "cancel" or "force-cancel"
  std::string IngressableEntityId;
  static constexpr auto Fields() {
    return std::make_tuple(record::Field("Signal", &signal::Signal, R"(json:"signal")"),
                           record::Field("IngressableEntityId", &signal::IngressableEntityId,
                                         R"(json:"ingressable_entity_id")"));
  }
};

class component final : public components::Component {
 public:
  component(const config::Config& config, telemetry::Telemetry telemetry);

  std::string Name() const override { return "ingress"; }
  [[nodiscard]] Result<void> Execute(const structs::Job& job,
                                     const components::JobStatusChan& statuses,
                                     components::Telemetry t) override;
  [[nodiscard]] Result<void> Signal(const structs::JobSignal& signal) override;
  [[nodiscard]] Result<void> ForceCancel() override;
  [[nodiscard]] Result<void> Cleanup() override;

  const std::filesystem::path& tempDir() const { return tempDir_; }

 private:
  void setCurrentJob(const structs::Job* job);
  std::shared_ptr<const structs::Job> job();
  void setCurrentOperation(std::shared_ptr<operation> op);
  std::shared_ptr<operation> currentOperation();

  telemetry::Telemetry telemetry_;
  std::filesystem::path dataDir_;
  std::filesystem::path tempDir_;
  std::mutex currentJobLock_;
  std::shared_ptr<const structs::Job> currentJob_;
  std::mutex opLock_;
  std::shared_ptr<operation> currentOperation_;
};

// Makes DataDir/component/ingress (0700) with a fresh, empty temp directory in it.
[[nodiscard]] Result<std::shared_ptr<components::Component>> New(const config::Config& config,
                                                                 components::Telemetry telemetry);

}  // namespace zvk::ingress

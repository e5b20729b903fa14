/*
 * Carries out one ingress job: execute creates the job's directories, runs the steps and removes
 * the directories again whatever the outcome. The steps clone the repository, report variables and
 * files from it, pack it and upload the archive; they share the clone and output directories, and
 * pack hands the archive's path to upload as "slug_path" in the process data. cancel and
 * forceCancel may arrive on another thread while this goes on: they set a flag and cancel the
 * context under which cloning and uploading run.
 */
#include "core/components/ingress/operation.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>

#include "core/components/files.h"
#include "internal/directory_restricted_fs/directory_restricted_fs.h"
#include "internal/errors/errors.h"
#include "internal/http/http.h"
#include "lib/base/gofmt.h"
#include "lib/pathx/pathx.h"
#include "lib/retryhttp/client.h"
#include "lib/slug/slug.h"
#include "lib/vsk/zvconfig/zvconfig.h"
#include "version/version.h"

namespace zvk::ingress {
namespace fs = std::filesystem;

namespace {

// The error number is passed in by the caller, so nothing done while formatting can overwrite
// errno before it is read.
Error ErrnoError(std::string_view op, const std::string& path, int err) {
  return Error(fmt::format("{} {}: {}", op, path, components::ErrnoText(err)));
}

// The path with every symbolic link resolved.
Result<std::string> Resolve(const std::string& path) {
  // realpath needs a buffer of at least PATH_MAX bytes. It fails unless every component of the
  // path exists, so a missing directory gives an error here and not a path.
  char buf[PATH_MAX];
  if (::realpath(path.c_str(), buf) == nullptr) return Fail(ErrnoError("lstat", path, errno));
  return std::string(buf);
}

// True when `path` is `root` or lies beneath it, by whole path components.
bool Within(const std::string& root, const std::string& path) {
  if (path == root) return true;
  // The slash keeps siblings out: with root "/t/clone", "/t/clone/a" matches but "/t/clone2" does
  // not. A root of "/" already ends in one. The comparison is purely textual, so both paths must
  // have been resolved first.
  const std::string prefix = root.ends_with('/') ? root : root + "/";
  return path.starts_with(prefix);
}

}  // namespace

operation::operation(ingressJob job, telemetry::Telemetry telemetry,
                     const components::JobStatusChan& statuses, fs::path cloneDir,
                     fs::path outputDir, feature::Flags features)
    : ingressJob_(std::move(job)),
      telemetry_(std::move(telemetry)),
      jobStatusCh_(statuses),
      cloneDir_(std::move(cloneDir)),
      outputDir_(std::move(outputDir)),
      features_(std::move(features)) {
  // Made here rather than in init, so that a signal arriving before execute starts finds them.
  std::tie(ctx_, ctxCancelFunc_) = WithCancel(Background());
  // Serves as a one-time "finished" event: execute cancels it at its very end, and whoever watches
  // doneCh_ sees that.
  std::tie(doneCh_, closeDone_) = WithCancel(Background());
}

// Signals set flags on a different thread from the one running the job, so every access to flags_
// takes flagLock_.
void operation::setFlag(const std::string& name) {
  std::lock_guard lock(flagLock_);
  flags_.insert(name);
}

bool operation::checkFlag(const std::string& name) {
  std::lock_guard lock(flagLock_);
  return flags_.contains(name);
}

void operation::cancel() {
  // The flag is set before the context is canceled, so code that sees the operation fail because
  // of the cancel already finds the reason.
  setFlag("canceled");
  telemetry_.LogError("Cancel signal received. Canceling the operation.");
  ctxCancelFunc_();
}

void operation::forceCancel() {
  // A flag of its own lets the two kinds of cancel be told apart; the context is canceled in the
  // same way for both.
  setFlag("force-canceled");
  telemetry_.LogError("Force cancel signal received. Canceling the operation");
  ctxCancelFunc_();
}

Result<void> operation::execute() {
  const auto timer = telemetry_.StartTimer("execute");
  // The result is kept instead of returned early, so that teardown and closeDone_ run on each
  // path, including an init that failed after creating some of the directories.
  Result<void> result;
  if (auto ok = init(); !ok) {
    result = Fail(Errorf("failed initializing ingress operation: {}", ok.error()));
  } else {
    auto [data, err] = step::Execute(steps());
    if (err) result = Fail(Errorf("operation failed: {}", *err));
  }
  // Comes before closeDone_, so that the directories have been dealt with by the time a waiter is
  // told the operation is done.
  teardown();
  closeDone_();
  timer.Record();
  return result;
}

Result<void> operation::init() {
  // The job's own directory (the parent of both) is private too.
  if (auto ok = components::MkdirAll(cloneDir_.parent_path()); !ok) {
    return Fail(Errorf("failed creating temporary clone directory: {}", ok.error()));
  }
  if (auto ok = components::MkdirAll(cloneDir_); !ok) {
    return Fail(Errorf("failed creating temporary clone directory: {}", ok.error()));
  }
  if (auto ok = components::MkdirAll(outputDir_); !ok) {
    return Fail(Errorf("failed creating output directory: {}", ok.error()));
  }
  return {};
}

void operation::startCloneRemoval() {
  // Runs beside the upload, which needs only the archive in outputDir_. The thread holds its own
  // copy of the path, and its result is dropped because teardown removes the directory again.
  cloneRemoval_ = std::jthread([dir = cloneDir_] { (void)components::RemoveAll(dir); });
}

void operation::teardown() {
  // Canceled after success as well, which releases whatever is still tied to the context.
  ctxCancelFunc_();
  // What the early removal could not remove is removed (and reported) here.
  if (cloneRemoval_.joinable()) cloneRemoval_.join();
  // Failures to remove are only logged and do not change the job's result.
  if (auto ok = components::RemoveAll(cloneDir_); !ok) {
    telemetry_.LogError("Failed to remove temp clone dir", "error", ok.error());
  }
  if (auto ok = components::RemoveAll(outputDir_); !ok) {
    telemetry_.LogError("Failed to remove temp output dir", "error", ok.error());
  }
}

step::Steps operation::steps() {
  ingressJob& job = ingressJob_;
  // Feature flags reach the cloner as extra settings under their own names. These changes to
  // Source and Type must come before the clone step is filled in from them below.
  if (features_.Enabled("fix-agent-clone-refspec")) {
    job.Source["fix-agent-clone-refspec"] = record::RawJSON{"true"};
  }
  if (features_.Enabled("ingress-use-partial-clone")) {
    job.Source["ingress-use-partial-clone"] = record::RawJSON{"true"};
  }
  // Only "git" is switched over; an "http" job keeps its type.
  if (features_.Enabled("ingress-use-git-binary") && job.Type == "git") job.Type = "gitbinary";

  std::string packDir = cloneDir_.string();
  // Joining alone does not confine the path: ".." stays in it, and an absolute SourceDirectory
  // replaces cloneDir_ entirely. packSlugStep checks where the result leads.
  if (!job.SourceDirectory.empty()) packDir = (cloneDir_ / job.SourceDirectory).string();

  auto clone = std::make_shared<cloneStep>();
  clone->telemetry = telemetry_;
  clone->cloneSource = job.Source;
  clone->clonerType = job.Type;
  clone->cloneOutputDir = cloneDir_.string();
  clone->ctx = ctx_;
  auto pack = std::make_shared<packSlugStep>();
  pack->telemetry = telemetry_;
  pack->inputDir = packDir;
  pack->cloneDir = cloneDir_.string();
  pack->outputDir = outputDir_.string();
  pack->maxSlugSize = job.MaxSlugSize;
  // Captures the operation itself, which therefore has to outlive the step; the steps run inside
  // execute.
  pack->packed = [this] { startCloneRemoval(); };
  auto upload = std::make_shared<uploadSlugStep>();
  upload->telemetry = telemetry_;
  upload->uploadUrl = job.UploadURL;
  upload->ctx = ctx_;
  auto variables = std::make_shared<extractVariablesStep>();
  variables->telemetry = telemetry_;
  variables->jobStatusCh = &jobStatusCh_;
  variables->ingressableEntityId = job.IngressableEntityId;
  variables->shouldExtractVariables = job.ShouldExtractVariables;
  variables->inputDir = cloneDir_.string();
  variables->workingDirectory = job.WorkingDirectory;
  variables->agentDir = agentDir.string();
  auto files = std::make_shared<extractFilesStep>();
  files->telemetry = telemetry_;
  files->jobStatusCh = &jobStatusCh_;
  files->extractions = job.Extractions;
  files->ingressableEntityId = job.IngressableEntityId;
  files->inputDir = cloneDir_.string();
  files->features = features_;
  // The order matters: variables and files read the clone, so they precede pack, whose callback
  // starts deleting it, and upload needs the "slug_path" that pack stores.
  return {clone, variables, files, pack, upload};
}

Result<void> cloneStep::Execute(step::ProcessData&) {
  auto c = cloner::GetCloner(telemetry, clonerType, cloneSource);
  if (!c) return Fail(c.error());
  // The clone ends at whichever comes first, a cancel of the operation or the 30 minute limit.
  auto [clone_ctx, cancel] = WithTimeout(ctx, std::chrono::minutes(30));
  auto ok = (*c)->Clone(clone_ctx, cloneOutputDir);
  // Releases the timeout as soon as the clone returns instead of leaving it pending for the rest
  // of the half hour.
  cancel();
  return ok;
}

Result<void> extractVariablesStep::Execute(step::ProcessData&) {
  // The traced result below is discarded and the step returns success, so a broken module never
  // stops the repository from being packed and uploaded.
  if (!shouldExtractVariables) return {};
  (void)telemetry.Trace("Extracting variables", [&]() -> Result<void> {
    const std::string combined = pathx::Join({inputDir, workingDirectory});
    telemetry.LogInfo("Extracting variables", "workingDirectory", workingDirectory, "combined",
                      combined);

    // Every read of the module goes through the view, which refuses whatever resolves outside
    // the clone directory (a ".." working directory or a link out of the repository).
    auto view = directory_restricted_fs::NewDirectoryRestrictedFS(inputDir);
    // Without the view nothing is read, and no status is sent either; the log alone records it.
    if (!view) {
      telemetry.LogInfo("Error building restricted fs", "error", view.error());
      return {};
    }
    auto [module, diags] = zvconfig::LoadModuleFromFilesystem(**view, combined);
    if (diags.HasErrors()) {
      // A working directory that leaves the job's directory names a path of the data directory,
      // which the text names by its last element.
      const std::string text = components::RelativePaths(diags.Error(), inputDir, agentDir);
      telemetry.LogInfo("Error extracting variables", "error", text);
      report(*jobStatusCh, "ingress", ingressableEntityId, "extracting-variables",
             statusPayload{"variables", nlohmann::json{{"variables", nullptr}}}, Error(text));
      return {};
    }

    // Starts as null and becomes an array at the first push_back, so a module without variables is
    // reported as null and not as an empty list.
    nlohmann::json variables = nullptr;
    for (const auto& [name, v] : module.Variables) {
      nlohmann::json detected{{"name", v.Name}};
      if (!v.Type.empty()) detected["type"] = v.Type;
      if (!v.Description.empty()) detected["description"] = v.Description;
      detected["default"] = v.Default ? *v.Default : nlohmann::json(nullptr);
      detected["required"] = v.Required;
      if (v.Sensitive) detected["sensitive"] = true;
      variables.push_back(std::move(detected));
    }
    telemetry.LogInfo("Variable Extraction Successful");
    report(*jobStatusCh, "ingress", ingressableEntityId, "extracting-variables",
           statusPayload{"variables", nlohmann::json{{"variables", std::move(variables)}}},
           std::nullopt);
    return {};
  });
  return {};
}

Result<void> packSlugStep::Execute(step::ProcessData& data) {
  return telemetry.Trace("Packing archive", [&]() -> Result<void> {
    const std::string archive = (fs::path(outputDir) / "slug.tar.gz").string();
    telemetry.LogInfo("packing archive contents", "file", archive);

    // The directory is resolved once and that very path is packed, so that the check and the
    // packer see the same directory even when the tree holds symbolic links.
    std::string src = inputDir;
    if (auto resolved = Resolve(inputDir); resolved) {
      // The clone directory is resolved too: if a link lay above it, a resolved source would never
      // match the unresolved root and every job would be refused.
      auto root = Resolve(cloneDir);
      if (!root) return Fail(root.error());
      if (!Within(*root, *resolved)) {
        return Fail(errors::NewUserError(Error(fmt::format(
            "source directory {} leads outside of the cloned repository", Quote(inputDir)))));
      }
      src = std::move(*resolved);
    }  // a directory that does not exist is reported by the packer

    // Readable by the owner only, emptied if it already exists, and not inherited by child
    // processes.
    const int fd = ::open(archive.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) {
      return Fail(Errorf("failed to create archive file: {}", ErrnoError("open", archive, errno)));
    }
    // Closes the descriptor on every return below, early failures included.
    struct CloseFile {
      int fd;
      telemetry::Telemetry& tel;
      ~CloseFile() {
        if (::close(fd) != 0) {
          tel.LogWarn(
              fmt::format("could not close archive file: {}", components::ErrnoText(errno)));
        }
      }
    } close_file{fd, telemetry};

    auto packer = slug::NewPacker();
    if (!packer) return Fail(Errorf("archive packer initialization failed: {}", packer.error()));
    slug::FdWriter out(fd);
    auto meta = packer->Pack(src, out);
    if (!meta) return Fail(Errorf("failed to package archive: {}", meta.error()));

    telemetry.LogInfo("archive successfully packed", "bytes", meta->Size);
    telemetry.RecordValue("archive_size", meta->Size);
    // The size is known only after packing, so an oversized archive is already on disk; it gets no
    // "slug_path" and goes away in teardown. Size counts file contents: 9 bytes against a limit of
    // 9 pass, and a limit of 0 refuses any content.
    if (meta->Size > maxSlugSize) {
      telemetry.IncrementCounter("archive_size_exceeded", 1);
      return Fail(
          fmt::format("archive exceeds allowed size: {} (max {})", meta->Size, maxSlugSize));
    }
    data.WithData("slug_path", archive);
    // Called last and only on success, because it lets the clone directory be deleted.
    if (packed) packed();
    return {};
  });
}

Result<void> uploadSlugStep::Execute(step::ProcessData& data) {
  const auto start = metrics::Clock::now();
  // The destructor records the time on every return, so failed uploads are measured as well.
  struct RecordTime {
    telemetry::Telemetry& tel;
    metrics::Clock::time_point start;
    ~RecordTime() { tel.MeasureSince("upload_archive", start); }
  } record_time{telemetry, start};

  auto it = data.Data.find("slug_path");
  if (it == data.Data.end()) return Fail("archive path not present");
  // The pointer form of any_cast gives null for a value of another type instead of throwing.
  const auto* path = std::any_cast<std::string>(&it->second);
  if (path == nullptr) return Fail("archive path present but not string");

  return telemetry.Trace("uploading archive", [&]() -> Result<void> {
    auto file = retryhttp::FileReader::Open(*path);
    if (!file) return Fail(Errorf("could not open archive file: {}", file.error()));
    struct stat st {};
    // The size is taken from the open descriptor, so it describes the very file that is sent.
    if (::fstat((*file)->fd(), &st) != 0) {
      return Fail(
          Errorf("could not obtain archive file info: {}", ErrnoError("stat", *path, errno)));
    }
    // Shared with the request, so the file can still be closed here after the client is done with
    // it.
    std::shared_ptr<retryhttp::FileReader> body = std::move(*file);
    // Each attempt sends the file again from its start.
    auto req = retryhttp::NewRequestWithContext(
        ctx, "PUT", uploadUrl, retryhttp::Body(std::shared_ptr<retryhttp::ReadSeeker>(body)));
    if (!req) return Fail(Errorf("failed creating request: {}", req.error()));
    req->http().Header.Set("User-Agent", "zvk-agent/" + agentversion::Version().String());
    req->http().Header.Set("Content-Type", "application/octet-stream");
    req->http().ContentLength = st.st_size;

    auto resp = http::NewClient(telemetry.logger())->Do(*req);
    if (!resp) return Fail(Errorf("failed uploading: {}", resp.error()));
    if ((*resp)->Body) {
      if (auto ok = (*resp)->Body->Close(); !ok) {
        return Fail(Errorf("could not close response body: {}", ok.error()));
      }
    }
    // Only 200 is a success; 201, for example, fails the job with "bad upload response: 201".
    if ((*resp)->StatusCode != 200) {
      return Fail(fmt::format("bad upload response: {}", (*resp)->StatusCode));
    }
    // The upload has already succeeded by now, so a failing close is only a warning.
    if (auto ok = body->Close(); !ok)
      telemetry.LogWarn("could not close archive file", "error", ok.error());
    return {};
  });
}

}  // namespace zvk::ingress

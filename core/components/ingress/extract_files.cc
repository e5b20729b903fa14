// The file extraction step: reads the files the job names from the clone directory and reports
// their contents, one status per file, or all of them in one status read by at most 20 tasks.
// Nothing outside the clone directory is ever read: the plain method walks the path one
// descriptor at a time from "/" without following links, the optimized methods resolve every
// name beneath a descriptor of the clone directory.
#include <fcntl.h>
#include <fmt/format.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <exception>
#include <mutex>
#include <semaphore>
#include <thread>

#include "core/components/ingress/operation.h"
#include "lib/pathx/pathx.h"
#include "lib/slug/internal/escapingfs/escapingfs.h"

namespace zvk::ingress {
namespace efs = escapingfs;

namespace {

constexpr int kBatchReaders = 20;

enum class outcome { found, missing, skipped };

// What one per-file method found; `content` is set only for a found file.
struct extracted {
  outcome result = outcome::skipped;
  std::optional<std::string> content;
};

std::string Base64(std::string_view data) {
  std::string out(4 * ((data.size() + 2) / 3) + 1, '\0');
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(data.data()),
                                static_cast<int>(data.size()));
  out.resize(static_cast<size_t>(n));
  return out;
}

// One `fileExtractionResult`: the contents in standard base64, null when the file is missing.
nlohmann::json resultJSON(const fileExtractionJob& job, const extracted& e) {
  return nlohmann::json{
      {"file_content", e.content ? nlohmann::json(Base64(*e.content)) : nlohmann::json(nullptr)},
      {"filename", job.File}};
}

// Reads until `limit` bytes or the end of the file, whichever comes first.
Result<std::string> readUpTo(int fd, const std::string& name, uint64_t limit) {
  std::string buf;
  constexpr uint64_t kChunk = 64 * 1024;
  while (buf.size() < limit) {
    const size_t want = static_cast<size_t>(std::min<uint64_t>(limit - buf.size(), kChunk));
    const size_t at = buf.size();
    buf.resize(at + want);
    const ssize_t n = ::read(fd, buf.data() + at, want);
    if (n < 0) {
      const int err = errno;
      buf.resize(at);
      if (err == EINTR) continue;
      return Fail(efs::MakePathError("read", name, err));
    }
    buf.resize(at + static_cast<size_t>(n));
    if (n == 0) break;
  }
  return buf;
}

// The per-file scope: a child of the step's scope naming the file and the method.
telemetry::Telemetry fileScope(const telemetry::Telemetry& parent, const fileExtractionJob& job,
                               std::string_view method) {
  telemetry::Telemetry t = parent.NewChild("");
  t.SetAttribute("file", job.File);
  t.SetAttribute("extraction_method", std::string(method));
  return t;
}

// The requested path relative to the clone directory: one leading "/" removed.
std::string relativePath(const fileExtractionJob& job) {
  std::string_view p = job.File;
  if (p.starts_with('/')) p.remove_prefix(1);
  return std::string(p);
}

// Walks `path` (absolute) from "/" one component at a time without following any link, keeping
// a descriptor of each step. `link` is set when a component is a symbolic link; otherwise `last`
// is an O_PATH descriptor of the object and `parent` one of its directory, so that the object
// that was checked is the one that is opened. A component that cannot be examined fails with
// "error with component '<prefix>': lstat <prefix>: ...".
struct pathWalk {
  bool link = false;
  efs::Fd parent;
  efs::Fd last;
  std::string lastName;
};

Result<pathWalk> walkWithoutLinks(const std::string& path) {
  pathWalk w;
  efs::Fd parent;
  efs::Fd cur(::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!cur.valid()) {
    return Fail(Errorf("error with component '/': {}", efs::MakePathError("lstat", "/", errno)));
  }
  std::string prefix;
  for (const std::string& comp : efs::SplitParts(path)) {
    prefix += "/" + comp;
    efs::Fd next(::openat(cur.get(), comp.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
    struct stat st {};
    if (!next.valid() || ::fstat(next.get(), &st) != 0) {
      return Fail(Errorf("error with component '{}': {}", prefix,
                         efs::MakePathError("lstat", prefix, errno)));
    }
    if (S_ISLNK(st.st_mode)) {
      w.link = true;
      return w;
    }
    parent = std::move(cur);
    cur = std::move(next);
    w.lastName = comp;
  }
  w.parent = std::move(parent);
  w.last = std::move(cur);
  return w;
}

// Opens the object the walk examined for reading: by name within its pinned parent, without
// following a link, and only when it is still the same inode.
Result<efs::Fd> openWalked(const pathWalk& w, const std::string& full) {
  struct stat checked {};
  if (::fstat(w.last.get(), &checked) != 0) return Fail(efs::MakePathError("open", full, errno));
  efs::Fd fd(w.lastName.empty()  // the path is "/" itself
                 ? ::openat(w.last.get(), ".", O_RDONLY | O_CLOEXEC)
                 : ::openat(w.parent.get(), w.lastName.c_str(),
                            O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!fd.valid()) return Fail(efs::MakePathError("open", full, errno));
  struct stat now {};
  if (::fstat(fd.get(), &now) == 0 &&
      (now.st_dev != checked.st_dev || now.st_ino != checked.st_ino)) {
    return Fail(efs::MakePathError("open", full, ESTALE));
  }
  return fd;
}

}  // namespace

// The plain method: the path must stay inside the clone directory lexically, and no component
// of the full path (those above the clone directory included) may be a symbolic link.
Result<extractFilesStep::fileOutcome> extractFilesStep::extractFile(
    const fileExtractionJob& job) const {
  const telemetry::Telemetry t = fileScope(telemetry, job, "original");
  const std::string root = pathx::Clean(inputDir);
  const std::string full = pathx::Join({root, relativePath(job)});
  if (auto inside = efs::TargetWithinRoot(root, full); !inside || !*inside) {
    t.LogWarn("Path traversal detected in file extraction path, skipping file");
    return Fail("path traversal detected");
  }

  auto walk = walkWithoutLinks(full);
  if (!walk) {
    if (efs::IsNotExist(walk.error())) {
      t.LogDebug("File to extract not found in job path", "target", full, "error", walk.error());
      report(*jobStatusCh, "ingress", ingressableEntityId, "extracting-file",
             statusPayload{job.CallbackOperation, resultJSON(job, {outcome::missing, {}})},
             std::nullopt);
      return fileOutcome{.missing = true, .bytes = 0};
    }
    t.LogWarn("Error checking if path contains a symlink", "error", walk.error());
    return Fail(walk.error());
  }
  if (walk->link) {
    t.LogWarn("File to extract is, or is under a symbolic link, skipping");
    return Fail("file is, or is under a symbolic link");
  }

  auto file = openWalked(*walk, full);
  if (!file) {
    t.LogWarn("Error reading file to extract", "error", file.error());
    return Fail("error reading file");
  }
  struct stat st {};
  if (::fstat(file->get(), &st) != 0) {
    t.LogWarn("Error getting fileinfo of extracted file", "error",
              efs::MakePathError("stat", full, errno));
    return Fail("error getting file information");
  }
  if (st.st_size > job.MaxFileSize) {
    t.LogWarn("File to extract is too large", "size", static_cast<int64_t>(st.st_size));
    return Fail("file exceeds size limit");
  }
  auto content = readUpTo(file->get(), full, static_cast<uint64_t>(st.st_size));
  if (!content) {
    t.LogWarn("Error reading file for extraction", "error", content.error());
    return Fail("error reading file");
  }
  if (static_cast<int64_t>(content->size()) != st.st_size) {
    t.LogWarn("Incomplete read of file for extraction", "expected",
              static_cast<int64_t>(st.st_size), "read", static_cast<int64_t>(content->size()));
    return Fail("incomplete file read");
  }
  t.LogInfo("Sending extracted file", "filepath", full, "filename", job.File);
  const auto size = static_cast<int64_t>(content->size());
  report(
      *jobStatusCh, "ingress", ingressableEntityId, "extracting-file",
      statusPayload{job.CallbackOperation, resultJSON(job, {outcome::found, std::move(*content)})},
      std::nullopt);
  return fileOutcome{.missing = false, .bytes = size};
}

namespace {

// The optimized read shared by the sequential method and the batch: every name is resolved
// beneath `root`, links included, and at most the reported size plus one byte is read, so a file
// that grew after its size was checked ends as an incomplete read. `err` receives the error the
// sequential method returns for a skipped file.
extracted readThroughRoot(const efs::Root& root, const fileExtractionJob& job,
                          const telemetry::Telemetry& t, std::optional<Error>& err) {
  const std::string path = relativePath(job);
  auto object = root.OpenFile(path, O_PATH, 0);
  struct stat st {};
  if (object && ::fstat(object->get(), &st) != 0) {
    object = Fail(efs::MakePathError("stat", path, errno));
  }
  if (!object) {
    if (efs::IsNotExist(object.error())) {
      t.LogDebug("File to extract not found in job path", "path", path, "error", object.error());
      return {outcome::missing, {}};
    }
    t.LogWarn("Error getting file info", "error", object.error());
    err = Errorf("error getting file info: {}", object.error());
    return {};
  }
  if (st.st_size > job.MaxFileSize) {
    t.LogWarn("File to extract is too large", "size", static_cast<int64_t>(st.st_size));
    err = Error("file exceeds size limit");
    return {};
  }
  // The O_PATH descriptor is upgraded through its /proc entry, which reopens that very inode.
  const std::string proc = fmt::format("/proc/self/fd/{}", object->get());
  Result<std::string> content = [&]() -> Result<std::string> {
    efs::Fd fd(::open(proc.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
    if (!fd.valid()) return Fail(efs::MakePathError("open", path, errno));
    return readUpTo(fd.get(), path, static_cast<uint64_t>(st.st_size) + 1);
  }();
  if (!content) {
    t.LogWarn("Error reading file for extraction", "error", content.error());
    err = Errorf("error reading file: {}", content.error());
    return {};
  }
  if (static_cast<int64_t>(content->size()) != st.st_size) {
    t.LogWarn("Incomplete read of file for extraction", "expected",
              static_cast<int64_t>(st.st_size), "read", static_cast<int64_t>(content->size()));
    err = Error("incomplete file read");
    return {};
  }
  return {outcome::found, std::move(*content)};
}

}  // namespace

// The optimized sequential method: a confined root of its own for this one file.
Result<extractFilesStep::fileOutcome> extractFilesStep::extractFileOptimized(
    const fileExtractionJob& job) const {
  const telemetry::Telemetry t = fileScope(telemetry, job, "optimized");
  auto root = efs::Root::Open(inputDir);
  if (!root) {
    t.LogWarn("Error creating root directory constraint", "error", root.error());
    return Fail(Errorf("error creating root directory: {}", root.error()));
  }
  std::optional<Error> err;
  extracted e = readThroughRoot(*root, job, t, err);
  if (e.result == outcome::skipped) return Fail(err.value_or(Error("file skipped")));
  const int64_t bytes = e.content ? static_cast<int64_t>(e.content->size()) : 0;
  if (e.result == outcome::found) {
    t.LogInfo("Sending extracted file", "path", relativePath(job), "filename", job.File);
  }
  report(*jobStatusCh, "ingress", ingressableEntityId, "extracting-file",
         statusPayload{job.CallbackOperation, resultJSON(job, e)}, std::nullopt);
  return fileOutcome{.missing = e.result == outcome::missing, .bytes = bytes};
}

Result<void> extractFilesStep::Execute(step::ProcessData&) {
  if (inputDir.empty() || !inputDir.starts_with('/')) {
    return Fail("extraction input path must be absolute");
  }
  if (extractions.empty()) return {};
  if (features.Enabled("readme-extraction-parallel-batch")) return executeParallelBatch();
  executeSerial();
  return {};
}

void extractFilesStep::executeSerial() const {
  (void)telemetry.Trace("Extracting files", [&]() -> Result<void> {
    const std::vector<metrics::Option> mode{metrics::WithAttribute("execution_mode", "serial")};
    telemetry.TraceDebug("extraction_count", static_cast<int64_t>(extractions.size()));
    telemetry.RecordValue("readme_extraction.requested_files.count",
                          static_cast<int64_t>(extractions.size()), mode);
    const auto timer = telemetry.StartTimer("readme_extraction.serial_total", mode);

    const bool optimized = features.Enabled("readme-extraction-optimized");
    int64_t callbacks = 0, skipped = 0, missing = 0, bytes = 0;
    for (const fileExtractionJob& job : extractions) {
      Result<fileOutcome> r;
      (void)telemetry.Trace(fmt::format("extracting: {}", job.File), [&]() -> Result<void> {
        r = optimized ? extractFileOptimized(job) : extractFile(job);
        return {};
      });
      if (!r) {
        ++skipped;
        continue;
      }
      ++callbacks;
      bytes += r->bytes;
      if (r->missing) ++missing;
    }

    telemetry.IncrementCounter("readme_extraction.callbacks.count", callbacks, mode);
    telemetry.RecordValue("readme_extraction.results.count", callbacks, mode);
    telemetry.RecordValue("readme_extraction.skipped_files.count", skipped, mode);
    telemetry.RecordValue("readme_extraction.missing_files.count", missing, mode);
    telemetry.RecordValue("readme_extraction.callback_payload.bytes", bytes, mode);
    timer.Record();
    return {};
  });
}

Result<void> extractFilesStep::executeParallelBatch() const {
  return telemetry.Trace("Extracting files (parallel batch)", [&]() -> Result<void> {
    const auto count = static_cast<int64_t>(extractions.size());
    const std::vector<metrics::Option> mode{
        metrics::WithAttribute("execution_mode", "parallel_batch")};
    telemetry.TraceDebug("extraction_count", count);
    telemetry.SetAttribute("extraction_mode", "parallel-batch");
    telemetry.SetAttribute("extraction_count", count);
    telemetry.RecordValue("readme_extraction.requested_files.count", count, mode);
    telemetry.LogDebug("executeParallelBatch starting", "extraction_count", count, "workers",
                       kBatchReaders);
    const auto timer = telemetry.StartTimer("readme_extraction.batch_total", mode);

    auto root = efs::Root::Open(inputDir);
    if (!root) {
      telemetry.LogError("Error creating root directory constraint", "error", root.error());
      return Fail(Errorf("error creating root directory: {}", root.error()));
    }

    std::counting_semaphore<kBatchReaders> slots(kBatchReaders);
    std::mutex mu;  // guards results, missing and skipped
    nlohmann::json results = nlohmann::json::array();
    int64_t missing = 0, skipped = 0, bytes = 0;
    {
      std::vector<std::jthread> tasks;
      tasks.reserve(extractions.size());
      for (const fileExtractionJob& job : extractions) {
        tasks.emplace_back([&, &job = job] {
          slots.acquire();
          // The slot is given back however the read ends, an exception included.
          struct Release {
            std::counting_semaphore<kBatchReaders>& s;
            ~Release() { s.release(); }
          } release{slots};
          try {
            if (onBatchRead) onBatchRead(job);
            const telemetry::Telemetry t = fileScope(telemetry, job, "optimized");
            std::optional<Error> ignored;
            extracted e = readThroughRoot(*root, job, t, ignored);
            if (e.result == outcome::found) {
              t.LogInfo("Extracted file", "path", relativePath(job), "filename", job.File);
            }
            std::lock_guard lock(mu);
            if (e.result == outcome::skipped) {
              ++skipped;
              return;
            }
            if (e.result == outcome::missing) ++missing;
            if (e.content) bytes += static_cast<int64_t>(e.content->size());
            results.push_back(resultJSON(job, e));
          } catch (const std::exception& ex) {
            telemetry.LogError("panic during file extraction", "file", job.File, "panic",
                               std::string(ex.what()));
          } catch (...) {
            telemetry.LogError("panic during file extraction", "file", job.File, "panic",
                               std::string("unknown exception"));
          }
        });
      }
    }  // every task is joined here

    const auto results_count = static_cast<int64_t>(results.size());
    telemetry.LogDebug("executeParallelBatch workers done", "extraction_count", count,
                       "results_count", results_count);
    telemetry.RecordValue("readme_extraction.results.count", results_count, mode);
    telemetry.RecordValue("readme_extraction.missing_files.count", missing, mode);
    telemetry.RecordValue("readme_extraction.skipped_files.count", skipped, mode);
    telemetry.RecordValue("readme_extraction.callback_payload.bytes", bytes, mode);
    telemetry.IncrementCounter("readme_extraction.callbacks.count", 1, mode);
    timer.Record();

    telemetry.LogInfo("Sending batched extraction results", "total_extractions", count,
                      "results_count", results_count);
    report(*jobStatusCh, "ingress", ingressableEntityId, "extracting-files-batch",
           statusPayload{"extract-readme-batch", nlohmann::json{{"results", std::move(results)}}},
           std::nullopt);
    return {};
  });
}

}  // namespace zvk::ingress

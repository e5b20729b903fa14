/*
 * Turns a policy set's directory into a parsed configuration file and supplies the diagnostics
 * that decoders share. The directory goes through detectConfigName to a path; ParseFile picks the
 * syntax from that path's ending and hands back the file, or the diagnostics as one error.
 * DuplicateBlockTracker remembers labels for as long as it lives, so one tracker serves one file.
 */
#include "core/components/policy/config/config.h"

#include <fmt/format.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "lib/base/gofmt.h"
#include "lib/vsk/vskparse/parser.h"

namespace zvk::policy::config {
namespace {

// The first of "policies.vsk" and "policies.json" that is a regular file in `dir`.
Result<std::string> detectConfigName(const std::string& dir) {
  for (const char* name : {"policies.vsk", "policies.json"}) {
    const std::string path = dir + "/" + name;
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) {
      // A missing name, or a `dir` that is missing or not a directory, moves on to the next name;
      // any other stat failure ends the search at once.
      if (errno == ENOENT || errno == ENOTDIR) continue;
      return Fail(fmt::format("stat {}: {}", path, std::strerror(errno)));
    }
    // stat follows links, so a link to a regular file counts, while a directory of this name is
    // passed over.
    if (S_ISREG(st.st_mode)) return path;
  }
  return Fail("no configuration file found");
}

}  // namespace

Result<std::shared_ptr<const vsk::File>> ParseFile(const std::string& dir) {
  auto path = detectConfigName(dir);
  if (!path) return Fail(path.error());
  std::ifstream in(*path, std::ios::binary);
  std::stringstream src;
  src << in.rdbuf();
  // Checks the input stream, not `src`: a failed open shows up here, while an empty file leaves
  // `in` good and is parsed as empty text.
  if (!in.good() && !in.eof()) return Fail(fmt::format("read {}: {}", *path, std::strerror(errno)));
  auto parser = vsk::vskparse::NewParser();
  // Diagnostics name the file as the set's author knows it, not by where the agent keeps it.
  const std::string name = std::filesystem::path(*path).filename().string();
  auto [file, diags] = path->ends_with(".vsk") ? parser.ParseVSK(src.str(), name)
                                               : parser.ParseJSON(src.str(), name);
  if (diags.HasErrors()) return Fail(diags.AsError());
  return file;
}

vsk::Diagnostic errorDiagnostic(std::string summary, std::string detail,
                                const vsk::Range& subject) {
  vsk::Diagnostic d;
  d.Severity = vsk::DiagnosticSeverity::kError;
  d.Summary = std::move(summary);
  d.Detail = std::move(detail);
  d.Subject = subject;
  return d;
}

vsk::Diagnostics DuplicateBlockTracker::TrackIndex(const std::string& typeName,
                                                   const vsk::Block& block, size_t labelIndex) {
  const std::string& label = block.Labels.at(labelIndex);
  auto& seen = seen_[typeName];
  // insert reports through `second` whether the label was new; the error points at the later
  // block, not at the first one.
  if (!seen.insert(label).second) {
    return {errorDiagnostic(fmt::format("Duplicate {} block defined", typeName),
                            fmt::format("{} block with the name of {} has already been defined.",
                                        typeName, Quote(label)),
                            block.DefRange)};
  }
  return {};
}

}  // namespace zvk::policy::config

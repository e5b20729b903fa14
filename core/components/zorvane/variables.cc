// Run variables: their check, the variables file and the override file that marks sensitive
// variables of the configuration as sensitive.
#include <fmt/format.h>

#include "core/components/zorvane/prep_steps.h"
#include "core/components/zorvane/rundir.h"
#include "internal/directory_restricted_fs/directory_restricted_fs.h"
#include "internal/errors/errors.h"
#include "lib/base/gofmt.h"
#include "lib/errlist/errlist.h"
#include "lib/json/writer.h"
#include "lib/pathx/pathx.h"
#include "lib/vsk/vsksyntax/literal_check.h"
#include "lib/vsk/vsksyntax/public.h"
#include "lib/vsk/zvconfig/zvconfig.h"
#include "lib/vsklegacy/vsk.h"

namespace zvk::zorvane {
namespace {

std::string_view TrimSpace(std::string_view s) {
  constexpr std::string_view kBlank = " \t\n\v\f\r";
  const size_t b = s.find_first_not_of(kBlank);
  if (b == std::string_view::npos) return {};
  return s.substr(b, s.find_last_not_of(kBlank) - b + 1);
}

// The first error diagnostic as "<prefix> at <line>,<column>: <summary>" (or without the place
// when it has none); the source text itself never enters the message.
std::optional<Error> vsk2DiagnosticsError(const std::string& prefix,
                                          const vsk::Diagnostics& diags) {
  for (const vsk::DiagnosticPtr& d : diags) {
    if (d->Severity != vsk::DiagError) continue;
    if (d->Subject) {
      return Error(fmt::format("{} at {},{}: {}", prefix, d->Subject->Start.Line,
                               d->Subject->Start.Column, d->Summary));
    }
    return Error(fmt::format("{}: {}", prefix, d->Summary));
  }
  return std::nullopt;
}

// A variables file's bytes gathered into a string.
struct ZvvarsStringOut {
  std::string& out;
  Result<void> Append(std::string_view s) {
    out.append(s);
    return {};
  }
};

// A variables file's bytes written to a descriptor through a buffer of fixed size.
class ZvvarsFileOut {
 public:
  ZvvarsFileOut(int fd, const std::string& path) : fd_(fd), path_(path) { buf_.reserve(kSize); }

  Result<void> Append(std::string_view s) {
    written += s.size();
    if (buf_.size() + s.size() > kSize) {
      if (auto ok = Flush(); !ok) return ok;
      if (s.size() >= kSize) return zorvane::writeAll(fd_, s, path_);
    }
    buf_.append(s);
    return {};
  }
  Result<void> Flush() {
    auto ok = zorvane::writeAll(fd_, buf_, path_);
    buf_.clear();
    return ok;
  }

  int64_t written = 0;

 private:
  static constexpr size_t kSize = 256 * 1024;
  int fd_;
  const std::string& path_;
  std::string buf_;
};

#define ZVK_TRY_APPEND(expr)             \
  if (auto ok_ = (expr); !ok_) return ok_

// Appends `value` as a quoted string of the native syntax: JSON string escapes, and every "${"
// and "%{" doubled to "$${" and "%%{", which the CLI reads back as the literal text rather than
// the start of an interpolation or a directive. The value is escaped a piece at a time into
// `scratch`, so that no temporary grows with the value: pieces end before an ASCII byte, which
// no UTF-8 sequence spans, so that escaping by pieces gives the bytes of escaping in one go.
template <class Out>
Result<void> AppendLiteral(Out& out, std::string_view value, std::string& scratch) {
  constexpr size_t kPiece = 64 * 1024;
  auto escaped = [&](std::string_view piece) -> Result<void> {
    scratch.clear();
    json::AppendString(scratch, piece, true);
    return out.Append(std::string_view(scratch).substr(1, scratch.size() - 2));
  };
  ZVK_TRY_APPEND(out.Append("\""));
  size_t start = 0;
  size_t brace = value.find('{', 1);
  while (start < value.size()) {
    while (brace != std::string_view::npos && (value[brace - 1] != '$' && value[brace - 1] != '%'))
      brace = value.find('{', brace + 1);
    // The opening character of a "${" or "%{" ends a piece and is written once more.
    if (brace != std::string_view::npos && brace - start <= kPiece) {
      ZVK_TRY_APPEND(escaped(value.substr(start, brace - start)));
      ZVK_TRY_APPEND(out.Append(value.substr(brace - 1, 1)));
      start = brace;
      brace = value.find('{', brace + 1);
      continue;
    }
    size_t end = std::min(value.size(), start + kPiece);
    while (end < value.size() && static_cast<unsigned char>(value[end]) >= 0x80) ++end;
    ZVK_TRY_APPEND(escaped(value.substr(start, end - start)));
    start = end;
  }
  return out.Append("\"");
}

// The variables file: one "key = value" line per variable, in order.
template <class Out>
Result<void> writeZvvars(std::span<const zvVar> vars, Out& out) {
  std::string scratch;
  for (const zvVar& v : vars) {
    ZVK_TRY_APPEND(out.Append(v.key));
    ZVK_TRY_APPEND(out.Append(" = "));
    if (v.vsk) {
      ZVK_TRY_APPEND(out.Append(TrimSpace(v.Text())));
    } else {
      ZVK_TRY_APPEND(AppendLiteral(out, v.Text(), scratch));
    }
    ZVK_TRY_APPEND(out.Append("\n"));
  }
  return {};
}

#undef ZVK_TRY_APPEND

}  // namespace

Result<void> valid(const zvVar& v) {
  if (v.key.empty()) return Fail("Key missing in ZV variable");
  // The key is written into the variables file as it stands, so it must be a plain name.
  if (!vsk::vsksyntax::ValidIdentifier(v.key)) {
    return Fail(fmt::format("invalid name for variable {}: not a valid identifier", Quote(v.key)));
  }
  if (!v.vsk) return {};
  // Most values are plain literals, tuples and objects: a check of their tokens says they parse
  // without building the tree a full parse would make and throw away.
  if (vsk::vsksyntax::IsPlainLiteralExpression(v.Text())) return {};
  const std::string filename = fmt::format("<value for var.{}>", v.key);
  auto [expr, diags] = vsk::vsksyntax::ParseExpression(v.Text(), filename, vsk::InitialPos);
  if (!diags.HasErrors()) return {};
  // Values only the legacy syntax understands are accepted when they make exactly one
  // assignment of the key, so a value cannot set other variables.
  if (vsklegacy::CheckAssignment(v.key, v.Text())) return {};
  if (v.sensitive)
    return Fail(fmt::format("invalid VSK for variable {} (sensitive)", Quote(v.key)));
  if (auto err =
          vsk2DiagnosticsError(fmt::format("invalid VSK for variable {}", Quote(v.key)), diags)) {
    return Fail(*err);
  }
  return {};
}

std::string formatZvvarsFile(const std::vector<zvVar>& vars) {
  std::string text;
  ZvvarsStringOut out{text};
  (void)writeZvvars(vars, out);
  return text;
}

Result<void> zvvarsStep::Execute(step::ProcessData&) {
  const recordOnExit timer{telemetry.StartTimer("setup_zorvane_variables")};
  return telemetry.Trace("Setup Zorvane variables", [&]() -> Result<void> {
    telemetry.LogDebug("Validating Zorvane variables");
    auto checked = telemetry.Trace("Validate Zorvane variables", [&]() -> Result<void> {
      errlist::List errs;
      for (const zvVar& v : zvvars) {
        if (auto ok = valid(v); !ok) errs.Append(ok.error());
      }
      if (auto err = errs.ErrorOrNil()) return Fail(*err);
      return {};
    });
    if (!checked) {
      return Fail(
          errors::NewUserError(Errorf("failed validating Zorvane variables: {}", checked.error())));
    }
    telemetry.LogDebug("Writing zvvars file");
    return telemetry.Trace("Write Zorvane variables file", [&]() -> Result<void> {
      // Written as it is formatted: the file may be tens of megabytes.
      int64_t bytes = 0;
      auto written = replaceFileWith(pathx::Dir(destFile), pathx::Base(destFile), 0600,
                                     [&](int fd, const std::string& path) -> Result<void> {
                                       ZvvarsFileOut out(fd, path);
                                       auto ok = writeZvvars(zvvars, out);
                                       if (ok) ok = out.Flush();
                                       bytes = out.written;
                                       return ok;
                                     });
      // The file holds sensitive values: readable by the agent's user only.
      if (!written) return Fail(Errorf("failed writing zvvars file: {}", written.error()));
      telemetry.TraceDebug("bytes", bytes);
      telemetry.RecordValue("setup_zorvane_variables.write_file.bytes", bytes);
      return {};
    });
  });
}

Result<void> sensitiveZVVarsOverrideStep::Execute(step::ProcessData& data) {
  auto ok = satisfiesBaseZorvaneVersion(data, "0.14.0");
  if (!ok) return Fail(Errorf("failed to check Zorvane version constraint: {}", ok.error()));
  if (!*ok) {
    telemetry.LogDebug("Skipping sensitive variable override for Zorvane < 0.14.0");
    return {};
  }
  const recordOnExit timer{telemetry.StartTimer("override_sensitive_variables")};
  return telemetry.Trace("Apply variable sensitivity", [&]() -> Result<void> {
    // The configuration comes from an archive: its files are read only inside the working
    // directory, whatever links it holds. A directory that cannot be read counts as a module
    // that does not load.
    std::string text;
    int64_t lines = 0;
    auto fs = directory_restricted_fs::NewDirectoryRestrictedFS(destDir);
    std::optional<zvconfig::Module> module;
    if (fs) {
      auto [m, diags] = zvconfig::LoadModuleFromFilesystem(**fs, destDir);
      if (!diags.HasErrors()) module = std::move(m);
    }
    if (module && !module->Variables.empty()) {
      for (const zvVar& v : zvvars) {
        if (!v.sensitive || !module->Variables.contains(v.key)) continue;
        text += fmt::format("variable {} {{ sensitive = true }}\n", Quote(v.key));
        ++lines;
      }
    }
    if (!text.empty()) {
      telemetry.LogDebug("Writing sensitive variables override file");
      if (auto w = replaceFile(destDir, "zzz_vars_override.zv", text, 0600); !w) {
        return Fail(Errorf("failed writing sensitive variables override file: {}", w.error()));
      }
    }
    telemetry.TraceDebug("variables_marked_sensitive", lines);
    telemetry.RecordValue("override_sensitive_variables.count", lines);
    return {};
  });
}

}  // namespace zvk::zorvane

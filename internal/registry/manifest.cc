/*
 * Loads a working directory's module manifest, narrows it to distinct versioned modules, writes it
 * back as JSON, and turns end-of-life findings into terminal text or JSON log lines. Reading opens
 * the file beneath a root directory, checks its kind and size, and decodes the text into the
 * manifest object itself; a module listing can be converted into the same structure instead. The
 * notice box is assembled with a colour placeholder, which is swapped for a colour name before
 * RenderColor turns the markup into escape sequences. The JSON path marshals a small object for a
 * version, embeds it raw in a diagnostic, and wraps that in a log line.
 */
#include "internal/registry/manifest.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>
#include <set>
#include <unordered_map>

#include "buildsettings/buildsettings.h"
#include "internal/jsondiagnostics/diagnostic.h"
#include "lib/json/writer.h"
#include "lib/record/decode.h"
#include "lib/slug/internal/escapingfs/escapingfs.h"

namespace zvk::registry {
namespace {

constexpr std::string_view kManifestName = ".zorvane/modules/modules.json";

}  // namespace

std::string NowRFC3339() {
  const std::time_t now = std::time(nullptr);
  std::tm tm{};
  localtime_r(&now, &tm);
  // The text takes 19 characters plus the terminator for a four-digit year, so it fits.
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &tm);
  std::string out(buf);
  const long off = tm.tm_gmtoff;
  // Any zone whose current offset is zero gets "Z", not just one called UTC.
  if (off == 0) return out + "Z";
  // The offset is in seconds east of UTC. Its sign is taken off first so that the division and
  // remainder work on a non-negative number: -12600 gives '-', 12600 / 3600 = 3 and 1800 / 60 =
  // 30, hence "-03:30".
  const long a = off < 0 ? -off : off;
  return out + fmt::format("{}{:02}:{:02}", off < 0 ? '-' : '+', a / 3600, (a % 3600) / 60);
}

// ---- manifest ----

void ModuleRecord::ReplaceGenericHostname(std::string_view zvxHost) {
  const size_t slash = SourceAddr.find('/');
  if (slash == std::string::npos) return;
  // The whole text before the first slash must equal the alias, so a host that merely contains it
  // is left alone, as is a source without a slash.
  if (std::string_view(SourceAddr).substr(0, slash) != buildsettings::kCLIAliasHost) return;
  SourceAddr = std::string(zvxHost) + SourceAddr.substr(slash);
}

Result<void> ModuleManifest::ReadFromWorkingDir(const std::string& path) {
  const std::string full = escapingfs::Join(path, kManifestName);
  // Errors of the operating system name the whole path, as a lookup of it would; a name that
  // leads out of the directory keeps its own error.
  auto osError = [&](const Error& e) {
    const int err = escapingfs::ErrnoOf(e);
    // An errno of 0 or EXDEV passes the error on unchanged; other errors are rebuilt around the
    // full path, because the root lookup works with a relative name.
    if (err == 0 || err == EXDEV) return e;
    return escapingfs::MakePathError("open", full, err);
  };
  // The manifest is opened relative to this root rather than by its full path, which is what lets
  // a link leading out of the directory be refused.
  auto root = escapingfs::Root::Open(path);
  if (!root) return Fail(osError(root.error()));
  // Non-blocking, so that a named pipe put in the file's place cannot stall the read.
  auto fd = root->OpenFile(kManifestName, O_RDONLY | O_NONBLOCK, 0);
  if (!fd) return Fail(osError(fd.error()));
  struct stat st {};
  // The checks use the open descriptor, not the path, so they describe the very file that is read
  // below even if the name is replaced meanwhile.
  if (fstat(fd->get(), &st) != 0) return Fail(escapingfs::MakePathError("stat", full, errno));
  // A non-blocking open of a pipe succeeds, so this test is what turns away pipes, directories and
  // devices.
  if (!S_ISREG(st.st_mode)) return Fail(fmt::format("{} is not a regular file", full));
  if (st.st_size > kMaxModuleManifestBytes) {
    return Fail(fmt::format("module manifest {} is too large ({} bytes; limit {})", full,
                            st.st_size, kMaxModuleManifestBytes));
  }
  std::string data;
  char buf[65536];
  for (;;) {
    const ssize_t n = read(fd->get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(escapingfs::MakePathError("read", full, errno));
    }
    if (n == 0) break;
    data.append(buf, static_cast<size_t>(n));
    // The file can grow after fstat, so the limit is applied again to what was really read. Memory
    // stays bounded: the data exceeds the limit by at most one 64 KiB buffer before the read
    // stops.
    if (static_cast<int64_t>(data.size()) > kMaxModuleManifestBytes) {
      return Fail(fmt::format("module manifest {} is too large (limit {} bytes)", full,
                              kMaxModuleManifestBytes));
    }
  }
  // Decoding writes into this object; the failures above return before it is touched.
  return record::DecodeText(data, *this);
}

std::vector<ModuleRecord> ModuleManifest::GetUniqueRemoteModules(
    const std::optional<url::URL>& zvxURL) const {
  std::vector<ModuleRecord> out;
  if (!ModuleRecords) return out;
  std::set<std::string> seen;
  for (const ModuleRecord& r : *ModuleRecords) {
    // Entries without a version, such as the root module or a local path, are not counted as
    // remote.
    if (r.VersionStr.empty()) continue;
    ModuleRecord c = r;
    // The host is replaced on the copy, which keeps the manifest unchanged, and before the key is
    // formed, so that an alias source and the same source under the real host count as one.
    if (zvxURL) c.ReplaceGenericHostname(zvxURL->Host);
    // insert reports false for a source and version already seen, so the first record in manifest
    // order wins, along with its Key and Dir.
    if (!seen.insert(c.SourceAddr + ":" + c.VersionStr).second) continue;
    out.push_back(std::move(c));
  }
  return out;
}

std::string ModuleManifest::ToJSON() const {
  std::string out;
  json::Writer w(out);
  w.BeginObject().Key("Modules");
  // An absent list is written as null and an empty one as [], which keeps the two states apart.
  if (!ModuleRecords) {
    w.Null();
  } else {
    w.BeginArray();
    for (const ModuleRecord& r : *ModuleRecords) {
      w.BeginObject().Key("Key").String(r.Key).Key("Source").String(r.SourceAddr);
      if (!r.VersionStr.empty()) w.Key("Version").String(r.VersionStr);
      w.Key("Dir").String(r.Dir).EndObject();
    }
    w.EndArray();
  }
  w.EndObject();
  return out;
}

ModuleManifest ModulesJSONManifest::ToModuleManifest() const {
  ModuleManifest m;
  // The list is created even when the listing has no modules, so that ToJSON then writes [] and
  // not null.
  m.ModuleRecords.emplace();
  for (const ModulesJSONRecord& r : Modules) {
    m.ModuleRecords->push_back(ModuleRecord{r.Key, r.Source, r.Version, ""});
  }
  return m;
}

// ---- end-of-life notices ----

std::string StripControl(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    // Where char is signed, bytes from 0x80 up would be negative and pass the test for values
    // below 0x20, so without the cast the bytes of multi-byte UTF-8 text would be dropped.
    const auto c = static_cast<unsigned char>(s[i]);
    if (c == '\r' || c == '\n') {
      // Skipping the '\n' of a "\r\n" pair makes it one space: "a\r\nb" becomes "a b", while
      // "a\n\nb" gets two.
      if (c == '\r' && i + 1 < s.size() && s[i + 1] == '\n') ++i;
      out += ' ';
    } else if (c < 0x20 || c == 0x7f) {
      // dropped
    } else if (c == 0xc2 && i + 1 < s.size() && static_cast<unsigned char>(s[i + 1]) >= 0x80 &&
               static_cast<unsigned char>(s[i + 1]) <= 0x9f) {
      ++i;  // a C1 control character in UTF-8
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

std::string RenderColor(std::string_view s) {
  // The keys view string literals, which live as long as the program, so the static map never
  // holds a dangling view.
  static const std::unordered_map<std::string_view, int> kCodes = {
      {"default", 39},
      {"black", 30},
      {"red", 31},
      {"green", 32},
      {"yellow", 33},
      {"blue", 34},
      {"magenta", 35},
      {"cyan", 36},
      {"light_gray", 37},
      {"dark_gray", 90},
      {"light_red", 91},
      {"light_green", 92},
      {"light_yellow", 93},
      {"light_blue", 94},
      {"light_magenta", 95},
      {"light_cyan", 96},
      {"white", 97},
      {"_default_", 49},
      {"_black_", 40},
      {"_red_", 41},
      {"_green_", 42},
      {"_yellow_", 43},
      {"_blue_", 44},
      {"_magenta_", 45},
      {"_cyan_", 46},
      {"_light_gray_", 47},
      {"_dark_gray_", 100},
      {"_light_red_", 101},
      {"_light_green_", 102},
      {"_light_yellow_", 103},
      {"_light_blue_", 104},
      {"_light_magenta_", 105},
      {"_light_cyan_", 106},
      {"_white_", 107},
      {"bold", 1},
      {"dim", 2},
      {"underline", 4},
      {"blink_slow", 5},
      {"blink_fast", 6},
      {"invert", 7},
      {"hidden", 8},
      {"reset", 0},
      {"reset_bold", 21},
  };
  auto wordChar = [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
           c == '-';
  };
  std::string out;
  out.reserve(s.size() + 16);
  bool replaced = false;
  size_t i = 0;
  while (i < s.size()) {
    if (s[i] == '[') {
      size_t j = i + 1;
      while (j < s.size() && wordChar(s[j])) ++j;
      // A name needs at least one word character and a closing bracket directly after it;
      // otherwise the bracket is ordinary text.
      if (j > i + 1 && j < s.size() && s[j] == ']') {
        if (auto it = kCodes.find(s.substr(i + 1, j - i - 1)); it != kCodes.end()) {
          out += fmt::format("\x1b[{}m", it->second);
          replaced = true;
          i = j + 1;
          continue;
        }
      }
    }
    // Just one character is copied before scanning resumes, so a bracket that starts no tag does
    // not hide one behind it: "[[red]" yields "[" and then the red sequence.
    out += s[i++];
  }
  if (replaced) out += "\x1b[0m";
  return out;
}

std::string ModuleEOLManifest::EOLStatusToString() const {
  std::string color;
  if (EolType == kEolDeprecated) {
    color = "yellow";
  } else if (EolType == kEolRevoked) {
    // A revocation that does not block is shown as a warning, in the same yellow as a deprecation.
    color = Blocking ? "red" : "yellow";
  }
  std::string out;
  if (EolType == kEolDeprecated) {
    out =
        "[EOL_DIAG_COLOR]╷[reset]\n"
        "[EOL_DIAG_COLOR]│ Warning: Deprecated modules found, consider installing an updated "
        "version. The following modules have been deprecated:[EOL_DIAG_COLOR][reset]\n";
  } else if (EolType == kEolRevoked && Blocking) {
    out =
        "[EOL_DIAG_COLOR]╷[reset]\n"
        "[EOL_DIAG_COLOR]│ Alert: Revoked modules found, this run will not continue. The "
        "Following modules have been revoked:[EOL_DIAG_COLOR][reset]\n";
  } else if (EolType == kEolRevoked) {
    out =
        "[EOL_DIAG_COLOR]╷[reset]\n"
        "[EOL_DIAG_COLOR]│ This run will continue because it references a revoked module version "
        "that has been used previously in this workspace. Net new workspaces that reference this "
        "module version will be blocked from making new runs [EOL_DIAG_COLOR][reset]\n";
  }
  // Registry and manifest texts reach a terminal: no control characters of theirs get through.
  for (const ModuleEOLInfo& info : ModuleEOLInfos) {
    // The texts are stripped here, before RenderColor runs; stripping the finished box would also
    // remove the escape sequences that colour it.
    out += fmt::format(
        "[EOL_DIAG_COLOR]│[reset]\n"
        "[EOL_DIAG_COLOR]│[reset][reset][bold] Version {} of {} "
        "[reset][bold][EOL_DIAG_COLOR][reset]\n",
        StripControl(info.VersionStr), StripControl(info.SourceAddr));
    if (!info.Reason.empty()) {
      out += fmt::format("[EOL_DIAG_COLOR]│[reset]\n[EOL_DIAG_COLOR]│[reset] {}\n",
                         StripControl(info.Reason));
    }
    if (!info.Link.empty()) {
      out += fmt::format(
          "[EOL_DIAG_COLOR]│[reset]\n[EOL_DIAG_COLOR]│[reset] Link for More information: {}\n",
          StripControl(info.Link));
    }
  }
  out += "[EOL_DIAG_COLOR]╵[reset]\n";

  // The placeholder must be resolved before RenderColor, which does not have it in its table and
  // would print it literally.
  const std::string marker = "[EOL_DIAG_COLOR]";
  const std::string replacement = "[" + color + "]";
  std::string replaced;
  replaced.reserve(out.size());
  for (size_t pos = 0;;) {
    const size_t at = out.find(marker, pos);
    replaced.append(out, pos, at == std::string::npos ? std::string::npos : at - pos);
    if (at == std::string::npos) break;
    replaced += replacement;
    // The search goes on behind the marker in the source text, so inserted colours are not scanned
    // again. For "x[EOL_DIAG_COLOR]y" the marker is at 1 and 16 long: "x" and the colour are
    // appended, then "y" from position 17.
    pos = at + marker.size();
  }
  return RenderColor(replaced);
}

Result<std::string> ModuleVersionDiagnosticInfo::MarshalJSON() const {
  std::string out;
  json::Writer w(out);
  w.BeginObject();
  w.Key("type").String(Type);
  w.Key("version").String(Version);
  w.Key("source_name").String(SourceAddr);
  w.Key("link").String(Link);
  // The type chooses the key of the message, so a message with some other type is left out.
  if (!Message.empty()) {
    if (Type == "module_version_deprecation") w.Key("deprecation_message").String(Message);
    if (Type == "module_version_revocation") w.Key("revocation_message").String(Message);
  }
  w.EndObject();
  if (auto st = w.status(); !st) return Fail(st.error());
  return out;
}

Result<std::vector<std::string>> ModuleEOLManifest::EOLStatusToJSON() const {
  std::vector<std::string> lines;
  for (const ModuleEOLInfo& info : ModuleEOLInfos) {
    std::string detail;
    if (!info.Reason.empty() && !info.Link.empty()) {
      detail = info.Reason + "\n\n" + info.Link;
    } else if (!info.Reason.empty()) {
      detail = info.Reason;
    } else if (!info.Link.empty()) {
      detail = "More information: " + info.Link;
    }
    ModuleVersionDiagnosticInfo extra;
    if (EolType == kEolDeprecated) extra.Type = "module_version_deprecation";
    if (EolType == kEolRevoked) extra.Type = "module_version_revocation";
    extra.Version = info.VersionStr;
    extra.SourceAddr = info.SourceAddr;
    extra.Message = info.Reason;
    extra.Link = info.Link;
    auto extraJSON = extra.MarshalJSON();
    // One version that cannot be marshalled fails the whole call, and the lines built so far are
    // discarded.
    if (!extraJSON) return Fail(extraJSON.error());

    const std::string summary =
        fmt::format("Module version {} of {} is {}", info.VersionStr, info.SourceAddr, EolType);
    jsondiagnostics::Diagnostic diag;
    // The diagnostic says "warning" where the log line's own level says "warn"; the two spellings
    // are not interchangeable.
    diag.Severity = Blocking ? "error" : "warning";
    diag.Summary = summary;
    diag.Detail = detail;
    // Wrapped as raw JSON, the marshalled text is embedded as an object instead of being quoted as
    // a string.
    diag.Extra = record::RawJSON{std::move(*extraJSON)};

    std::string line;
    json::Writer w(line);
    w.BeginObject();
    w.Key("@level").String(Blocking ? "error" : "warn");
    w.Key("@message").String(summary);
    w.Key("@module").String("zorvane.ui");
    w.Key("@timestamp").String(NowRFC3339());
    w.Key("diagnostic");
    jsondiagnostics::WriteJSON(w, diag);
    w.Key("type").String("diagnostic");
    w.EndObject();
    if (auto st = w.status(); !st) return Fail(st.error());
    lines.push_back(std::move(line));
  }
  return lines;
}

}  // namespace zvk::registry

/*
 * Turns ignore patterns into anchored RE2 expressions and judges paths against an ordered list of
 * them. Text from an ignore file is cut into lines, and each usable line is compiled and appended
 * to a copy of the default rules. Excludes then runs a path through the whole list, so position in
 * the list is what gives a rule its weight. While reading, each negation also marks the rules
 * before it, which later tells a caller whether an excluded directory can be skipped unread.
 */
#include "lib/slug/internal/ignorefiles/ignorefiles.h"

#include <fcntl.h>
#include <re2/re2.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>

#include "lib/base/gofmt.h"
#include "lib/slug/internal/escapingfs/escapingfs.h"

namespace zvk::ignorefiles {
namespace {

// The length is compared with >=, so 65535 bytes is the longest line accepted.
constexpr size_t kMaxLine = 64 * 1024;
const Error kErrBadPattern("syntax error in pattern");

// Returns null for a pattern that does not compile, with RE2's own logging off. Copies of a rule
// share one compiled expression through the pointer.
std::shared_ptr<const re2::RE2> Compile(std::string_view pattern) {
  re2::RE2::Options opts;
  opts.set_log_errors(false);
  auto re = std::make_shared<const re2::RE2>(PatternToRegex(pattern), opts);
  if (!re->ok()) return nullptr;
  return re;
}

// The order matters: ".zorvane/modules/m" matches the first rule and then the negated second, so
// it is kept. The first rule carries negationsAfter because of the second.
std::vector<rule> DefaultRules() {
  std::vector<rule> rules = {
      {"**/.zorvane/**", false, true, nullptr},
      {"**/.zorvane/modules/**", true, false, nullptr},
      {"**/.git/**", false, false, nullptr},
  };
  for (rule& r : rules) {
    r.regex = Compile(r.val);
    if (!r.regex) {
      std::fprintf(stderr, "invalid default rule %s: %s\n", r.val.c_str(),
                   kErrBadPattern.Message().c_str());
      std::abort();
    }
  }
  return rules;
}

// Built once on first use; ReadRules copies the list before changing it.
const std::vector<rule>& Defaults() {
  static const std::vector<rule> rules = DefaultRules();
  return rules;
}

bool IsSpace(unsigned char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

std::string_view TrimSpace(std::string_view s) {
  while (!s.empty() && IsSpace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && IsSpace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return s;
}

}  // namespace

std::string PatternToRegex(std::string_view p) {
  std::string out = "^";
  size_t i = 0;
  while (i < p.size()) {
    char c = p[i];
    if (c == '*' && i + 1 < p.size() && p[i + 1] == '*') {
      i += 2;
      if (i < p.size() && p[i] == '/') ++i;
      out += i == p.size() ? ".*" : "(.*/)?";
      continue;
    }
    switch (c) {
      case '*':
        out += "[^/]*";
        break;
      case '?':
        out += "[^/]";
        break;
      case '.':
      case '$':
        out.push_back('\\');
        out.push_back(c);
        break;
      // The next character is taken along with its backslash, so "\*" stays a literal star.
      case '\\':
        out.push_back('\\');
        if (i + 1 < p.size()) out.push_back(p[++i]);
        break;
      default:
        out.push_back(c);
    }
    ++i;
  }
  out.push_back('$');
  return out;
}

Result<bool> rule::match(std::string_view path) const {
  if (!regex) return Fail(kErrBadPattern);
  // A partial match covers the full path here because PatternToRegex anchors both ends.
  return re2::RE2::PartialMatch(path, *regex);
}

std::pair<ExcludesResult, std::optional<Error>> Ruleset::Excludes(std::string_view path) const {
  ExcludesResult res;
  std::optional<Error> err;
  for (const rule& r : rules_) {
    auto m = r.match(path);
    if (!m) {
      // A rule that does not compile is skipped and only the first such error is kept; the
      // remaining rules still decide.
      if (!err) err = Errorf("invalid ignore rule {}", Quote(r.val));
      continue;
    }
    if (*m) {
      res.Excluded = !r.negated;
      res.Dominating = !r.negated && !r.negationsAfter;
    }
  }
  return {res, err};
}

const Ruleset& DefaultRuleset() {
  static const Ruleset set(Defaults());
  return set;
}

Result<Ruleset> ReadRules(std::string_view text) {
  std::vector<rule> rules = Defaults();
  size_t pos = 0;
  while (pos < text.size()) {
    size_t nl = text.find('\n', pos);
    size_t end = nl == std::string_view::npos ? text.size() : nl;
    std::string_view line = text.substr(pos, end - pos);
    pos = nl == std::string_view::npos ? text.size() : nl + 1;
    // Checked before trimming, so blanks and a carriage return count towards the length.
    if (line.size() >= kMaxLine) {
      return Fail(Errorf("syntax error in .zorvaneignore: {}", Error("line too long")));
    }
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    line = TrimSpace(line);
    if (line.empty() || line[0] == '#') continue;
    rule r;
    if (line[0] == '!') {
      line.remove_prefix(1);
      // A bare "!" is dropped before it can mark earlier rules.
      if (line.empty()) continue;
      r.negated = true;
      // Rules before a marked one are already marked, so the backward walk can stop at the first
      // mark. The new rule is not in the list yet and stays unmarked.
      for (auto it = rules.rbegin(); it != rules.rend() && !it->negationsAfter; ++it) {
        it->negationsAfter = true;
      }
    }
    std::string val(line);
    if (val.back() == '/') val += "**";
    if (val[0] == '/') {
      val.erase(0, 1);
    } else {
      val.insert(0, "**/");
    }
    r.val = std::move(val);
    // A null expression is stored as it is; the error surfaces in Excludes, not while reading.
    r.regex = Compile(r.val);
    rules.push_back(std::move(r));
  }
  return Ruleset(std::move(rules));
}

Result<Ruleset> ReadRulesFromFd(int fd) {
  std::string text;
  char buf[16384];
  for (;;) {
    ssize_t n = read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(Errorf("syntax error in .zorvaneignore: {}",
                         escapingfs::MakePathError("read", ".zorvaneignore", errno)));
    }
    if (n == 0) break;
    text.append(buf, static_cast<size_t>(n));
  }
  return ReadRules(text);
}

Result<Ruleset> LoadPackageIgnoreRules(const std::string& dir) {
  auto root = escapingfs::Root::Open(dir);
  if (!root) return Fail(Errorf("cannot open package directory {}: {}", Quote(dir), root.error()));
  auto fd = root->OpenFile(".zorvaneignore", O_RDONLY, 0);
  if (!fd) {
    // Only a missing file means the defaults; other failures to open it are returned.
    if (escapingfs::IsNotExist(fd.error())) return DefaultRuleset();
    return Fail(Errorf("cannot read .zorvaneignore: {}", fd.error()));
  }
  return ReadRulesFromFd(fd->get());
}

}  // namespace zvk::ignorefiles

#include "lib/vsk/vsksyntax/peeker.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>

namespace zvk::vsk::vsksyntax {
namespace {

[[noreturn]] void Die(const std::string& msg) {
  std::fputs(msg.c_str(), stderr);
  std::fputc('\n', stderr);
  std::abort();
}

std::string_view AfterLast(std::string_view s, char sep) {
  const size_t i = s.rfind(sep);
  return i == std::string_view::npos ? s : s.substr(i + 1);
}

// With a stream: tokens fetched at a time, and how many read tokens make dropping them worthwhile
// (they are dropped only when at least half the window has been read, so each token is moved at
// most about once).
constexpr size_t kStreamBatch = 256;
constexpr size_t kStreamDropAfter = 1024;

}  // namespace

void peeker::refind() const {
  found_ = search();
  foundToken_ = tokenAt(found_);
  foundFrom_ = NextIndex;
  foundNewlines_ = includeNewlines_;
}

peeker::found peeker::search() const {
  for (size_t i = NextIndex;; ++i) {
    if (i >= Tokens.size() && !(stream_ && stream_->Fill(&Tokens, kStreamBatch))) break;
    const Token tok = Tokens[i];
    switch (tok.Type) {
      case TokenComment:
        if (IncludeComments) return {i, i + 1, false};
        // A line comment carries its line end, which stands for a newline where newlines matter.
        if (includingNewlines() && tok.Bytes.ends_with('\n')) return {i, i + 1, true};
        continue;
      case TokenNewline:
        if (includingNewlines()) return {i, i + 1, false};
        continue;
      default:
        return {i, i + 1, false};
    }
  }
  // Past the end: the last token (TokenEOF), again and again.
  if (Tokens.empty()) Die("peeker has no tokens");
  return {Tokens.size() - 1, Tokens.size(), false};
}

Token peeker::tokenAt(const found& f) const {
  const Token tok = Tokens[f.At];
  if (f.AsNewline) {
    // The newline a line comment stands for keeps the comment's range.
    const size_t lead = tok.Lead + tok.Bytes.size() - 1;
    return Token{TokenNewline, static_cast<uint32_t>(std::min<size_t>(lead, UINT32_MAX)),
                 tok.Bytes.substr(tok.Bytes.size() - 1), tok.Src};
  }
  return tok;
}

std::pair<Token, size_t> peeker::nextToken() const {
  const size_t next = find().Next;
  return {foundToken_, next};
}

vsk::Range peeker::NextRange() const { return Tokens[find().At].Range(); }

Token peeker::Read() {
  NextIndex = find().Next;
  const Token tok = foundToken_;
  if (stream_ && NextIndex >= kStreamDropAfter && NextIndex * 2 >= Tokens.size()) {
    // Keep the last read token for PrevRange.
    Tokens.dropFront(NextIndex - 1);
    NextIndex = 1;
    foundFrom_ = SIZE_MAX;
  }
  return tok;
}

vsk::Range peeker::PrevRange() const {
  if (NextIndex == 0) return NextRange();
  return Tokens[NextIndex - 1].Range();
}

void peeker::PushIncludeNewlines(bool include, std::source_location where) {
  if constexpr (tracePeekerNewlinesStack) {
    newlineStackChanges.push_back({true, where, include});
  }
  IncludeNewlinesStack.push_back(include);
  includeNewlines_ = include;
}

bool peeker::PopIncludeNewlines(std::source_location where) {
  if (IncludeNewlinesStack.size() <= 1) Die("peeker: PopIncludeNewlines without a matching push");
  const bool include = IncludeNewlinesStack.back();
  IncludeNewlinesStack.pop_back();
  includeNewlines_ = IncludeNewlinesStack.back();
  if constexpr (tracePeekerNewlinesStack) {
    newlineStackChanges.push_back({false, where, include});
  }
  return include;
}

void peeker::AssertEmptyIncludeNewlinesStack() const {
  if (IncludeNewlinesStack.size() == 1) return;
  if (!newlineStackChanges.empty()) {
    Die(fmt::format("non-empty IncludeNewlinesStack after parse with {} calls unaccounted for:\n{}",
                    IncludeNewlinesStack.size() - 1,
                    formatPeekerNewlineStackChanges(newlineStackChanges)));
  }
  std::string flags;
  for (bool b : IncludeNewlinesStack) flags += fmt::format("{}{}", flags.empty() ? "" : ", ", b);
  Die(fmt::format("non-empty IncludeNewlinesStack after parse: []bool{{{}}}", flags));
}

std::string formatPeekerNewlineStackChanges(const std::vector<peekerNewlineStackChange>& changes) {
  std::string out;
  size_t indent = 0;
  for (const peekerNewlineStackChange& c : changes) {
    if (!c.Pushing && indent > 0) indent--;
    out += std::string(indent * 4, ' ');
    out += fmt::format("{} {} ({} at {}:{})\n", c.Pushing ? "PUSH" : "POP", c.Include,
                       AfterLast(c.Where.function_name(), '.'), AfterLast(c.Where.file_name(), '/'),
                       c.Where.line());
    if (c.Pushing) indent++;
  }
  return out;
}

}  // namespace zvk::vsk::vsksyntax

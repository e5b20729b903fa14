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

// With a stream: tokens fetched at a time (peeker::kStreamDropAfter says when read ones go).
constexpr size_t kStreamBatch = 256;

}  // namespace

bool peeker::fillMore() const { return stream_ && stream_->Fill(&Tokens, kStreamBatch); }

void peeker::refind() const {
  const bool newlines = includeNewlines_;
  size_t at = NextIndex;
  foundFrom_ = at;
  foundNewlines_ = newlines;
  for (;; ++at) {
    if (at >= Tokens.size()) [[unlikely]] {
      if (!fillMore()) return foundPastEnd();
    }
    const TokenType type = Tokens.TypeAt(at);
    if (type != TokenComment && type != TokenNewline) break;
    if (type == TokenNewline) {
      if (newlines) break;
      continue;
    }
    if (IncludeComments) break;
    // A line comment carries its line end, which stands for a newline where newlines matter.
    if (newlines && Tokens.EndsWithLF(at)) {
      found_ = {at, at + 1, true, TokenNewline};
      return;
    }
  }
  found_ = {at, at + 1, false, Tokens.TypeAt(at)};
}

void peeker::foundPastEnd() const {
  // Past the end: the last token (TokenEOF), again and again.
  if (Tokens.empty()) Die("peeker has no tokens");
  found_ = {Tokens.size() - 1, Tokens.size(), false, Tokens.TypeAt(Tokens.size() - 1)};
}

void peeker::asNewline(Token* tok) {
  const size_t size = tok->Bytes.size();
  const size_t lead = tok->Lead + size - 1;
  tok->Type = TokenNewline;
  tok->Lead = static_cast<uint32_t>(std::min<size_t>(lead, UINT32_MAX));
  tok->Bytes = std::string_view(tok->Bytes.data() + size - 1, 1);
}

std::pair<Token, size_t> peeker::nextToken() const {
  const found& f = find();
  return {tokenAt(f), f.Next};
}

vsk::Range peeker::NextRange() const { return Tokens[find().At].Range(); }

void peeker::dropRead() {
  if (!stream_ || NextIndex < kStreamDropAfter || NextIndex * 2 < Tokens.size()) return;
  // Keep the last read token for PrevRange.
  Tokens.dropFront(NextIndex - 1);
  NextIndex = 1;
  foundFrom_ = SIZE_MAX;
}

vsk::Range peeker::PrevRange() const {
  if (NextIndex == 0) return NextRange();
  return Tokens[NextIndex - 1].Range();
}

void peeker::unbalancedPop() { Die("peeker: PopIncludeNewlines without a matching push"); }

std::vector<bool> peeker::includeNewlinesFlags() const {
  std::vector<bool> flags;
  for (uint64_t word : newlineWords_) {
    for (int i = 63; i >= 0; --i) flags.push_back(((word >> i) & 1) != 0);
  }
  const size_t in_bits = newlineDepth_ - newlineWords_.size() * 64;
  for (size_t i = in_bits; i-- > 0;) flags.push_back(((newlineBits_ >> i) & 1) != 0);
  return flags;
}

void peeker::AssertEmptyIncludeNewlinesStack() const {
  if (newlineDepth_ == 1) return;
  if (!newlineStackChanges.empty()) {
    Die(fmt::format("non-empty IncludeNewlinesStack after parse with {} calls unaccounted for:\n{}",
                    newlineDepth_ - 1, formatPeekerNewlineStackChanges(newlineStackChanges)));
  }
  std::string flags;
  for (bool b : includeNewlinesFlags()) flags += fmt::format("{}{}", flags.empty() ? "" : ", ", b);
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

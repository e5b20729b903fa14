// The token peeker: the parser reads tokens only through it. It hides comments and, depending on
// the syntactic context the parser pushes, newlines. A line comment stands for a newline where
// newlines are visible, so that a comment at the end of an attribute line still ends it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <source_location>
#include <string>
#include <utility>
#include <vector>

#include "lib/vsk/pos.h"
#include "lib/vsk/vsksyntax/scan_tokens.h"
#include "lib/vsk/vsksyntax/token.h"

namespace zvk::vsk::vsksyntax {

// Whether pushes and pops of the newline flag are recorded for debugging parser imbalances.
inline constexpr bool tracePeekerNewlinesStack = false;

struct peekerNewlineStackChange {
  bool Pushing = false;  // false for a pop
  std::source_location Where;
  bool Include = false;
};

// One per parse; not shared between threads.
class peeker {
 public:
  // tokens must end with TokenEOF (every scan does).
  peeker(vsksyntax::Tokens tokens, bool include_comments)
      : Tokens(std::move(tokens)), IncludeComments(include_comments) {}
  // Reads the tokens from stream as they are needed. Tokens then holds only a window around
  // NextIndex: read tokens before the last one are dropped now and then, and NextIndex moves down
  // with them. What Peek, Read and the ranges give is the same as with the whole list.
  peeker(std::unique_ptr<tokenStream> stream, bool include_comments)
      : IncludeComments(include_comments),
        stream_(std::move(stream)),
        dropCheckAt_(kStreamDropAfter) {}

  // Grows while peeking when the tokens come from a stream.
  mutable vsksyntax::Tokens Tokens;
  size_t NextIndex = 0;
  bool IncludeComments = false;

  // The next deliverable token, not consumed. Past the end of the list, the final TokenEOF.
  [[gnu::always_inline]] Token Peek() const { return tokenAt(find()); }
  // Peek().Type, without making the token.
  [[gnu::always_inline]] TokenType PeekType() const { return find().Type; }
  // The next deliverable token, consumed together with the comments and newlines skipped on the
  // way.
  [[gnu::always_inline]] Token Read() {
    const found& f = find();
    const Token tok = tokenAt(f);
    NextIndex = f.Next;
    if (NextIndex >= dropCheckAt_) dropRead();
    return tok;
  }
  // Read() for a token the caller already knows, without making it.
  [[gnu::always_inline]] void Skip() {
    NextIndex = find().Next;
    if (NextIndex >= dropCheckAt_) dropRead();
  }
  // The type of the raw token right after Peek()'s, comments and newlines included (TokenEOF past
  // the end): inside a quoted template, where neither occurs, the token a Read would give next.
  TokenType RawTypeAfterNext() const {
    const size_t at = find().Next;
    if (at >= Tokens.size() && !fillMore()) return TokenEOF;
    return Tokens.TypeAt(at);
  }
  // The range of Peek().
  vsk::Range NextRange() const;
  // The source byte offsets [from, to) of NextRange() and of PrevRange(), without making a token
  // (a line comment standing for a newline keeps the comment's range).
  std::pair<size_t, size_t> NextOffsets() const {
    const size_t at = find().At;
    return {Tokens.StartAt(at), Tokens.EndAt(at)};
  }
  std::pair<size_t, size_t> PrevOffsets() const {
    if (NextIndex == 0) return NextOffsets();
    return {Tokens.StartAt(NextIndex - 1), Tokens.EndAt(NextIndex - 1)};
  }
  // The range of the raw token just before NextIndex (the last one read, possibly a comment that
  // stood for a newline); before anything was read, NextRange().
  vsk::Range PrevRange() const;

  // From now on newlines are delivered exactly when include is true.
  void PushIncludeNewlines(bool include,
                           std::source_location where = std::source_location::current()) {
    if constexpr (tracePeekerNewlinesStack) {
      newlineStackChanges.push_back({true, where, include});
    }
    if (newlineDepth_ % 64 == 0) [[unlikely]] {
      newlineWords_.push_back(newlineBits_);
      newlineBits_ = 0;
    }
    newlineBits_ = newlineBits_ << 1 | uint64_t{include};
    ++newlineDepth_;
    includeNewlines_ = include;
  }
  // Removes the top entry and gives it. Popping the base entry is a parser defect and stops the
  // program.
  bool PopIncludeNewlines(std::source_location where = std::source_location::current()) {
    if (newlineDepth_ <= 1) [[unlikely]] {
      unbalancedPop();
    }
    const bool include = (newlineBits_ & 1) != 0;
    newlineBits_ >>= 1;
    --newlineDepth_;
    if (newlineDepth_ % 64 == 0) [[unlikely]] {
      newlineBits_ = newlineWords_.back();
      newlineWords_.pop_back();
    }
    includeNewlines_ = (newlineBits_ & 1) != 0;
    if constexpr (tracePeekerNewlinesStack) {
      newlineStackChanges.push_back({false, where, include});
    }
    return include;
  }
  // Stops the program unless the stack holds exactly its base entry (a parser defect).
  void AssertEmptyIncludeNewlinesStack() const;

  // The next deliverable token from NextIndex and the index after it.
  std::pair<Token, size_t> nextToken() const;

 private:
  // Where the next deliverable token is: Tokens[At] (a line comment standing for a newline when
  // AsNewline), the index after it, and the kind it is delivered as (kept with the place, so that
  // peeking at the same token again reads no token record).
  struct found {
    size_t At = 0;
    size_t Next = 0;
    bool AsNewline = false;
    TokenType Type = TokenNil;
  };
  [[gnu::always_inline]] const found& find() const {
    if (foundFrom_ != NextIndex || foundNewlines_ != includeNewlines_) {
      // Nearly every search ends at its first token, which is then found here without a call.
      const size_t at = NextIndex;
      if (at < Tokens.size()) [[likely]] {
        const TokenType type = Tokens.TypeAt(at);
        if (type != TokenComment && type != TokenNewline) [[likely]] {
          foundFrom_ = at;
          foundNewlines_ = includeNewlines_;
          found_ = {at, at + 1, false, type};
          return found_;
        }
      }
      refind();
    }
    return found_;
  }
  // The search itself, from NextIndex past the comments and newlines the flag hides.
  void refind() const;
  // refind's result once the tokens have ended.
  [[gnu::noinline, gnu::cold]] void foundPastEnd() const;
  // The token f stands for, made from its record when asked for: the parser peeks at most tokens
  // only for their kind, and a token made in registers costs less than one kept and copied.
  [[gnu::always_inline]] Token tokenAt(const found& f) const {
    Token tok = Tokens[f.At];
    if (f.AsNewline) [[unlikely]] {
      asNewline(&tok);
    }
    return tok;
  }
  // Turns *tok, a line comment, into the newline it stands for, which keeps the comment's range.
  static void asNewline(Token* tok);
  // With a stream: drops the read tokens when enough of them have gathered.
  void dropRead();
  // Appends the stream's next batch to Tokens; false when there is no stream or it has ended. Kept
  // out of the search, which runs once per token while a batch is scanned once per many.
  [[gnu::noinline]] bool fillMore() const;

  bool includingNewlines() const { return includeNewlines_; }
  // The newline flags from the base entry to the top one.
  std::vector<bool> includeNewlinesFlags() const;
  [[noreturn, gnu::cold]] static void unbalancedPop();

  std::vector<peekerNewlineStackChange> newlineStackChanges;
  std::unique_ptr<tokenStream> stream_;  // null when Tokens holds the whole list
  // With a stream: how many read tokens make dropping them worthwhile (they are dropped only when
  // at least half the window has been read, so each token is moved at most about once), and the
  // NextIndex from which Read looks at dropping (never without a stream).
  static constexpr size_t kStreamDropAfter = 1024;
  size_t dropCheckAt_ = SIZE_MAX;

  // The last search's result, for NextIndex == foundFrom_ and the newline flag foundNewlines_:
  // the parser peeks at the same token several times before it reads it.
  bool includeNewlines_ = true;  // the top entry of the newline flags

  // The stack of newline flags, one bit an entry: the newest up to 64 in newlineBits_, the top one
  // in its lowest bit, and the full words of 64 older ones below them in newlineWords_. Pushes and
  // pops come in pairs around most constructs, and bits cost neither an allocation nor a bit
  // reference. The base entry (true) is never popped.
  uint64_t newlineBits_ = 1;
  size_t newlineDepth_ = 1;  // the number of entries
  std::vector<uint64_t> newlineWords_;

  mutable found found_;
  mutable size_t foundFrom_ = SIZE_MAX;
  mutable bool foundNewlines_ = false;
};

inline peeker newPeeker(Tokens tokens, bool include_comments) {
  return peeker(std::move(tokens), include_comments);
}

// One line per recorded change, indented four spaces per open push.
std::string formatPeekerNewlineStackChanges(const std::vector<peekerNewlineStackChange>& changes);

}  // namespace zvk::vsk::vsksyntax

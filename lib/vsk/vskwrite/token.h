// Writer tokens: native-syntax tokens that own their bytes and carry the count of spaces written
// before them. The formatter sets those counts; output writes spaces and bytes as they stand.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lib/base/error.h"
#include "lib/vsk/vsksyntax/token.h"

namespace zvk::vsk::vskwrite {

using vsksyntax::TokenType;

// One token to write. Tokens are shared: a token list and the node tree that produced it hold the
// same objects, so formatting the list formats the tree.
struct Token {
  TokenType Type = vsksyntax::TokenNil;
  std::string Bytes;
  int SpacesBefore = 0;
};
using TokenPtr = std::shared_ptr<Token>;

// A new token with no spaces before it.
TokenPtr NewToken(TokenType type, std::string bytes);

// Receives written bytes; takes all of them or fails.
using ByteSink = std::function<Result<size_t>(std::string_view bytes)>;

// What a write produced: the bytes written before any failure, and the failure.
struct [[nodiscard]] WriteResult {
  int64_t N = 0;
  std::optional<zvk::Error> Err;
};

class Tokens;

// Anything that appends its tokens, in order, to a token list (the node tree's contents).
class nodeContent {
 public:
  virtual ~nodeContent() = default;
  virtual void BuildTokens(Tokens& to) const = 0;
};

// An ordered list of shared tokens; also a content of the node tree (a raw run of tokens).
class Tokens : public std::vector<TokenPtr>, public nodeContent {
 public:
  using std::vector<TokenPtr>::vector;

  // The display width: spaces before each token plus the grapheme clusters of its bytes.
  int64_t Columns() const;
  // Writes each token's spaces and bytes as they stand (no formatting).
  WriteResult WriteTo(const ByteSink& w) const;
  // The written form in memory.
  std::string Bytes() const;
  void BuildTokens(Tokens& to) const override;
};

// Gives the tokens canonical whitespace in place: indentation by bracket depth, single spaces
// between tokens, and the "=" signs and trailing comments of consecutive lines aligned. Only
// SpacesBefore changes.
void format(Tokens& tokens);

}  // namespace zvk::vsk::vskwrite

/*
 * Formats positions and tokens for messages and converts a token's source text to a value chosen
 * by its type. Value passes numbers and quoted strings to strconv and heredocs to UnindentHeredoc,
 * and hands their failures on to the caller. Malformed text that the scanner let through, such as
 * the float "1e", is therefore refused here.
 */
#include "lib/vsklegacy/token/token.h"

#include <array>

#include "lib/vsklegacy/strconv/strconv.h"

namespace zvk::vsklegacy::token {

// An invalid position prints as "-", even when Filename is set.
std::string Pos::String() const {
  std::string s;
  if (IsValid()) {
    if (!Filename.empty()) s = Filename + ":";
    s += fmt::format("{}:{}", Line, Column);
  }
  return s.empty() ? "-" : s;
}

std::string TypeString(int t) {
  // Indexed by the type's number, so the order must match the token constants. Empty entries are
  // gaps and print as token(n).
  static constexpr std::array<std::string_view, 23> kNames = {
      "ILLEGAL", "EOF",    "COMMENT", "",       "IDENT",  "",    "NUMBER", "FLOAT",
      "BOOL",    "STRING", "HEREDOC", "",       "",       "",    "LBRACK", "LBRACE",
      "COMMA",   "PERIOD", "RBRACK",  "RBRACE", "ASSIGN", "ADD", "SUB"};
  if (t >= 0 && t < static_cast<int>(kNames.size()) && !kNames[static_cast<size_t>(t)].empty()) {
    return std::string(kNames[static_cast<size_t>(t)]);
  }
  return fmt::format("token({})", t);
}

std::string Token::String() const {
  return fmt::format("{} {} {}", Pos.String(), TypeString(Type), Text);
}

Result<token::Value> Token::Value() const {
  switch (Type) {
    case IDENT:
      return Text;
    case NUMBER: {
      auto v = strconv::ParseInt(Text);
      if (!v) return Fail(v.error());
      return *v;
    }
    case FLOAT: {
      auto v = strconv::ParseFloat(Text);
      if (!v) return Fail(v.error());
      return *v;
    }
    case BOOL:
      if (Text == "true") return true;
      if (Text == "false") return false;
      return Fail("unknown bool value: " + Text);
    case STRING: {
      // An empty text is how a JSON null arrives.
      if (Text.empty()) return std::string();
      auto v = JSON ? strconv::UnquoteStandard(Text) : strconv::Unquote(Text);
      if (!v) return Fail(Errorf("unquote {} err: {}", Text, v.error()));
      return *std::move(v);
    }
    case HEREDOC: {
      auto v = UnindentHeredoc(Text);
      if (!v) return Fail(v.error());
      return *std::move(v);
    }
    default:
      return Fail("unimplemented Value for type: " + TypeString(Type));
  }
}

Result<std::string> UnindentHeredoc(std::string_view t) {
  size_t i = t.find('\n');
  if (i == std::string_view::npos) return Fail("heredoc doesn't contain newline");
  // The opening line is i bytes long; a closing line of just the anchor is i-1 bytes with its
  // line feed ("<<" + anchor + "\n" against anchor + "\n").
  auto cut = [&](size_t tail) -> std::string_view {
    // An opening line and a tail that would overlap give empty text instead of a wrapped length.
    if (i + 1 + tail > t.size()) return {};
    return t.substr(i + 1, t.size() - tail - (i + 1));
  };
  // For "<<EOF\nhello\nEOF\n" i is 5, so 4 bytes come off the end and "hello\n" remains, line feed
  // included.
  if (t.size() < 3 || t[2] != '-') return std::string(cut(i - 1));

  std::string_view body = cut(i - 2);
  std::vector<std::string_view> lines;
  for (size_t start = 0;;) {
    size_t nl = body.find('\n', start);
    if (nl == std::string_view::npos) {
      lines.push_back(body.substr(start));
      break;
    }
    lines.push_back(body.substr(start, nl - start));
    start = nl + 1;
  }
  // With "<<-" the body ends in the white space before the closing anchor, and that is the
  // indentation to remove: "  a\n  " has the prefix "  " and gives "a\n".
  std::string_view prefix = lines.back();
  bool all = true;
  for (std::string_view l : lines) {
    if (!l.starts_with(prefix)) {
      all = false;
      break;
    }
  }
  // One line without the prefix, even an empty one, turns unindenting off. The prefix cannot be
  // empty here, so the extra byte cut off belongs to it, and the rest of the closing line's
  // indentation is trimmed.
  if (!all) {
    std::string_view s = cut(i - 1);
    size_t end = s.find_last_not_of(" \t");
    return std::string(end == std::string_view::npos ? std::string_view() : s.substr(0, end + 1));
  }
  std::string out;
  out.reserve(body.size());
  for (size_t k = 0; k + 1 < lines.size(); ++k) {
    out.append(lines[k].substr(prefix.size()));
    out.push_back('\n');
  }
  return out;
}

}  // namespace zvk::vsklegacy::token

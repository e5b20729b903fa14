/*
 * Turns a dynamic value into the tokens of a literal expression. The value is first flattened into
 * unspaced tokens by a loop over an explicit stack, and one formatting pass over the complete run
 * then sets the spacing. Strings and keys that can't stand bare share one quoting helper, which
 * escapes the text byte-safely before it becomes a token.
 */
#include "lib/vsk/vskwrite/generate.h"

#include <fmt/format.h>
#include <utf8proc.h>

#include <utility>
#include <variant>
#include <vector>

#include "lib/base/gofmt.h"
#include "lib/vsk/traversal.h"
#include "lib/vsk/vsksyntax/lex.h"

namespace zvk::vsk::vskwrite {

using namespace vsksyntax;  // NOLINT(build/namespaces): token kinds

namespace {

void appendString(Tokens& toks, std::string_view s) {
  toks.push_back(NewToken(TokenOQuote, "\""));
  std::string esc = escapeQuotedStringLit(s);
  // An empty string is just the two quote tokens, with no empty literal token between them.
  if (!esc.empty()) toks.push_back(NewToken(TokenQuotedLit, std::move(esc)));
  toks.push_back(NewToken(TokenCQuote, "\""));
}

// One piece of pending work: a value to spell, or a ready token to append.
using work = std::variant<dynval::Value, TokenPtr>;

void appendValue(Tokens& toks, const dynval::Value& root) {
  std::vector<work> stack{root};
  std::vector<work> pending;  // the pieces of one collection, in output order
  while (!stack.empty()) {
    work w = std::move(stack.back());
    stack.pop_back();
    if (auto* t = std::get_if<TokenPtr>(&w)) {
      toks.push_back(std::move(*t));
      continue;
    }
    // Refers into the local w and not into the stack, so it stays valid when the inserts below
    // make the stack reallocate.
    const dynval::Value& v = std::get<dynval::Value>(w);
    if (!v.IsKnown()) vsk::internal::Panic("cannot produce tokens for unknown value");
    if (v.IsMarked()) vsk::internal::Panic("value is marked, so must be unmarked first");
    // Has to come before the type checks, since a null still has a type but no content to read.
    // Null lists and null strings are thus both spelled "null".
    if (v.IsNull()) {
      toks.push_back(NewToken(TokenIdent, "null"));
      continue;
    }
    const dynval::Type& ty = v.Type();
    if (ty.IsBool()) {
      toks.push_back(NewToken(TokenIdent, v.AsBool() ? "true" : "false"));
    } else if (ty.IsNumber() && v.AsNumber().IsFinite()) {
      toks.push_back(NewToken(TokenNumberLit, v.AsNumber().String()));
    } else if (ty.IsString()) {
      appendString(toks, v.AsString());
    } else if (ty.IsList() || ty.IsSet() || ty.IsTuple()) {
      toks.push_back(NewToken(TokenOBrack, "["));
      pending.clear();
      bool first = true;
      for (const dynval::Value& e : v.AsValueSlice()) {
        if (!first) pending.emplace_back(NewToken(TokenComma, ","));
        first = false;
        pending.emplace_back(e);
      }
      pending.emplace_back(NewToken(TokenCBrack, "]"));
      // Pushed in reverse, because the stack is popped from its end. For [1, 2] pending holds 1,
      // comma, 2 and the closing bracket, so 1 ends up on top. A nested collection is thereby
      // written in full before the comma that follows it.
      stack.insert(stack.end(), std::make_move_iterator(pending.rbegin()),
                   std::make_move_iterator(pending.rend()));
    } else if (ty.IsMap() || ty.IsObject()) {
      toks.push_back(NewToken(TokenOBrace, "{"));
      pending.clear();
      const auto entries = v.AsValueMap();  // ascending byte order of the keys
      // Only a collection with entries gets a line break after the brace, so an empty one is
      // written as "{}".
      if (!entries.empty()) pending.emplace_back(NewToken(TokenNewline, "\n"));
      for (const auto& [key, e] : entries) {
        // A bare "for" would open a for expression when it is the first key, so it is quoted.
        if (ValidIdentifier(key) && key != "for") {
          pending.emplace_back(NewToken(TokenIdent, key));
        } else {
          // The key is quoted into a temporary run, because its tokens must wait in pending for
          // their turn. Appending them to toks directly would put every quoted key ahead of the
          // elements.
          Tokens kt;
          appendString(kt, key);
          for (TokenPtr& t : kt) pending.emplace_back(std::move(t));
        }
        pending.emplace_back(NewToken(TokenEqual, "="));
        pending.emplace_back(e);
        pending.emplace_back(NewToken(TokenNewline, "\n"));
      }
      pending.emplace_back(NewToken(TokenCBrace, "}"));
      stack.insert(stack.end(), std::make_move_iterator(pending.rbegin()),
                   std::make_move_iterator(pending.rend()));
    } else {
      // Infinities have no literal form: "+Inf" would read back as a reference.
      vsk::internal::Panic(fmt::format("cannot produce tokens for {}", v.GoString()).c_str());
    }
  }
}

}  // namespace

Tokens TokensForValue(const dynval::Value& v) {
  Tokens toks;
  appendValue(toks, v);
  // Runs once at the end, as aligning the equals signs needs all neighbouring lines to be present.
  format(toks);
  return toks;
}

std::string escapeQuotedStringLit(std::string_view s) {
  std::string out;
  if (s.empty()) return out;
  out.reserve(s.size());
  const auto* p = reinterpret_cast<const utf8proc_uint8_t*>(s.data());
  size_t i = 0;
  while (i < s.size()) {
    utf8proc_int32_t cp = 0;
    const utf8proc_ssize_t n =
        utf8proc_iterate(p + i, static_cast<utf8proc_ssize_t>(s.size() - i), &cp);
    size_t len = static_cast<size_t>(n);
    // On a bad byte the decoder returns a negative count. One byte is then skipped and replaced,
    // so the loop always advances: "a\xff\xfe" gives "a" and two replacement characters.
    if (n <= 0) {
      cp = 0xFFFD;
      len = 1;
    }
    switch (cp) {
      case '\t':
        out += "\\t";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '$':
      case '%':
        out += static_cast<char>(cp);
        // Only a sign directly before a brace would open a template, so "${x}" becomes "$${x}"
        // while "$x" and "50%" stay as they are.
        if (i + 1 < s.size() && s[i + 1] == '{') out += static_cast<char>(cp);
        break;
      default:
        if (IsPrint(static_cast<char32_t>(cp))) {
          appendRune(out, static_cast<char32_t>(cp));
        } else if (cp <= 0xFFFF) {
          out += fmt::format("\\u{:04x}", cp);
        } else {
          out += fmt::format("\\U{:08x}", cp);
        }
    }
    i += len;
  }
  return out;
}

void appendRune(std::string& buf, char32_t r) {
  // Four bytes are the longest UTF-8 encoding of one character.
  utf8proc_uint8_t tmp[4];
  const utf8proc_ssize_t n = utf8proc_encode_char(static_cast<utf8proc_int32_t>(r), tmp);
  buf.append(reinterpret_cast<const char*>(tmp), static_cast<size_t>(n));
}

}  // namespace zvk::vsk::vskwrite

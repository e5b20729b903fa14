// Text functions: chomp, indent, join, lower, split, strrev, substr, title, trim, trimprefix,
// trimspace, trimsuffix, upper.
#include <fmt/format.h>
#include <utf8proc.h>

#include <algorithm>

#include "lib/dynval/stdlib/stdlib.h"
#include "lib/dynval/stdlib/util.h"

namespace zvk::dynval::stdlib {
namespace {

using internal::ArgFail;
using internal::Graphemes;
using internal::MakeFunction;
using internal::Param;
using internal::Str;

// Calls fn(code point, bytes) for each code point of s; a byte that does not start a valid UTF-8
// sequence is passed as code point -1 with its single byte.
template <class Fn>
void ForEachCodePoint(std::string_view s, Fn&& fn) {
  // Each turn removes at least one byte, so the loop ends on any input. For "a", the byte FF and
  // "b", fn gets ('a', "a"), then (-1, the byte FF), then ('b', "b").
  while (!s.empty()) {
    utf8proc_int32_t cp = -1;
    auto n = utf8proc_iterate(reinterpret_cast<const utf8proc_uint8_t*>(s.data()),
                              static_cast<utf8proc_ssize_t>(s.size()), &cp);
    // A failed decode gives n below zero; stepping over a single byte lets decoding resume at the
    // next one, so one bad byte does not hide the valid text after it.
    std::size_t len = n > 0 ? static_cast<std::size_t>(n) : 1;
    fn(n > 0 ? cp : -1, s.substr(0, len));
    s.remove_prefix(len);
  }
}

// Four bytes are the longest UTF-8 encoding of a code point. Callers must handle the -1 from
// ForEachCodePoint themselves, as it has no encoding.
void AppendCodePoint(std::string& out, utf8proc_int32_t cp) {
  utf8proc_uint8_t buf[4];
  auto n = utf8proc_encode_char(cp, buf);
  out.append(reinterpret_cast<const char*>(buf), static_cast<std::size_t>(n));
}

// Maps one code point to exactly one other, without looking at its neighbours. The reserved size
// is only an estimate, as a mapping can change the byte length: "ẞ" takes three bytes and its
// lowercase "ß" two.
std::string MapCase(std::string_view s, utf8proc_int32_t (*map)(utf8proc_int32_t)) {
  std::string out;
  out.reserve(s.size());
  ForEachCodePoint(s, [&](utf8proc_int32_t cp, std::string_view bytes) {
    if (cp < 0) {
      // Bytes that are not valid UTF-8 have no case and are copied as they are.
      out.append(bytes);
    } else {
      AppendCodePoint(out, map(cp));
    }
  });
  return out;
}

// Unicode's simple uppercase mapping (UnicodeData.txt), as lower uses the simple lowercase one:
// "ß" has none and stays "ß" (utf8proc maps it to U+1E9E, which is only its lowercase's
// inverse; the full mapping would give "SS").
utf8proc_int32_t SimpleUpper(utf8proc_int32_t cp) { return cp == 0xDF ? cp : utf8proc_toupper(cp); }
// The simple titlecase mapping, which for "ß" is as empty as its simple uppercase one.
utf8proc_int32_t SimpleTitle(utf8proc_int32_t cp) { return cp == 0xDF ? cp : utf8proc_totitle(cp); }

// Tab, the line breaks and U+0085 are control characters in Unicode, not space separators, so the
// category test would miss them and they are listed by hand. Above U+00FF the category decides:
// U+3000 is a space, while the line separator U+2028, which has a category of its own, is not.
bool IsSpace(utf8proc_int32_t cp) {
  switch (cp) {
    case '\t':
    case '\n':
    case '\v':
    case '\f':
    case '\r':
    case ' ':
    case 0x85:
    case 0xA0:
      return true;
    default:
      return cp > 0xFF && utf8proc_category(cp) == UTF8PROC_CATEGORY_ZS;
  }
}

// Combining marks are not counted, and of the numeric categories only decimal digits are.
bool IsLetterOrDigit(utf8proc_int32_t cp) {
  switch (utf8proc_category(cp)) {
    case UTF8PROC_CATEGORY_LU:
    case UTF8PROC_CATEGORY_LL:
    case UTF8PROC_CATEGORY_LT:
    case UTF8PROC_CATEGORY_LM:
    case UTF8PROC_CATEGORY_LO:
    case UTF8PROC_CATEGORY_ND:
      return true;
    default:
      return false;
  }
}

// A word separator for title(): ASCII other than letters, digits and "_", and white space.
bool IsSeparator(utf8proc_int32_t cp) {
  // An invalid byte ends a word, so the letter after it gets its titlecase form. Returning here
  // also keeps negative values away from isalnum, which is not defined for them.
  if (cp < 0) return true;
  if (cp <= 0x7F) return !(std::isalnum(cp) || cp == '_');
  if (IsLetterOrDigit(cp)) return false;
  // Beyond ASCII only white space separates words: U+3000 does, but an em dash does not, unlike
  // the ASCII "-".
  return IsSpace(cp);
}

// Changes only the first code point of each word and leaves the rest alone, so "hello wORLD-x"
// becomes "Hello WORLD-X".
std::string Title(std::string_view s) {
  std::string out;
  // Starts as true so that the beginning of the text counts as the start of a word.
  bool prev_sep = true;
  ForEachCodePoint(s, [&](utf8proc_int32_t cp, std::string_view bytes) {
    if (cp < 0) {
      out.append(bytes);
    } else {
      AppendCodePoint(out, prev_sep ? SimpleTitle(cp) : cp);
    }
    prev_sep = IsSeparator(cp);
  });
  return out;
}

// Trims code points for which `drop` holds from the ends of s.
template <class Pred>
std::string_view TrimBy(std::string_view s, Pred drop, bool left, bool right) {
  if (left) {
    std::size_t cut = 0;
    // ForEachCodePoint cannot be left early, so this flag makes the remaining calls do nothing
    // once a kept code point is met.
    bool stop = false;
    ForEachCodePoint(s, [&](utf8proc_int32_t cp, std::string_view bytes) {
      if (stop) return;
      // Invalid bytes arrive as -1 and are kept without asking drop, so predicates need not expect
      // negative values.
      if (cp >= 0 && drop(cp)) {
        cut += bytes.size();
      } else {
        stop = true;
      }
    });
    s.remove_prefix(cut);
  }
  if (right) {
    // Walk the code points once, remembering where the last kept one ends.
    std::size_t pos = 0, keep_end = 0;
    ForEachCodePoint(s, [&](utf8proc_int32_t cp, std::string_view bytes) {
      pos += bytes.size();
      // Droppable code points inside the text survive because a later kept one moves keep_end past
      // them. For "a b  " with spaces dropped, keep_end is 1 after "a", 3 after "b" and stays
      // there, leaving "a b". If nothing is kept it stays 0 and the result is empty.
      if (!(cp >= 0 && drop(cp))) keep_end = pos;
    });
    s = s.substr(0, keep_end);
  }
  // The result is a view into the caller's text, so callers copy it before that text goes away.
  return s;
}

std::vector<std::string_view> SplitText(std::string_view s, std::string_view sep) {
  // Must come before the loop: find with an empty separator succeeds at 0 and removes nothing, so
  // the loop would never end.
  if (sep.empty()) return Graphemes(s);
  std::vector<std::string_view> out;
  for (;;) {
    std::size_t i = s.find(sep);
    if (i == std::string_view::npos) break;
    out.push_back(s.substr(0, i));
    s.remove_prefix(i + sep.size());
  }
  // What follows the last separator is a part even when empty, so n separators give n + 1 parts:
  // "a,,b" gives "a", "" and "b", and an empty text gives one empty part.
  out.push_back(s);
  return out;
}

Value StringList(const std::vector<std::string_view>& parts) {
  // With no element to take it from, the element type has to be stated for an empty list.
  if (parts.empty()) return ListValEmpty(Type::String());
  std::vector<Value> vals;
  vals.reserve(parts.size());
  for (std::string_view p : parts) vals.push_back(Str(p));
  return ListVal(std::move(vals));
}

Result<Value> Substr(std::span<const Value> args) {
  auto offset = internal::WholeNumber(args[1], 1, "offset");
  if (!offset) return std::unexpected(offset.error());
  auto length = internal::WholeNumber(args[2], 2, "length");
  if (!length) return std::unexpected(length.error());
  std::vector<std::string_view> g = Graphemes(args[0].AsString());
  const auto n = static_cast<std::int64_t>(g.size());
  // For "hello", offset -3 becomes 5 - 3 = 2, and an offset before the beginning, such as -10, is
  // raised to 0.
  std::int64_t start = *offset < 0 ? std::max<std::int64_t>(n + *offset, 0) : *offset;
  if (start >= n) return Str("");
  // The length is compared with what remains instead of being added to start first, as that sum
  // could overflow. With n = 5, start = 2 and the largest 64-bit length, 3 remain and end is 5.
  // The check above guarantees that at least one cluster remains.
  std::int64_t end = *length < 0 || *length >= n - start ? n : start + *length;
  std::string out;
  for (std::int64_t i = start; i < end; ++i) out.append(g[static_cast<std::size_t>(i)]);
  return Str(out);
}

Result<Value> Join(std::span<const Value> args) {
  // The lists are variadic, so a call with only a separator matches the signature and has to be
  // refused here.
  if (args.size() < 2) return Fail("at least one list is required");
  const std::string& sep = args[0].AsString();
  std::string out;
  // Shared by all lists, so a separator also goes between the last element of one list and the
  // first of the next. Testing whether out is empty would not do: joining "" and "a" with "," must
  // give ",a".
  bool first = true;
  for (std::size_t i = 1; i < args.size(); ++i) {
    std::int64_t k = 0;
    for (const Value& el : args[i].AsValueSlice()) {
      // k restarts with each list, so the message gives the position within the list that ArgFail
      // blames through i.
      if (el.IsNull()) return ArgFail(i, fmt::format("element {} is null", k));
      if (!first) out += sep;
      out += el.AsString();
      first = false;
      ++k;
    }
  }
  return Str(out);
}

// Padding follows each newline, so the first line stays as it was and a text ending in a newline
// gets trailing spaces.
Result<Value> Indent(std::span<const Value> args) {
  auto spaces = internal::WholeNumber(args[0], 0, "spaces");
  if (!spaces) return std::unexpected(spaces.error());
  if (*spaces < 0) return ArgFail(0, "spaces must not be negative");
  const std::string& s = args[1].AsString();
  const auto lines = static_cast<std::int64_t>(std::count(s.begin(), s.end(), '\n'));
  // The comparison of spaces alone comes first so that the product cannot overflow: with at most
  // 16777216 spaces it would take 2^39 newlines to exceed 64 bits.
  if (*spaces > 0 && lines > 0 &&
      (*spaces > kMaxFormatOutput ||
       lines * *spaces + static_cast<std::int64_t>(s.size()) > kMaxFormatOutput)) {
    return ArgFail(0, fmt::format("the result would be longer than {} bytes", kMaxFormatOutput));
  }
  const std::string pad(static_cast<std::size_t>(*spaces), ' ');
  std::string out;
  for (char c : s) {
    out += c;
    if (c == '\n') out += pad;
  }
  return Str(out);
}

// A function of one string giving a string.
Function StringToString(std::function<std::string(std::string_view)> fn) {
  return MakeFunction(
      {Param("str", Type::String())}, std::nullopt, StaticReturnType(Type::String()),
      [fn = std::move(fn)](std::span<const Value> args, const Type&) -> Result<Value> {
        return Str(fn(args[0].AsString()));
      });
}

// A function of two strings giving a string.
Function TwoStrings(std::string a, std::string b,
                    std::function<std::string(std::string_view, std::string_view)> fn) {
  // The names end up on the parameters, and a and b fix the order in which fn receives its
  // arguments.
  return MakeFunction(
      {Param(std::move(a), Type::String()), Param(std::move(b), Type::String())}, std::nullopt,
      StaticReturnType(Type::String()),
      [fn = std::move(fn)](std::span<const Value> args, const Type&) -> Result<Value> {
        return Str(fn(args[0].AsString(), args[1].AsString()));
      });
}

}  // namespace

// A carriage return is removed only together with the newline after it. "a\r\n\n" loses "\n", then
// "\r\n", and leaves "a"; a "\r" at the very end with no newline stays.
const Function& ChompFunc() {
  static const Function f = StringToString([](std::string_view s) {
    while (!s.empty() && s.back() == '\n') {
      s.remove_suffix(1);
      if (!s.empty() && s.back() == '\r') s.remove_suffix(1);
    }
    return std::string(s);
  });
  return f;
}

const Function& LowerFunc() {
  static const Function f =
      StringToString([](std::string_view s) { return MapCase(s, utf8proc_tolower); });
  return f;
}

const Function& UpperFunc() {
  static const Function f =
      StringToString([](std::string_view s) { return MapCase(s, SimpleUpper); });
  return f;
}

const Function& TitleFunc() {
  static const Function f = StringToString(Title);
  return f;
}

// Reverses the order of grapheme clusters but not the bytes within them, so an accent stays on its
// letter.
const Function& StrRevFunc() {
  static const Function f = StringToString([](std::string_view s) {
    std::vector<std::string_view> g = Graphemes(s);
    std::string out;
    out.reserve(s.size());
    for (auto it = g.rbegin(); it != g.rend(); ++it) out.append(*it);
    return out;
  });
  return f;
}

const Function& TrimSpaceFunc() {
  static const Function f = StringToString(
      [](std::string_view s) { return std::string(TrimBy(s, IsSpace, true, true)); });
  return f;
}

const Function& TrimFunc() {
  static const Function f =
      TwoStrings("str", "cutset", [](std::string_view s, std::string_view cutset) {
        std::vector<utf8proc_int32_t> cut;
        // The cutset is a set of single code points, not a string to match: a cluster made of
        // several contributes each one separately. An invalid byte adds -1, which has no effect
        // because TrimBy does not pass -1 to drop.
        ForEachCodePoint(cutset, [&](utf8proc_int32_t cp, std::string_view) { cut.push_back(cp); });
        auto drop = [&](utf8proc_int32_t cp) {
          return std::find(cut.begin(), cut.end(), cp) != cut.end();
        };
        return std::string(TrimBy(s, drop, true, true));
      });
  return f;
}

// Takes the prefix off once: "hehello" without "he" is "hello". A text that does not start with it
// comes back unchanged.
const Function& TrimPrefixFunc() {
  static const Function f = TwoStrings("str", "prefix", [](std::string_view s, std::string_view p) {
    if (s.starts_with(p)) s.remove_prefix(p.size());
    return std::string(s);
  });
  return f;
}

const Function& TrimSuffixFunc() {
  static const Function f = TwoStrings("str", "suffix", [](std::string_view s, std::string_view p) {
    if (s.ends_with(p)) s.remove_suffix(p.size());
    return std::string(s);
  });
  return f;
}

const Function& SplitFunc() {
  static const Function f =
      MakeFunction({Param("separator", Type::String()), Param("str", Type::String())}, std::nullopt,
                   StaticReturnType(Type::List(Type::String())),
                   [](std::span<const Value> args, const Type&) -> Result<Value> {
                     // The function takes the separator first, SplitText the text first, hence the
                     // swapped arguments.
                     return StringList(SplitText(args[1].AsString(), args[0].AsString()));
                   });
  return f;
}

// Substr blames arguments by position, so offset and length must stay at 1 and 2 in this list.
const Function& SubstrFunc() {
  static const Function f =
      MakeFunction({Param("str", Type::String()), Param("offset", Type::Number()),
                    Param("length", Type::Number())},
                   std::nullopt, StaticReturnType(Type::String()),
                   [](std::span<const Value> args, const Type&) { return Substr(args); });
  return f;
}

const Function& JoinFunc() {
  static const Function f =
      MakeFunction({Param("separator", Type::String())}, Param("lists", Type::List(Type::String())),
                   StaticReturnType(Type::String()),
                   [](std::span<const Value> args, const Type&) { return Join(args); });
  return f;
}

const Function& IndentFunc() {
  static const Function f =
      MakeFunction({Param("spaces", Type::Number()), Param("str", Type::String())}, std::nullopt,
                   StaticReturnType(Type::String()),
                   [](std::span<const Value> args, const Type&) { return Indent(args); });
  return f;
}

}  // namespace zvk::dynval::stdlib

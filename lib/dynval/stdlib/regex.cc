// regex and regexall: RE2 patterns; a pattern without capture groups gives the matched text,
// named groups an object of their texts, unnamed groups a tuple of them (null for a group that
// took no part in the match).
#include <fmt/format.h>
#include <re2/re2.h>

#include <map>
#include <memory>

#include "lib/dynval/stdlib/stdlib.h"
#include "lib/dynval/stdlib/util.h"

namespace zvk::dynval::stdlib {
namespace {

using internal::ArgFail;
using internal::MakeFunction;
using internal::Param;

// A pattern ready for matching, with what is needed to shape its results. Compile fills it and
// MatchValue reads it.
struct Compiled {
  // An RE2 can be neither copied nor moved, so the pointer is what lets Compiled be returned by
  // value.
  std::unique_ptr<RE2> re;
  std::vector<std::string> names;  // per group, empty for unnamed ones
  // True when there are groups and all of them have names; a mixture is refused by Compile.
  bool named = false;
  // The type of one match. For regexall it becomes the element type of the list.
  Type match_type;
};

Result<Compiled> Compile(const std::string& pattern) {
  RE2::Options opts;
  // Keeps RE2 from logging a bad pattern itself, since the error is returned to the caller.
  opts.set_log_errors(false);
  Compiled c;
  c.re = std::make_unique<RE2>(pattern, opts);
  // Must precede the group count, which is -1 for a pattern that failed to compile.
  if (!c.re->ok()) return ArgFail(0, "invalid regular expression pattern: " + c.re->error());
  const int n = c.re->NumberOfCapturingGroups();
  c.names.assign(static_cast<std::size_t>(n), "");
  for (const auto& [idx, name] : c.re->CapturingGroupNames()) {
    // RE2 numbers groups from 1, with 0 for the whole match, so group idx is stored at idx - 1.
    c.names[static_cast<std::size_t>(idx - 1)] = name;
  }
  std::size_t named = 0;
  for (const std::string& s : c.names) named += s.empty() ? 0 : 1;
  // Two groups with one name give named = 1 against a size of 2 and are refused; 0 or 2 would
  // pass.
  if (named != 0 && named != c.names.size()) {
    return ArgFail(0,
                   "invalid regular expression pattern: can't mix named and unnamed capture "
                   "groups");
  }
  c.named = named != 0;
  if (n == 0) {
    c.match_type = Type::String();
  } else if (c.named) {
    std::vector<std::pair<std::string, Type>> attrs;
    for (const std::string& s : c.names) attrs.emplace_back(s, Type::String());
    c.match_type = Type::Object(std::move(attrs));
  } else {
    c.match_type = Type::Tuple(std::vector<Type>(c.names.size(), Type::String()));
  }
  return c;
}

// Builds a value of the shape match_type describes, so the branches here have to stay in step with
// those in Compile.
Value MatchValue(const Compiled& c, const std::vector<re2::StringPiece>& groups) {
  if (c.names.empty()) return StringVal(std::string_view(groups[0].data(), groups[0].size()));
  auto text = [&](std::size_t i) {
    const re2::StringPiece g = groups[i + 1];
    // A null data pointer marks a group that took no part, unlike one that matched empty text. For
    // (a)|(b) on "b" the result is null and "b".
    return g.data() == nullptr ? NullVal(Type::String())
                               : StringVal(std::string_view(g.data(), g.size()));
  };
  if (c.named) {
    std::vector<std::pair<std::string, Value>> attrs;
    for (std::size_t i = 0; i < c.names.size(); ++i) attrs.emplace_back(c.names[i], text(i));
    return ObjectVal(std::move(attrs));
  }
  std::vector<Value> elems;
  for (std::size_t i = 0; i < c.names.size(); ++i) elems.push_back(text(i));
  return TupleVal(std::move(elems));
}

// Every non-overlapping match, leftmost first; an empty match right after a match is skipped.
std::vector<Value> Matches(const Compiled& c, const std::string& s, bool first_only) {
  std::vector<Value> out;
  std::vector<re2::StringPiece> groups(c.names.size() + 1);
  const re2::StringPiece text(s);
  std::size_t pos = 0;
  std::ptrdiff_t prev_end = -1;
  // pos may equal the length, so an empty match at the very end is still found. With a* on "baac"
  // the matches are "", "aa" and "", the empty one right after "aa" being skipped.
  while (pos <= s.size()) {
    // The whole text is passed with a start position instead of a substring, so ^ does not match
    // again at pos and \b still sees the character before it.
    if (!c.re->Match(text, pos, s.size(), RE2::UNANCHORED, groups.data(),
                     static_cast<int>(groups.size()))) {
      break;
    }
    const auto start = static_cast<std::size_t>(groups[0].data() - s.data());
    const std::size_t end = start + groups[0].size();
    if (!(groups[0].empty() && static_cast<std::ptrdiff_t>(start) == prev_end)) {
      out.push_back(MatchValue(c, groups));
      if (first_only) break;
    }
    prev_end = static_cast<std::ptrdiff_t>(end);
    if (end > start) {
      pos = end;
    } else {
      // Step over one UTF-8 sequence.
      std::size_t step = 1;
      // Continuation bytes have 10 as their top bits, so after an empty match before a two-byte é
      // the step is 2 and the next search does not begin inside it.
      while (start + step < s.size() &&
             (static_cast<unsigned char>(s[start + step]) & 0xC0) == 0x80)
        ++step;
      pos = start + step;
    }
  }
  return out;
}

Function RegexFunction(bool all) {
  return MakeFunction(
      {Param("pattern", Type::String()), Param("string", Type::String())}, std::nullopt,
      [all](std::span<const Value> args) -> Result<Type> {
        // The result type depends on the pattern's groups, so it stays dynamic until the pattern
        // is known.
        if (!args[0].IsKnown()) return Type::Dynamic();
        auto c = Compile(args[0].AsString());
        if (!c) return std::unexpected(c.error());
        return all ? Type::List(c->match_type) : c->match_type;
      },
      [all](std::span<const Value> args, const Type& ret) -> Result<Value> {
        auto c = Compile(args[0].AsString());
        if (!c) return std::unexpected(c.error());
        std::vector<Value> found = Matches(*c, args[1].AsString(), !all);
        // An empty list has no element to take its type from, so it comes from the declared return
        // type.
        if (all) return found.empty() ? ListValEmpty(ret.ElementType()) : ListVal(std::move(found));
        // No match is an error for regex, while regexall answers it with an empty list.
        if (found.empty()) return ArgFail(1, "pattern did not match any part of the given string");
        return found[0];
      });
}

}  // namespace

const Function& RegexFunc() {
  static const Function f = RegexFunction(false);
  return f;
}

const Function& RegexAllFunc() {
  static const Function f = RegexFunction(true);
  return f;
}

}  // namespace zvk::dynval::stdlib

/*
 * Sends legacy configuration text to the JSON or the native parser, chosen by its first non-blank
 * character, and checks single assignments on top of that. CheckAssignment builds a text, runs it
 * through Parse like any other input, and then inspects the tree.
 */
#include "lib/vsklegacy/vsk.h"

#include <string>

#include "lib/vsklegacy/json/parser/parser.h"
#include "lib/vsklegacy/parser/parser.h"
#include "lib/vsklegacy/strconv/strconv.h"

namespace zvk::vsklegacy {

LexMode lexMode(std::string_view src) {
  while (!src.empty()) {
    strconv::Rune r = strconv::DecodeRune(src);
    if (!strconv::IsSpace(r.r)) return r.r == '{' ? LexMode::kJSON : LexMode::kVSK;
    // White space can take several bytes in UTF-8, so the step is the decoded size.
    src.remove_prefix(static_cast<std::size_t>(r.size));
  }
  return LexMode::kVSK;
}

namespace {

Result<ast::FilePtr> parse(std::string_view src, bool error_on_duplicate_keys) {
  switch (lexMode(src)) {
    case LexMode::kVSK:
      return error_on_duplicate_keys ? parser::Parse(src)
                                     : parser::ParseDontErrorOnDuplicateKeys(src);
    case LexMode::kJSON:
      return json::parser::Parse(src);
    default:
      return Fail("unknown config format");
  }
}

}  // namespace

Result<ast::FilePtr> Parse(std::string_view src) { return parse(src, true); }

Result<void> CheckAssignment(std::string_view key, std::string_view value) {
  std::string text = fmt::format("{} = {}", key, value);
  auto f = Parse(text);
  if (!f) {
    // The parser's own text may quote the value (a sensitive variable's, say): only the
    // position is kept.
    if (const auto* pe = f.error().As<parser::PosError>()) {
      return Fail(
          fmt::format("the value is not valid legacy configuration text (at {} of \"{} = "
                      "<value>\")",
                      pe->Pos.String(), key));
    }
    return Fail("the value is not valid legacy configuration text");
  }
  auto root = ast::As<ast::ObjectList>((*f)->Node);
  bool one = root && root->Items.size() == 1;
  if (one) {
    const auto& item = root->Items.front();
    // The size test comes first because front() needs an element. The key is compared as written,
    // so a quoted key does not match an unquoted one.
    one = item->Keys.size() == 1 && item->Keys.front()->Token.Text == key &&
          item->Assign.IsValid() && item->Val;
  }
  if (!one)
    return Fail("the value must be exactly one value of the variable, with nothing after it");
  return {};
}

}  // namespace zvk::vsklegacy

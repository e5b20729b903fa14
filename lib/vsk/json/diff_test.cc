// Differential test against nlohmann-json: over generated documents, mutations of them and the
// fuzz seeds, whatever it accepts (root object or array) parses here without diagnostics to equal
// values, and whatever it rejects is an error here, apart from the documented differences (a
// byte-order mark, malformed UTF-8 and lone surrogates, numbers or nesting beyond the limits).
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <random>
#include <sstream>
#include <string>

#include "lib/dynval/value.h"
#include "lib/vsk/json/tree.h"

namespace zvk::vsk::json {
namespace {

namespace dv = zvk::dynval;
using njson = nlohmann::json;

// Writes random JSON text straight into a string, drawing each choice from one seeded engine.
// Document gives valid JSON and Mutate may break it, so both the accepting and the rejecting side
// get exercised.
class Generator {
 public:
  explicit Generator(uint32_t seed) : rng_(seed) {}

  std::string Document() {
    std::string out;
    ws(out);
    // The root is an object or an array, since check compares values only for those.
    if (pick(2) == 0) {
      object(out, 0);
    } else {
      array(out, 0);
    }
    ws(out);
    return out;
  }

  // A few random byte edits drawn from the characters that matter to JSON.
  std::string Mutate(std::string doc) {
    static constexpr std::string_view kBytes = "{}[],:\"\\/ \n\t\r0123456789+-.eEtrufalsn=\x01\x7f";
    const int edits = 1 + pick(3);
    // An erase can empty the document, and pick(0) would then divide by zero, so the loop stops
    // there.
    for (int i = 0; i < edits && !doc.empty(); ++i) {
      const size_t at = pick(static_cast<int>(doc.size()));
      const char c = kBytes[pick(static_cast<int>(kBytes.size()))];
      switch (pick(3)) {
        case 0:
          doc.erase(at, 1);
          break;
        case 1:
          // at is below the size, so an insertion lands before an existing byte and nothing is
          // added after the last one.
          doc.insert(doc.begin() + static_cast<ptrdiff_t>(at), c);
          break;
        default:
          doc[at] = c;
      }
    }
    return doc;
  }

 private:
  // A number from 0 to n - 1; n must be positive. The plain remainder gives the same choices with
  // any standard library, which the standard distributions do not promise.
  int pick(int n) { return static_cast<int>(rng_() % static_cast<uint32_t>(n)); }

  void ws(std::string& out) {
    static constexpr std::string_view kWs[] = {"", "", " ", "\n", "\t", "\r\n  "};
    out += kWs[pick(6)];
  }

  void string(std::string& out) {
    // Each piece is complete in itself: the surrogate pair is one entry, so only a mutation can
    // split it and leave half behind.
    static constexpr std::string_view kPieces[] = {"a",         "key",          "x_1",
                                                   " ",         "\\\"",         "\\\\",
                                                   "\\/",       "\\n",          "\\t",
                                                   "\\u00e9",   "\\u0041",      "\\ud83d\\ude00",
                                                   "\xC3\xA9",  "\xE2\x82\xAC", "\xF0\x9F\x91\x8D",
                                                   "e\xCC\x81", "${x}",         "%{"};
    out += '"';
    const int n = pick(5);
    for (int i = 0; i < n; ++i) out += kPieces[pick(std::size(kPieces))];
    out += '"';
  }

  void number(std::string& out) {
    if (pick(2) == 0) out += '-';
    // to_string writes no leading zeros, which JSON forbids in the integer part; the fraction
    // below may be any digits.
    out += std::to_string(pick(3) == 0 ? 0 : pick(1000000));
    if (pick(2) == 0) out += "." + std::to_string(pick(100000));
    // The largest positive exponent is 299, so even 999999e299, about 1e305, stays within a
    // double's range.
    if (pick(4) == 0) out += (pick(2) ? "e" : "E-") + std::to_string(pick(300));
  }

  void value(std::string& out, int depth) {
    // Beyond depth 5 only cases 0 to 3 remain, which do not recurse. A value at depth 5 may still
    // open a container at depth 6, so with the root at depth 0 at most seven containers nest.
    // Strings hold two of the cases and come up twice as often as numbers.
    switch (pick(depth > 5 ? 4 : 6)) {
      case 0:
        string(out);
        break;
      case 1:
        number(out);
        break;
      case 2:
        out += std::array<const char*, 3>{"true", "false", "null"}[pick(3)];
        break;
      case 3:
        string(out);
        break;
      case 4:
        object(out, depth + 1);
        break;
      default:
        array(out, depth + 1);
    }
  }

  void object(std::string& out, int depth) {
    out += '{';
    const int n = pick(5);
    for (int i = 0; i < n; ++i) {
      if (i) out += ',';
      ws(out);
      out += "\"k" + std::to_string(i) + "\"";  // unique names: JSON leaves duplicates open
      ws(out);
      out += ':';
      ws(out);
      value(out, depth);
      ws(out);
    }
    out += '}';
  }

  void array(std::string& out, int depth) {
    out += '[';
    const int n = pick(5);
    for (int i = 0; i < n; ++i) {
      if (i) out += ',';
      ws(out);
      value(out, depth);
      ws(out);
    }
    out += ']';
  }

  std::mt19937 rng_;
};

// Looks through nested arrays and objects for an infinite or NaN float; integers, other scalars
// and empty containers pass.
bool allFinite(const njson& j) {
  if (j.is_number_float()) return std::isfinite(j.get<double>());
  if (j.is_structured()) {
    for (const auto& e : j) {
      if (!allFinite(e)) return false;
    }
  }
  return true;
}

bool isHex(std::string_view s) {
  // The length test is needed because find_first_not_of also finds nothing wrong with an empty
  // string.
  return s.size() == 4 && s.find_first_not_of("0123456789abcdefABCDEF") == std::string_view::npos;
}

// Where nlohmann-json and this syntax are meant to differ: a byte-order mark, malformed UTF-8, a
// surrogate escape that is not part of a pair.
bool documentedDifference(std::string_view doc) {
  if (doc.starts_with("\xEF\xBB\xBF")) return true;
  for (size_t i = 0; i < doc.size(); ++i) {
    const auto c = static_cast<unsigned char>(doc[i]);
    if (c >= 0x80) {
      // Well-formed sequences only: the lead byte's length and continuation bytes.
      const size_t len = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC2 ? 2 : 0;
      // Length 0 marks a byte that cannot lead a sequence: a stray continuation byte, or 0xC0 and
      // 0xC1. A sequence cut off by the end of the document is malformed too.
      if (len == 0 || i + len > doc.size() || c > 0xF4) return true;
      for (size_t k = 1; k < len; ++k) {
        if ((static_cast<unsigned char>(doc[i + k]) & 0xC0) != 0x80) return true;
      }
      // Some lead bytes narrow the second byte further: after 0xE0 and 0xF0 low values would be
      // overlong forms, after 0xED high values would encode surrogates, and after 0xF4 they would
      // pass U+10FFFF.
      if ((c == 0xE0 && static_cast<unsigned char>(doc[i + 1]) < 0xA0) ||
          (c == 0xED && static_cast<unsigned char>(doc[i + 1]) > 0x9F) ||
          (c == 0xF0 && static_cast<unsigned char>(doc[i + 1]) < 0x90) ||
          (c == 0xF4 && static_cast<unsigned char>(doc[i + 1]) > 0x8F)) {
        return true;
      }
      // The loop's own increment steps over the remaining byte of the sequence.
      i += len - 1;
      continue;
    }
    if (c != '\\' || i + 6 > doc.size()) continue;
    // Without this skip, an escaped backslash followed by the plain text ud800 would be read as a
    // surrogate escape.
    if (doc[i + 1] == '\\') {
      ++i;  // an escaped backslash
      continue;
    }
    if (doc[i + 1] != 'u' || !isHex(doc.substr(i + 2, 4))) continue;
    const unsigned cp = std::stoul(std::string(doc.substr(i + 2, 4)), nullptr, 16);
    // A low surrogate met here stands alone, since a proper pair is skipped whole below.
    if (cp >= 0xDC00 && cp <= 0xDFFF) return true;
    if (cp >= 0xD800 && cp <= 0xDBFF) {
      // An escape takes six bytes, so the partner must fill bytes i + 6 to i + 11; with fewer
      // left, next is empty and the high surrogate counts as alone.
      const std::string_view next = i + 12 <= doc.size() ? doc.substr(i + 6, 6) : "";
      if (next.size() != 6 || next[0] != '\\' || next[1] != 'u' || !isHex(next.substr(2))) {
        return true;
      }
      const unsigned lo = std::stoul(std::string(next.substr(2)), nullptr, 16);
      if (lo < 0xDC00 || lo > 0xDFFF) return true;
      // Together with the loop's increment this moves 12 bytes on, past both escapes.
      i += 11;
    }
  }
  return false;
}

// Walks both values in step, with the type nlohmann-json found deciding what is expected. path
// grows on the way down, for example .k0[2], and shows in failure messages.
void expectEqual(const dv::Value& v, const njson& j, const std::string& path) {
  SCOPED_TRACE(path);
  const dv::Type& t = v.Type();
  switch (j.type()) {
    case njson::value_t::null:
      EXPECT_TRUE(v.IsNull());
      return;
    case njson::value_t::boolean:
      ASSERT_TRUE(t.IsBool());
      EXPECT_EQ(v.AsBool(), j.get<bool>());
      return;
    case njson::value_t::string:
      ASSERT_TRUE(t.IsString());
      // The expected text goes through StringVal as well, so any change it makes to a string
      // applies to both sides.
      EXPECT_EQ(v.AsString(), dv::StringVal(j.get<std::string>()).AsString());
      return;
    case njson::value_t::number_integer:
    case njson::value_t::number_unsigned:
    case njson::value_t::number_float:
      ASSERT_TRUE(t.IsNumber());
      // Compared as doubles because nlohmann-json keeps fractional numbers only to that precision.
      EXPECT_EQ(v.AsNumber().ToDouble(), j.get<double>());
      return;
    case njson::value_t::array: {
      ASSERT_TRUE(t.IsTuple());
      ASSERT_EQ(v.LengthInt(), j.size());
      size_t i = 0;
      v.ForEachElement([&](const dv::Value&, const dv::Value& e) {
        expectEqual(e, j[i], path + "[" + std::to_string(i) + "]");
        ++i;
        return true;
      });
      return;
    }
    case njson::value_t::object: {
      ASSERT_TRUE(t.IsObject());
      // Equal sizes, together with every expected name being found below, leave no room for extra
      // attributes.
      ASSERT_EQ(v.LengthInt(), j.size());
      for (const auto& [k, e] : j.items()) {
        ASSERT_TRUE(t.HasAttribute(k)) << k;
        expectEqual(v.GetAttr(k), e, path + "." + k);
      }
      return;
    }
    default:
      FAIL() << "unexpected nlohmann-json type";
  }
}

int compared = 0;  // documents whose values were compared

// Runs one document through both parsers. If nlohmann-json rejects it, an error is required here
// unless a documented difference applies; if it accepts, the parse must be clean and the evaluated
// values equal.
void check(std::string_view doc) {
  SCOPED_TRACE(std::string(doc.substr(0, 200)));
  njson j;
  bool rejected = false;
  try {
    j = njson::parse(doc);
  } catch (const njson::out_of_range&) {
    return;  // a number beyond a double's range: accepted here, by design
  } catch (const njson::exception&) {
    rejected = true;
  }
  auto [tree, root, diags] = ParseTree(doc, "t.json", vsk::InitialPos, true);
  if (rejected) {
    if (!documentedDifference(doc)) {
      EXPECT_TRUE(diags.HasErrors());
    }
    return;
  }
  // A mutation can leave a bare scalar as the root, which nlohmann-json accepts; such documents
  // are left out of the comparison.
  if (!j.is_structured() || !allFinite(j) || documentedDifference(doc)) return;
  ASSERT_TRUE(diags.empty()) << diags.Error();
  ++compared;
  auto [v, eval_diags] = NodeExpression(tree, root)->Value(nullptr);
  // Duplicate names are left open by JSON: nlohmann-json keeps the last, evaluation here reports
  // them and keeps the first.
  for (const auto& d : eval_diags) {
    // Generated names are unique within an object, but an edit can turn k1 into k0.
    if (d->Summary == "Duplicate object attribute") return;
  }
  ASSERT_TRUE(eval_diags.empty()) << eval_diags.Error();
  expectEqual(v, j, "");
}

TEST(Differential, GeneratedDocumentsAndMutations) {
  Generator gen(20261214);
  for (int i = 0; i < 2000; ++i) {
    const std::string doc = gen.Document();
    check(doc);
    // Each mutation starts from the same valid document, so edits do not pile up beyond the three
    // that Mutate may make.
    for (int k = 0; k < 3; ++k) check(gen.Mutate(doc));
    // A failed assertion inside check only leaves check, so the loop has to stop itself to keep
    // the output to the first bad document.
    if (HasFailure()) return;
  }
  // Guards against a run that passes because check returned early almost everywhere: of 8000
  // documents, 2000 generated and 6000 mutated, more than 1500 must reach the counter.
  EXPECT_GT(compared, 1500);
}

TEST(Differential, FuzzSeeds) {
  const char* root = std::getenv("ZVK_SOURCE_DIR");
  ASSERT_NE(root, nullptr) << "ZVK_SOURCE_DIR is not set";
  int count = 0;
  for (const auto& entry : std::filesystem::directory_iterator(std::filesystem::path(root) /
                                                               "lib/vsk/json/fuzz/seeds")) {
    // Binary mode keeps the bytes as they are, line endings included.
    std::ifstream in(entry.path(), std::ios::binary);
    std::ostringstream ss;
    ss << in.rdbuf();
    check(ss.str());
    ++count;
  }
  // An empty seed directory would otherwise let the test pass without checking anything.
  EXPECT_GT(count, 0);
}

}  // namespace
}  // namespace zvk::vsk::json

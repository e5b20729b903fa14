#include "lib/json/fast.h"

#include <simdjson.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "lib/json/hex.h"
#include "lib/json/rules.h"

namespace zvk::json {
namespace {

using nlohmann::json;
namespace od = simdjson::ondemand;

static_assert(kFastReadPadding >= simdjson::SIMDJSON_PADDING);

// Decodes the escapes of a JSON string's contents `raw` (between its quotes, already checked for
// UTF-8 and control characters) into `dst`, which has room for raw.size() bytes (no escape decodes
// longer than it is written), or only checks them when `dst` is null. Gives the decoded length,
// or -1 on an escape that is not JSON's or a surrogate escape without its pair: those texts are
// the tolerant reader's. Runs without escapes are copied whole.
ptrdiff_t Decode(std::string_view raw, char* dst) {
  const char* p = raw.data();
  const char* const end = p + raw.size();
  char* d = dst;
  while (p < end) {
    const char* bs = static_cast<const char*>(std::memchr(p, '\\', static_cast<size_t>(end - p)));
    const char* const run_end = bs == nullptr ? end : bs;
    if (d != nullptr) {
      std::memcpy(d, p, static_cast<size_t>(run_end - p));
      d += run_end - p;
    }
    if (bs == nullptr) break;
    if (bs + 1 >= end) return -1;
    const char e = bs[1];
    p = bs + 2;
    char plain = 0;
    switch (e) {
      case '"':
        plain = '"';
        break;
      case '\\':
        plain = '\\';
        break;
      case '/':
        plain = '/';
        break;
      case 'b':
        plain = '\b';
        break;
      case 'f':
        plain = '\f';
        break;
      case 'n':
        plain = '\n';
        break;
      case 'r':
        plain = '\r';
        break;
      case 't':
        plain = '\t';
        break;
      case 'u': {
        size_t i = static_cast<size_t>(p - raw.data());
        const int hi = internal::Hex4(raw, i);
        if (hi < 0) return -1;
        i += 4;
        uint32_t cp = static_cast<uint32_t>(hi);
        if (cp >= 0xDC00 && cp <= 0xDFFF) return -1;  // a low half first
        if (cp >= 0xD800 && cp <= 0xDBFF) {
          if (i + 6 > raw.size() || raw[i] != '\\' || raw[i + 1] != 'u') return -1;
          const int lo = internal::Hex4(raw, i + 2);
          if (lo < 0xDC00 || lo > 0xDFFF) return -1;
          i += 6;
          cp = 0x10000 + ((cp - 0xD800) << 10) + (static_cast<uint32_t>(lo) - 0xDC00);
        }
        p = raw.data() + i;
        if (d != nullptr) d += internal::EncodeUTF8(d, cp);
        continue;
      }
      default:
        return -1;
    }
    if (d != nullptr) *d++ = plain;
  }
  return d == nullptr ? 0 : d - dst;
}

// The text of a JSON string's contents `raw` with its escapes decoded into `*out`, or only checked
// when `out` is null; false where Decode fails.
bool Unescape(std::string_view raw, std::string* out) {
  if (out == nullptr) return Decode(raw, nullptr) >= 0;
  ptrdiff_t n = -1;
  out->resize_and_overwrite(raw.size(), [&](char* dst, size_t) {
    n = Decode(raw, dst);
    return n < 0 ? size_t{0} : static_cast<size_t>(n);
  });
  return n >= 0;
}

// The contents of the string value whose token (from its opening quote, with the white space
// after it) is `token`.
std::string_view StringContents(std::string_view token) {
  while (!token.empty() && (token.back() == ' ' || token.back() == '\t' || token.back() == '\n' ||
                            token.back() == '\r')) {
    token.remove_suffix(1);
  }
  if (token.size() < 2) return {};
  return token.substr(1, token.size() - 2);
}

// Gives pages of the text that the walk has passed back to the system as it goes, so that the
// text and the value built from it are never held in full at once. Only pages wholly inside the
// text are given back, and only on the walk that builds, after a walk that checked the whole
// text: the caller's text is never needed again then.
class Releaser {
 public:
  Releaser(const char* begin, const char* end) : end_(end) {
    const uintptr_t page = static_cast<uintptr_t>(sysconf(_SC_PAGESIZE));
    page_ = page;
    next_ = (reinterpret_cast<uintptr_t>(begin) + page - 1) & ~(page - 1);
  }
  // The walk is at `at`: what lies a page and more before it may go.
  void Passed(const char* at) {
    if (at >= end_) return;
    const uintptr_t upto = (reinterpret_cast<uintptr_t>(at) - page_) & ~(page_ - 1);
    if (upto < next_ + kStep) return;
    // Freed pages read as zeros when touched again; nothing reads them.
    (void)madvise(reinterpret_cast<void*>(next_), upto - next_, MADV_DONTNEED);
    next_ = upto;
  }

 private:
  static constexpr uintptr_t kStep = 1 << 20;
  const char* end_;
  uintptr_t page_ = 4096;
  uintptr_t next_;
};

// One open array or object of a walk.
struct Open {
  bool object = false;
  od::object_iterator member, members_end;
  od::array_iterator element, elements_end;
  std::string key;  // the member whose value is being built, in an object
  json built;
};

// Walks the document in order on a stack of its own (the depth is the sender's, the thread's stack
// is not). Without `out`, it checks what the parser leaves unchecked until a value is read: every
// scalar, every escape, every key, the depth (at most `max_depth`) and that nothing follows the
// value, and notes in `*zero` whether a number read as a zero double. With `out`, on a document
// it has checked, it builds the nlohmann value that ParseBounded builds for the same text: a
// non-negative integer is unsigned, a negative one signed, and a repeated key keeps its last
// value; `release` then gives back the text behind it. False when the check fails.
bool Walk(od::document& doc, size_t max_depth, bool* zero, json* out, Releaser* release) {
  std::vector<Open> stack;
  // Reads the value `v` (of the document when `root`): opens a frame for a container, or gives
  // the scalar's value (when building) in `value`.
  auto enter = [&](auto& v, json& value) -> bool {
    od::json_type type;
    if (v.type().get(type) != simdjson::SUCCESS) return false;
    switch (type) {
      case od::json_type::array: {
        if (stack.size() + 1 > max_depth) return false;
        od::array a;
        if (v.get_array().get(a) != simdjson::SUCCESS) return false;
        Open f;
        if (a.begin().get(f.element) != simdjson::SUCCESS) return false;
        if (a.end().get(f.elements_end) != simdjson::SUCCESS) return false;
        if (out != nullptr) f.built = json::array();
        stack.push_back(std::move(f));
        return true;
      }
      case od::json_type::object: {
        if (stack.size() + 1 > max_depth) return false;
        od::object o;
        if (v.get_object().get(o) != simdjson::SUCCESS) return false;
        Open f;
        f.object = true;
        if (o.begin().get(f.member) != simdjson::SUCCESS) return false;
        if (o.end().get(f.members_end) != simdjson::SUCCESS) return false;
        if (out != nullptr) f.built = json::object();
        stack.push_back(std::move(f));
        return true;
      }
      case od::json_type::string: {
        std::string_view token;
        simdjson::simdjson_result<std::string_view> t = v.raw_json_token();
        if (std::move(t).get(token) != simdjson::SUCCESS) return false;
        if (release != nullptr) release->Passed(token.data());
        const std::string_view raw = StringContents(token);
        if (out == nullptr) return Unescape(raw, nullptr);
        std::string s;
        if (!Unescape(raw, &s)) return false;
        value = std::move(s);
        return true;
      }
      case od::json_type::number: {
        od::number n;
        if (v.get_number().get(n) != simdjson::SUCCESS) return false;
        switch (n.get_number_type()) {
          case od::number_type::signed_integer: {
            const int64_t i = n.get_int64();
            value = i < 0 ? json(i) : json(static_cast<uint64_t>(i));
            break;
          }
          case od::number_type::unsigned_integer:
            value = n.get_uint64();
            break;
          default:
            value = n.get_double();
            if (zero != nullptr && n.get_double() == 0) *zero = true;
            break;
        }
        return true;
      }
      case od::json_type::boolean: {
        bool b = false;
        if (v.get_bool().get(b) != simdjson::SUCCESS) return false;
        value = b;
        return true;
      }
      case od::json_type::null: {
        bool null = false;
        if (v.is_null().get(null) != simdjson::SUCCESS || !null) return false;
        value = nullptr;
        return true;
      }
    }
    return false;
  };
  // Places a finished value into the innermost open container, or as the result.
  auto place = [&](json&& value) {
    if (out == nullptr) return;
    if (stack.empty()) {
      *out = std::move(value);
      return;
    }
    Open& top = stack.back();
    if (top.object) {
      top.built.get_ref<json::object_t&>().insert_or_assign(std::move(top.key), std::move(value));
    } else {
      top.built.get_ref<json::array_t&>().push_back(std::move(value));
    }
  };

  // A document of one scalar is the tolerant reader's: this reader is for documents of many
  // values, and the parser tells no end of a lone scalar.
  od::json_type root;
  if (doc.type().get(root) != simdjson::SUCCESS ||
      (root != od::json_type::array && root != od::json_type::object)) {
    return false;
  }
  json value;
  if (!enter(doc, value)) return false;
  // A frame's iterator moves on only once the value it gave is read whole.
  bool started = false;
  while (!stack.empty()) {
    Open& top = stack.back();
    if (started) {
      if (top.object) {
        ++top.member;
      } else {
        ++top.element;
      }
    }
    started = true;
    const size_t depth = stack.size();
    value = nullptr;
    if (top.object) {
      if (top.member == top.members_end) {
        json done = std::move(top.built);
        stack.pop_back();
        place(std::move(done));
        continue;
      }
      od::field field;
      if ((*top.member).get(field) != simdjson::SUCCESS) return false;
      std::string_view key;
      if (field.unescaped_key().get(key) != simdjson::SUCCESS) return false;
      if (out != nullptr) top.key.assign(key);
      od::value v = field.value();
      if (!enter(v, value)) return false;
    } else {
      if (top.element == top.elements_end) {
        json done = std::move(top.built);
        stack.pop_back();
        place(std::move(done));
        continue;
      }
      od::value v;
      if ((*top.element).get(v) != simdjson::SUCCESS) return false;
      if (!enter(v, value)) return false;
    }
    if (stack.size() == depth) {
      place(std::move(value));
    } else {
      started = false;  // the new frame starts at its first value
    }
  }
  // Nothing follows the value: the document's walk has passed its last token.
  const char* rest = nullptr;
  return doc.current_location().get(rest) == simdjson::OUT_OF_BOUNDS;
}

}  // namespace

bool ParseFast(std::string& text, nlohmann::json& out, ParseOptions opts) {
  // A byte order mark is for the tolerant reader to judge.
  if (std::string_view(text).starts_with(kByteOrderMark)) return false;
  // The reader looks past the end of the text by up to its padding; the capacity holds it.
  text.reserve(text.size() + kFastReadPadding);
  od::parser parser;
  // One more level than the bound, so that the bound itself is judged by the walk, as
  // ParseBounded judges it.
  if (parser.allocate(text.size(), opts.max_depth + 1) != simdjson::SUCCESS) return false;
  // Refused here: invalid UTF-8 and unescaped control characters; by the walk that checks: lone
  // surrogate escapes, numbers beyond 64-bit integers and doubles, too deep a nesting, and
  // anything but white space after the value.
  od::document doc;
  if (parser.iterate(text.data(), text.size(), text.capacity()).get(doc) != simdjson::SUCCESS) {
    return false;
  }
  // The parser reads a number too small for a double (1e-400) as zero without a word, where the
  // tolerant reader names it: a zero read here is checked against the text, which tells 0.0 from
  // 1e-400.
  bool zero = false;
  if (!Walk(doc, opts.max_depth, &zero, nullptr, nullptr)) return false;
  if (zero && FirstNumberBelowRange(text)) return false;
  // The text is read once more to build the value, and given back as that goes.
  doc.rewind();
  Releaser release(text.data(), text.data() + text.size());
  json built;
  if (!Walk(doc, opts.max_depth, nullptr, &built, &release)) {
    // The first walk read the same text: a second that fails is a fault of this reader.
    std::fprintf(stderr, "json: the fast reader failed on a text it had checked\n");
    std::abort();
  }
  std::string().swap(text);
  out = std::move(built);
  return true;
}

}  // namespace zvk::json

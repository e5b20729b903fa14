// A streaming JSON writer whose bytes match what the agent's peers produce and expect:
// members in the order the caller writes them, map keys in byte order (WriteSortedMap),
// "<", ">" and "&" escaped unless HTML escaping is off, U+2028/U+2029 escaped, invalid UTF-8
// replaced by \ufffd, integers in decimal and floats in their shortest round-trip form.
#pragma once

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "lib/base/error.h"

namespace zvk::json {

// Appends `s` as a JSON string literal (quotes included). Control characters are written as
// \n, \r, \t or \u00xx; with `escape_html`, "<", ">" and "&" as \u003c, \u003e, \u0026.
void AppendString(std::string& out, std::string_view s, bool escape_html = true);

// Length of the valid UTF-8 sequence starting at s[i] (s[i] >= 0x80), or 0 when the bytes there
// do not form one (overlong forms, surrogates and code points above U+10FFFF are invalid).
size_t ValidUTF8Sequence(std::string_view s, size_t i);

// Appends a number in the shortest form that reads back to the same value: plain decimal
// notation for magnitudes in [1e-6, 1e21) and exponent form outside ("1e-7", "1e+21").
// NaN and infinities are not JSON: they append nothing and return an error.
[[nodiscard]] Result<void> AppendDouble(std::string& out, double v);
// The same for a 32-bit float (shortest digits that read back to the same float).
[[nodiscard]] Result<void> AppendFloat(std::string& out, float v);

void AppendInt(std::string& out, int64_t v);
void AppendUint(std::string& out, uint64_t v);

// Writes one JSON value into a string, adding the commas and colons. The caller writes object
// members in the order they must appear. The first error (a NaN, an infinity, or a
// caller-reported error) sticks and is returned by `status`; the output is then incomplete.
class Writer {
 public:
  explicit Writer(std::string& out, bool escape_html = true) : out_(&out), html_(escape_html) {}

  void SetEscapeHTML(bool on) { html_ = on; }
  // Indenting mode: each member and element on a line of its own, indented by `indent` once per
  // level, a blank after each member's colon, empty objects and arrays as "{}" and "[]". An
  // empty `indent` (the default) writes the compact form. Raw values are copied as they are.
  void SetIndent(std::string_view indent) { indent_ = indent; }
  bool EscapeHTML() const { return html_; }

  Writer& BeginObject();
  Writer& EndObject();
  Writer& BeginArray();
  Writer& EndArray();
  // An object member's name; the member's value is written next.
  Writer& Key(std::string_view name);

  Writer& String(std::string_view s);
  Writer& Int(int64_t v);
  Writer& Uint(uint64_t v);
  Writer& Double(double v);
  Writer& Float(float v);
  Writer& Bool(bool v);
  Writer& Null();
  // A value that is already valid JSON text, copied unchanged.
  Writer& Raw(std::string_view json);

  // Records an error found by a caller while producing a value (first one wins).
  void Fail(Error err) {
    if (!err_) err_ = std::move(err);
  }
  bool ok() const { return !err_.has_value(); }
  [[nodiscard]] Result<void> status() const {
    if (err_) return zvk::Fail(*err_);
    return {};
  }

  std::string& out() { return *out_; }

 private:
  void BeforeValue();
  void NewLine(size_t depth);

  std::string* out_;
  bool html_;
  std::string indent_;
  // One entry per open object or array: whether a member or element has been written.
  std::vector<bool> has_items_;
  bool after_key_ = false;
  std::optional<Error> err_;
};

// Writes `entries` (a range of pairs whose first is convertible to std::string_view) as a JSON
// object with keys in ascending byte order; `write_value(writer, value)` writes each value.
template <class Range, class F>
void WriteSortedMap(Writer& w, const Range& entries, F&& write_value) {
  std::vector<const std::decay_t<decltype(*std::begin(entries))>*> sorted;
  for (const auto& e : entries) sorted.push_back(&e);
  std::stable_sort(sorted.begin(), sorted.end(), [](const auto* a, const auto* b) {
    return std::string_view(a->first) < std::string_view(b->first);
  });
  w.BeginObject();
  for (const auto* e : sorted) {
    w.Key(e->first);
    write_value(w, e->second);
  }
  w.EndObject();
}

}  // namespace zvk::json

#include "internal/sanitizer/sanitizer.h"

#include <memory>

#include "lib/json/value.h"
#include "lib/zvjson/codec.h"
#include "lib/zvjson/plan.h"

namespace zvk::sanitizer {
namespace {

// Appends the document and a newline to `output`, or nothing when writing fails.
template <class T>
Result<void> WriteDocument(const T& doc, std::string& output) {
  const std::size_t start = output.size();
  // The buffer gets its exact size first: its length is counted in a pass that keeps only a few
  // kilobytes, since growing it by doubling would hold two copies of the document at once.
  std::size_t length = 0;
  {
    std::string chunk;
    zvjson::Encoder counter(chunk, [&](std::string_view c) { length += c.size(); });
    zvjson::Encode(counter, doc);
    if (auto st = counter.Finish(); !st) return st;
  }
  output.reserve(start + length + 1);
  zvjson::Encoder e(output);
  zvjson::Encode(e, doc);
  auto st = e.Finish();
  if (!st) {
    output.resize(start);
    return st;
  }
  output.push_back('\n');
  return {};
}

// Sanitizes the document while writing it, without holding its records: a pass that counts the
// output's bytes, then one that writes them into a buffer of that size. `walk` is
// StreamSanitizer::Plan or ::State. False when the document cannot be written so (the record
// path then reports why); nothing is appended then.
template <class Walk>
bool SanitizeStreaming(std::string_view input, std::string& output, const SanitizationOptions& opts,
                       Walk walk) {
  auto parsed = json::Document::ParseView(input, zvjson::kReadLimits);
  if (!parsed) return false;
  auto s = zvsanitization::StreamSanitizer::New(opts);
  if (!s) return false;
  auto doc = std::make_shared<const json::Document>(std::move(*parsed));
  std::size_t length = 0;
  {
    std::string chunk;
    zvjson::Encoder counter(chunk, [&](std::string_view c) { length += c.size(); });
    if (!((*s).*walk)(doc, counter, false) || !counter.Finish()) return false;
  }
  const std::size_t start = output.size();
  output.reserve(start + length + 1);
  zvjson::Encoder e(output);
  if (!((*s).*walk)(doc, e, true) || !e.Finish()) {
    output.resize(start);
    return false;
  }
  output.push_back('\n');
  return true;
}

// Reads a document of type T, sanitizes it with `sanitize` and writes it; `name` names the
// record in the errors, `what` the document. The streaming path writes every document that it
// can; the records give the result, and the exact error, for the others.
template <class T, class F, class Walk>
Result<void> Sanitize(std::string_view input, std::string& output, const SanitizationOptions& opts,
                      F sanitize, Walk walk, std::string_view name, std::string_view what) {
  if (SanitizeStreaming(input, output, opts, walk)) return {};
  T doc;
  if (auto r = zvjson::UnmarshalView(input, doc); !r) {
    return Fail(Errorf("failed to unmarshal zvjson.{}: {}", name, r.error()));
  }
  if (auto r = sanitize(&doc, opts); !r) {
    return Fail(Errorf("failed to sanitize zvjson.{}: {}", name, r.error()));
  }
  if (auto r = WriteDocument(doc, output); !r) {
    return Fail(Errorf("failed to encode sanitized {}: {}", what, r.error()));
  }
  return {};
}

}  // namespace

Result<void> ZorvaneSanitizer::SanitizePlan(std::string_view input, std::string& output,
                                            const SanitizationOptions& opts) const {
  return Sanitize<zvjson::Plan>(input, output, opts, zvsanitization::SanitizePlan,
                                &zvsanitization::StreamSanitizer::Plan, "Plan", "plan");
}

Result<void> ZorvaneSanitizer::SanitizeState(std::string_view input, std::string& output,
                                             const SanitizationOptions& opts) const {
  return Sanitize<zvjson::State>(input, output, opts, zvsanitization::SanitizeState,
                                 &zvsanitization::StreamSanitizer::State, "State", "state");
}

}  // namespace zvk::sanitizer

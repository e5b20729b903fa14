#include "internal/sanitizer/sanitizer.h"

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

// Reads a document of type T, sanitizes it with `sanitize` and writes it; `name` names the
// record in the errors, `what` the document.
template <class T, class F>
Result<void> Sanitize(std::string_view input, std::string& output, const SanitizationOptions& opts,
                      F sanitize, std::string_view name, std::string_view what) {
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
  return Sanitize<zvjson::Plan>(input, output, opts, zvsanitization::SanitizePlan, "Plan", "plan");
}

Result<void> ZorvaneSanitizer::SanitizeState(std::string_view input, std::string& output,
                                             const SanitizationOptions& opts) const {
  return Sanitize<zvjson::State>(input, output, opts, zvsanitization::SanitizeState, "State",
                                 "state");
}

}  // namespace zvk::sanitizer

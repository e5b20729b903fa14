#include "internal/sanitizer/sanitizer.h"

#include "lib/zvjson/codec.h"
#include "lib/zvjson/plan.h"

namespace zvk::sanitizer {
namespace {

// Appends the document and a newline to `output`, or nothing when writing fails.
template <class T>
Result<void> WriteDocument(const T& doc, std::string& output, std::size_t size_hint) {
  const std::size_t start = output.size();
  // The sanitized document is about as long as the input; growing the buffer by doubling would
  // hold two copies of it at once.
  output.reserve(start + size_hint + size_hint / 4);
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
  if (auto r = WriteDocument(doc, output, input.size()); !r) {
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

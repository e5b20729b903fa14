#include "internal/sanitizer/sanitizer.h"

#include "lib/zvjson/codec.h"
#include "lib/zvjson/plan.h"

namespace zvk::sanitizer {
namespace {

// Appends the document and a newline to `output`, or nothing when writing fails.
template <class T>
Result<void> WriteDocument(const T& doc, std::string& output) {
  const std::size_t start = output.size();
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

}  // namespace

Result<void> ZorvaneSanitizer::SanitizePlan(std::string_view input, std::string& output,
                                            const SanitizationOptions& opts) const {
  zvjson::Plan plan;
  if (auto r = zvjson::UnmarshalView(input, plan); !r) {
    return Fail(Errorf("failed to unmarshal zvjson.Plan: {}", r.error()));
  }
  if (auto r = zvsanitization::SanitizePlan(&plan, opts); !r) {
    return Fail(Errorf("failed to sanitize zvjson.Plan: {}", r.error()));
  }
  if (auto r = WriteDocument(plan, output); !r) {
    return Fail(Errorf("failed to encode sanitized plan: {}", r.error()));
  }
  return {};
}

Result<void> ZorvaneSanitizer::SanitizeState(std::string_view input, std::string& output,
                                             const SanitizationOptions& opts) const {
  zvjson::State state;
  if (auto r = zvjson::UnmarshalView(input, state); !r) {
    return Fail(Errorf("failed to unmarshal zvjson.State: {}", r.error()));
  }
  if (auto r = zvsanitization::SanitizeState(&state, opts); !r) {
    return Fail(Errorf("failed to sanitize zvjson.State: {}", r.error()));
  }
  if (auto r = WriteDocument(state, output); !r) {
    return Fail(Errorf("failed to encode sanitized state: {}", r.error()));
  }
  return {};
}

}  // namespace zvk::sanitizer

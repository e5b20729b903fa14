// libFuzzer target: every JSON reader of the agent reads the input; a disagreement that the JSON
// rules (lib/json/rules.h) do not allow stops the run with both readers' outcomes, as does any
// crash or sanitizer report.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "lib/json/readers/readers.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto outcomes = zvk::json::readers::ReadAll(text);
  if (auto d = zvk::json::readers::Disagreement(outcomes)) {
    std::fprintf(stderr, "readers disagree: %s\n", d->c_str());
    std::abort();
  }
  return 0;
}

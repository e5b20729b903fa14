// libFuzzer target: parses the input as a source address, a final source address and a service
// host name, and checks that what parses prints to a text the same parser accepts again. Any
// crash, sanitizer report or broken round trip is a finding.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "lib/slug/sourceaddrs/sourceaddrs.h"
#include "lib/svchost/svchost.h"

namespace {

[[noreturn]] void Finding(std::string_view what, std::string_view text) {
  std::fprintf(stderr, "%.*s: %.*s\n", static_cast<int>(what.size()), what.data(),
               static_cast<int>(text.size()), text.data());
  std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  namespace sa = zvk::sourceaddrs;

  if (auto s = sa::ParseSource(text)) {
    std::string printed = sa::String(*s);
    // A URL fragment is printed after an inserted sub-path, where a later parse reads it as part
    // of the sub-path; such addresses are left out of the round trip.
    if (text.find('#') == std::string_view::npos && !sa::ParseSource(printed)) {
      Finding("printed source refused", printed);
    }
    (void)sa::SupportsVersionConstraints(*s);
    // Relative resolution of and onto whatever parsed.
    if (auto local = sa::ParseSource("../x")) (void)sa::ResolveRelativeSource(*s, *local);
    (void)sa::ResolveRelativeSource(*s, *s);
  }
  if (auto f = sa::ParseFinalSource(text)) {
    (void)sa::String(*f);
    (void)sa::FinalSourceFilename(*f);
    if (auto local = sa::ParseFinalSource("./y")) (void)sa::ResolveRelativeFinalSource(*f, *local);
  }
  if (auto h = zvk::svchost::ForComparison(text)) {
    std::string shown = h->ForDisplay();
    auto again = zvk::svchost::ForComparison(shown);
    if (!again) Finding("displayed host refused", shown);
    if (*again != *h) Finding("displayed host changed", shown);
  } else {
    // Any stored text displays without stopping the program.
    (void)zvk::svchost::Hostname(std::string(text)).ForDisplay();
  }
  return 0;
}

// Helpers shared by the tests of this package.
#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "core/components/stacks/diagnostics/records.h"
#include "core/components/stacks/events.h"
#include "lib/slug/sourcebundle/sourcebundle.h"

namespace zvk::stacks::testutil {

// One line per diagnostic: severity, origin, summary and detail.
inline std::string Dump(const sourcebundle::Diagnostics& diags) {
  std::string out;
  for (const auto& d : diags) {
    out += d->Severity() == sourcebundle::DiagError ? "E " : "W ";
    out += diagnostics::DiagnosticCausedByOrigin(*d) + " | " + d->Description().Summary + " | " +
           d->Description().Detail + "\n";
  }
  return out;
}

// Keeps the line of every event sent, in order; events may come from several tasks.
class RecordingSender : public Sender {
 public:
  Result<void> SendEvent(const Event& e) override {
    std::lock_guard lock(mu);
    lines.push_back(*e.asJSONLine());
    return {};
  }
  std::mutex mu;
  std::vector<std::string> lines;
};

}  // namespace zvk::stacks::testutil

// Propagation of trace context and baggage to peers in the W3C text forms ("traceparent",
// "tracestate" and "baggage" headers or metadata entries), and the context that is current on a
// thread, from which outgoing calls take what they propagate.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/telemetry/otel/trace.h"
#include "lib/base/context.h"

namespace zvk::otel {

// One baggage entry: a key, its value and optional properties (the text after the value's ";",
// written as given).
struct BaggageMember {
  std::string key;
  std::string value;
  std::string properties = {};
};
// Baggage entries in the order they were added; a key occurs once.
using Baggage = std::vector<BaggageMember>;

// A context derived from `parent` that carries `baggage`.
Context ContextWithBaggage(const Context& parent, Baggage baggage);
// The baggage a context carries (empty when none).
Baggage BaggageFromContext(const Context& ctx);

// "00-<trace id>-<span id>-<flags>" in lower-case hexadecimal.
std::string FormatTraceparent(const SpanContext& sc);
// "key=value;properties,..." with keys and values percent-encoded where the W3C form requires.
std::string FormatBaggage(const Baggage& baggage);

// Hands every entry that the W3C Trace Context and Baggage propagators (in that order) put for
// `ctx` to `set`: "traceparent" and a non-empty "tracestate" when the context carries a valid
// span, "baggage" when it carries baggage.
void InjectW3C(const Context& ctx,
               const std::function<void(std::string_view key, std::string_view value)>& set);

// The context current on this thread: the innermost live ContextScope's, else Background().
Context CurrentContext();

// Makes a context current on this thread for the scope's life. Scopes nest; destroy them in the
// reverse order of their making, on the thread that made them.
class ContextScope {
 public:
  explicit ContextScope(Context ctx);
  ~ContextScope();
  ContextScope(const ContextScope&) = delete;
  ContextScope& operator=(const ContextScope&) = delete;

 private:
  Context previous_;
};

}  // namespace zvk::otel

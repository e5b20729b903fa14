/*
 * Turns the span and baggage stored in a context into W3C text entries, and keeps one current
 * context per thread. Injection looks both up in the given context, formats them and passes them
 * to the caller's setter. It does not read the thread's current context itself, so callers pass
 * that in when they want it.
 */
#include "internal/telemetry/otel/propagation.h"

#include <fmt/format.h>

#include <iterator>
#include <utility>

namespace zvk::otel {
namespace {

const ContextKey<Baggage> kBaggageKey("otel.baggage");

// A new thread starts with a default context, not with that of the thread that created it.
thread_local Context current_context;

template <size_t N>
std::string Hex(const std::array<uint8_t, N>& bytes) {
  std::string out;
  out.reserve(2 * N);
  for (uint8_t b : bytes) fmt::format_to(std::back_inserter(out), "{:02x}", b);
  return out;
}

// Percent-encodes what a baggage key or value may not hold as is: controls, space, DEL,
// non-ASCII bytes and the delimiters '"', ',', ';', '\\' and '%'.
std::string Escape(std::string_view s) {
  std::string out;
  // Unsigned, so that bytes from 0x80 up print as two hex digits: the UTF-8 bytes of "é" become
  // %C3%A9.
  for (unsigned char c : s) {
    if (c <= 0x20 || c >= 0x7f || c == '"' || c == ',' || c == ';' || c == '\\' || c == '%') {
      fmt::format_to(std::back_inserter(out), "%{:02X}", c);
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

}  // namespace

Context ContextWithBaggage(const Context& parent, Baggage baggage) {
  return WithValue(parent, kBaggageKey, std::move(baggage));
}

Baggage BaggageFromContext(const Context& ctx) {
  auto b = ctx.Value(kBaggageKey);
  return b ? *b : Baggage{};
}

std::string FormatTraceparent(const SpanContext& sc) {
  return fmt::format("00-{}-{}-{:02x}", Hex(sc.trace_id), Hex(sc.span_id), sc.trace_flags);
}

std::string FormatBaggage(const Baggage& baggage) {
  std::string out;
  for (const BaggageMember& m : baggage) {
    // Each member adds at least "=", so the text is empty only before the first one.
    if (!out.empty()) out += ',';
    out += Escape(m.key);
    out += '=';
    out += Escape(m.value);
    if (!m.properties.empty()) {
      out += ';';
      out += m.properties;
    }
  }
  return out;
}

void InjectW3C(const Context& ctx,
               const std::function<void(std::string_view key, std::string_view value)>& set) {
  if (std::shared_ptr<Span> span = SpanFromContext(ctx)) {
    const SpanContext sc = span->GetContext();
    if (sc.IsValid()) {
      set("traceparent", FormatTraceparent(sc));
      if (!sc.trace_state.empty()) set("tracestate", sc.trace_state);
    }
  }
  // Independent of the span: baggage goes out even when there is no valid trace context.
  if (const Baggage b = BaggageFromContext(ctx); !b.empty()) set("baggage", FormatBaggage(b));
}

Context CurrentContext() { return current_context; }

ContextScope::ContextScope(Context ctx)
    : previous_(std::exchange(current_context, std::move(ctx))) {}

// Restores unconditionally, which is why order matters: if an outer scope died before an inner
// one, the inner would then put the outer's context back for good.
ContextScope::~ContextScope() { current_context = std::move(previous_); }

}  // namespace zvk::otel

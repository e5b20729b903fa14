// The span stack of one telemetry scope: units of work run inside spans of a tracer provider,
// nested work nests its spans, every new span carries the scope's attributes, and code may add
// "debug." attributes to the innermost open span. Spans of work running at the same time in one
// scope nest in the order they were started; parallel work gets scopes of its own (NewChild).
#pragma once

#include <functional>
#include <memory>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "internal/telemetry/otel/attribute.h"
#include "internal/telemetry/otel/trace.h"
#include "lib/base/context.h"
#include "lib/base/error.h"

namespace zvk::tracing {

using TraceFunc = std::function<Result<void>()>;
using TraceContextFunc = std::function<Result<void>(const Context&)>;

class Stack;
using StackPtr = std::shared_ptr<Stack>;

class Stack {
 public:
  // A stack whose tracer is the provider's tracer `name` and whose top-level spans start under
  // `base`.
  static StackPtr NewStack(std::shared_ptr<otel::TracerProvider> provider, std::string_view name,
                           Context base = Background());

  // Runs `fn` inside a span named `name`; a failure sets the span's error status with the error's
  // text. The function's result is returned unchanged. While `fn` runs, the span's context is the
  // thread's current context (otel::CurrentContext), which outgoing calls propagate.
  Result<void> Trace(std::string_view name, const TraceFunc& fn);
  // The same, giving `fn` a context derived from `ctx` that carries the span, so that spans
  // started through it become the span's children.
  Result<void> TraceContext(const Context& ctx, std::string_view name, const TraceContextFunc& fn);

  // Every span started later in this scope, or in a child made later, carries the attribute
  // (converted as otel::ToAttrValue does).
  template <class T>
  void SetAttribute(std::string_view key, const T& value) {
    AddAttribute(otel::KeyValue{std::string(key), otel::ToAttrValue(value)});
  }
  void AddAttribute(otel::KeyValue kv);

  // Sets "debug.<key>" on the innermost open span, if any.
  template <class T>
  void Debug(std::string_view key, const T& value) {
    AddDebug(key, otel::ToAttrValue(value));
  }
  void AddDebug(std::string_view key, otel::AttrValue value);

  // The innermost open span, or null.
  std::shared_ptr<otel::Span> Span() const;

  // A stack of the same provider with a tracer named `name`, whose top-level spans start under
  // the span open here now (or this scope's base context), with a copy of the attributes.
  StackPtr NewChild(std::string_view name) const;

 private:
  struct Frame {
    const Stack* stack;
    Context ctx;
    std::shared_ptr<otel::Span> span;
  };
  Stack() = default;
  std::shared_ptr<Frame> Start(std::string_view name);
  void End(const std::shared_ptr<Frame>& frame, const Result<void>& result);

  std::shared_ptr<otel::TracerProvider> provider_;
  std::shared_ptr<otel::Tracer> tracer_;
  mutable std::shared_mutex l_;  // guards frames_ and attrs_
  std::vector<std::shared_ptr<Frame>> frames_;
  otel::Attributes attrs_;
};

// Null-safe forms: on an absent stack Trace and TraceContext just run the function (with the
// given context) and return its result; NewChild returns null.
Result<void> Trace(const StackPtr& s, std::string_view name, const TraceFunc& fn);
Result<void> TraceContext(const StackPtr& s, const Context& ctx, std::string_view name,
                          const TraceContextFunc& fn);
StackPtr NewChild(const StackPtr& s, std::string_view name);

}  // namespace zvk::tracing

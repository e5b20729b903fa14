/*
 * Keeps a stack of open spans per scope, so that nested Trace calls become nested spans without
 * passing a context by hand. Start pushes a frame whose parent is the current top, the function
 * runs with that span as the current context, and End pops it. One lock guards the frames and the
 * scope's attributes; it is not held while the traced function runs, so that function may trace
 * again.
 */
#include "internal/telemetry/tracing/tracing.h"

#include <mutex>
#include <utility>

#include "internal/telemetry/otel/propagation.h"

namespace zvk::tracing {

StackPtr Stack::NewStack(std::shared_ptr<otel::TracerProvider> provider, std::string_view name,
                         Context base) {
  StackPtr s(new Stack());
  s->provider_ = std::move(provider);
  s->tracer_ = s->provider_->GetTracer(name);
  // The bottom frame has a context but no span and is not popped. It gives the first span its
  // parent, and it is why a size of one means that no span is open.
  s->frames_.push_back(std::make_shared<Frame>(Frame{s.get(), std::move(base), nullptr}));
  return s;
}

std::shared_ptr<Stack::Frame> Stack::Start(std::string_view name) {
  std::unique_lock lock(l_);
  const Context& parent = frames_.back()->ctx;
  auto [ctx, span] = tracer_->Start(parent, name);
  if (!attrs_.empty()) span->SetAttributes(attrs_);
  auto f = std::make_shared<Frame>(Frame{this, std::move(ctx), std::move(span)});
  frames_.push_back(f);
  return f;
}

void Stack::End(const std::shared_ptr<Frame>& frame, const Result<void>& result) {
  // The status must be set before the span ends, since an ended span ignores it.
  if (!result) frame->span->SetStatus(otel::StatusCode::kError, result.error().Message());
  std::unique_lock lock(l_);
  // Spans opened inside this one and still open end with it; a frame no longer on the stack
  // ends every open span of the scope.
  while (frames_.size() > 1) {
    std::shared_ptr<Frame> top = std::move(frames_.back());
    frames_.pop_back();
    top->span->End();
    if (top == frame) break;
  }
}

Result<void> Stack::Trace(std::string_view name, const TraceFunc& fn) {
  auto f = Start(name);
  Result<void> r;
  if (fn) {
    // Calls to peers made by `fn` propagate the span.
    otel::ContextScope scope(f->ctx);
    r = fn();
  }
  End(f, r);
  return r;
}

Result<void> Stack::TraceContext(const Context& ctx, std::string_view name,
                                 const TraceContextFunc& fn) {
  auto f = Start(name);
  // The span's parent comes from the stack, not from ctx; ctx only supplies the other values that
  // fn sees.
  Context with_span = otel::ContextWithSpan(ctx, f->span);
  Result<void> r;
  if (fn) {
    otel::ContextScope scope(with_span);
    r = fn(with_span);
  }
  End(f, r);
  return r;
}

void Stack::AddAttribute(otel::KeyValue kv) {
  std::unique_lock lock(l_);
  attrs_.push_back(std::move(kv));
}

void Stack::AddDebug(std::string_view key, otel::AttrValue value) {
  std::shared_lock lock(l_);
  if (frames_.size() <= 1) return;
  frames_.back()->span->SetAttributes(
      {otel::KeyValue{"debug." + std::string(key), std::move(value)}});
}

std::shared_ptr<otel::Span> Stack::Span() const {
  std::shared_lock lock(l_);
  if (frames_.size() <= 1) return nullptr;
  return frames_.back()->span;
}

StackPtr Stack::NewChild(std::string_view name) const {
  std::shared_lock lock(l_);
  StackPtr s(new Stack());
  s->provider_ = provider_;
  s->tracer_ = provider_->GetTracer(name);
  // The child starts from the innermost context at this moment, so its spans nest under the span
  // open now. Attributes are copied too; ones added to the parent later do not reach the child.
  s->frames_.push_back(std::make_shared<Frame>(Frame{s.get(), frames_.back()->ctx, nullptr}));
  s->attrs_ = attrs_;
  return s;
}

Result<void> Trace(const StackPtr& s, std::string_view name, const TraceFunc& fn) {
  if (s) return s->Trace(name, fn);
  // Without a stack the work still runs, only untraced; an empty function counts as success.
  return fn ? fn() : Result<void>();
}

Result<void> TraceContext(const StackPtr& s, const Context& ctx, std::string_view name,
                          const TraceContextFunc& fn) {
  if (s) return s->TraceContext(ctx, name, fn);
  return fn ? fn(ctx) : Result<void>();
}

StackPtr NewChild(const StackPtr& s, std::string_view name) {
  return s ? s->NewChild(name) : nullptr;
}

}  // namespace zvk::tracing

// Errors are values: an immutable message with optional causes and an optional typed payload.
#pragma once

#include <fmt/format.h>

#include <expected>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <typeinfo>
#include <utility>
#include <vector>

namespace zvk {

class Error;

namespace internal {
template <class T>
concept HasIs = requires(const T& t, const Error& e) {
  { t.Is(e) } -> std::convertible_to<bool>;
};
}  // namespace internal

// Error is cheap to copy: copies share one immutable node, and that node's identity is what `Is`
// compares, so a sentinel is simply a long-lived Error:
//
//   inline const Error kErrStreamClosed("stream closed");
//   if (err.Is(kErrStreamClosed)) ...
//
// Causes form a tree (usually a chain); `Is` and `As` search it depth first, in order.
class Error {
 public:
  explicit Error(std::string message, std::vector<Error> causes = {})
      : node_(std::make_shared<const Node>(Node{std::move(message), std::move(causes), {}, nullptr,
                                                nullptr})) {}

  // An error carrying a typed payload that callers can find with As<T>() along the chain.
  template <class T>
  static Error Typed(T payload, std::string message, std::vector<Error> causes = {}) {
    auto p = std::make_shared<const std::decay_t<T>>(std::move(payload));
    IsFn is = nullptr;
    if constexpr (internal::HasIs<std::decay_t<T>>) {
      is = [](const void* v, const Error& target) {
        return static_cast<const std::decay_t<T>*>(v)->Is(target);
      };
    }
    return Error(std::make_shared<const Node>(Node{std::move(message), std::move(causes), std::move(p),
                                                   &typeid(std::decay_t<T>), is}));
  }

  // The full text, causes included (what Go prints for err.Error()).
  const std::string& Message() const { return node_->message; }
  // Direct causes, in order.
  std::span<const Error> Causes() const { return node_->causes; }
  // The first direct cause, or null.
  const Error* Cause() const { return node_->causes.empty() ? nullptr : &node_->causes.front(); }

  // True when this error or any error it wraps is `target` (the same node), or a typed payload
  // along the chain says it matches.
  bool Is(const Error& target) const {
    if (node_ == target.node_) return true;
    if (node_->is && node_->is(node_->payload.get(), target)) return true;
    for (const Error& c : node_->causes) {
      if (c.Is(target)) return true;
    }
    return false;
  }

  // The first payload of type T along the chain, or null.
  template <class T>
  const T* As() const {
    if (node_->type && *node_->type == typeid(T)) return static_cast<const T*>(node_->payload.get());
    for (const Error& c : node_->causes) {
      if (const T* t = c.As<T>()) return t;
    }
    return nullptr;
  }

  // Same message and causes as another error of the same identity.
  bool SameAs(const Error& other) const { return node_ == other.node_; }

 private:
  using IsFn = bool (*)(const void*, const Error&);
  struct Node {
    std::string message;
    std::vector<Error> causes;
    std::shared_ptr<const void> payload;
    const std::type_info* type;
    IsFn is;
  };
  explicit Error(std::shared_ptr<const Node> n) : node_(std::move(n)) {}

  std::shared_ptr<const Node> node_;
};

template <class T>
using Result = std::expected<T, Error>;

// Shorthand for returning an error from a function returning Result<T>.
inline std::unexpected<Error> Fail(Error e) { return std::unexpected<Error>(std::move(e)); }
inline std::unexpected<Error> Fail(std::string message) {
  return std::unexpected<Error>(Error(std::move(message)));
}

namespace internal {
inline void CollectCauses(std::vector<Error>&) {}
template <class A, class... Rest>
void CollectCauses(std::vector<Error>& out, const A& a, const Rest&... rest) {
  if constexpr (std::is_same_v<std::decay_t<A>, Error>) out.push_back(a);
  CollectCauses(out, rest...);
}
}  // namespace internal

// fmt-style formatting of an error message; every Error argument prints its message and is kept as
// a cause (Go's %w).
template <class... Args>
Error Errorf(fmt::format_string<Args...> f, Args&&... args) {
  std::vector<Error> causes;
  internal::CollectCauses(causes, args...);
  return Error(fmt::format(f, std::forward<Args>(args)...), std::move(causes));
}

// Wraps `cause` under a fixed context: "<context>: <cause>".
inline Error Wrap(std::string_view context, const Error& cause) {
  return Error(fmt::format("{}: {}", context, cause.Message()), {cause});
}

}  // namespace zvk

template <>
struct fmt::formatter<zvk::Error> : fmt::formatter<std::string_view> {
  template <class Ctx>
  auto format(const zvk::Error& e, Ctx& ctx) const {
    return fmt::formatter<std::string_view>::format(e.Message(), ctx);
  }
};

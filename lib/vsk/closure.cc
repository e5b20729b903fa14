/*
 * Builds two capsule types whose values carry an unevaluated expression, alone or paired with an
 * evaluation context. Each type answers the decoder key with a function that wraps the expression
 * it is given through ExpressionVal or ExpressionClosureVal. CustomExpressionDecoderForType
 * fetches that function from a type, and the two FromVal functions unwrap the finished values.
 * Payloads travel as shared pointers to const void, so each type's callbacks and its FromVal
 * function must cast back to exactly the type that was wrapped.
 */
#include "lib/vsk/closure.h"

#include <fmt/format.h>

#include <any>
#include <typeinfo>

namespace zvk::vsk {
namespace {

// Deep equality of two expressions as far as it can be judged without knowing the syntax: the same
// node, or nodes of the same kind covering the same (non-empty) source text.
bool SameExpression(const Expression* a, const Expression* b) {
  if (a == b) return true;
  if (a == nullptr || b == nullptr) return false;
  if (typeid(*a) != typeid(*b)) return false;
  const vsk::Range ra = a->Range();
  // Two distinct nodes that both have the zero range are unequal, since without a position nothing
  // shows that they come from the same text.
  return ra == b->Range() && !(ra == vsk::Range{}) && a->StartRange() == b->StartRange();
}

std::string ExprText(const Expression* e) {
  if (e == nullptr) return "nil";
  return fmt::format("&{}{{Range:{}}}", typeid(*e).name(), e->Range().String());
}

}  // namespace

const dynval::Type& ExpressionType() {
  // Built once on first use and never deleted, so the returned reference stays valid even while
  // other statics are destroyed at exit.
  static const dynval::Type* t = [] {
    dynval::CapsuleOps ops;
    ops.type_go_string = "customdecode.ExpressionType";
    ops.go_string = [](const void* p) {
      return fmt::format("customdecode.ExpressionVal({})",
                         ExprText(static_cast<const Expression*>(p)));
    };
    ops.raw_equals = [](const void* a, const void* b) {
      return SameExpression(static_cast<const Expression*>(a), static_cast<const Expression*>(b));
    };
    ops.extension_data = [](std::string_view key) -> std::any {
      // An empty std::any tells CustomExpressionDecoderForType that there is nothing under this
      // key.
      if (key != kCustomExpressionDecoderKey) return {};
      return CustomExpressionDecoderFunc(
          [](const ExpressionPtr& e,
             const EvalContextPtr&) -> std::pair<dynval::Value, Diagnostics> {
            // The context is dropped here. ExpressionVal calls ExpressionType again, which works
            // because the decoder runs only after the static is initialized.
            return {ExpressionVal(e), {}};
          });
    };
    return new dynval::Type(dynval::Type::Capsule("expression", std::move(ops)));
  }();
  return *t;
}

const dynval::Type& ExpressionClosureType() {
  static const dynval::Type* t = [] {
    dynval::CapsuleOps ops;
    ops.type_go_string = "customdecode.ExpressionClosureType";
    ops.go_string = [](const void* p) {
      const auto* c = static_cast<const ExpressionClosure*>(p);
      return fmt::format(
          "customdecode.ExpressionClosureVal(&customdecode.ExpressionClosure{{"
          "Expression:{}, EvalContext:{}}})",
          ExprText(c->Expression.get()), static_cast<const void*>(c->EvalContext.get()));
    };
    ops.raw_equals = [](const void* a, const void* b) {
      const auto* ca = static_cast<const ExpressionClosure*>(a);
      const auto* cb = static_cast<const ExpressionClosure*>(b);
      // Contexts compare by identity: the same expression paired with two separate contexts of
      // equal content gives unequal closures.
      return ca->EvalContext == cb->EvalContext &&
             SameExpression(ca->Expression.get(), cb->Expression.get());
    };
    ops.extension_data = [](std::string_view key) -> std::any {
      if (key != kCustomExpressionDecoderKey) return {};
      return CustomExpressionDecoderFunc(
          [](const ExpressionPtr& e,
             const EvalContextPtr& ctx) -> std::pair<dynval::Value, Diagnostics> {
            auto closure = std::make_shared<ExpressionClosure>();
            closure->Expression = e;
            closure->EvalContext = ctx;
            return {ExpressionClosureVal(std::move(closure)), {}};
          });
    };
    return new dynval::Type(dynval::Type::Capsule("expression closure", std::move(ops)));
  }();
  return *t;
}

CustomExpressionDecoderFunc CustomExpressionDecoderForType(const dynval::Type& t) {
  if (!t.IsCapsule()) return {};
  std::any data = t.CapsuleExtensionData(kCustomExpressionDecoderKey);
  // The pointer form of any_cast yields null for an empty std::any or one holding another type, so
  // both end in the empty function instead of an exception. Callers must test the result before
  // calling it.
  if (const auto* fn = std::any_cast<CustomExpressionDecoderFunc>(&data)) return *fn;
  return {};
}

dynval::Value ExpressionVal(ExpressionPtr expr) {
  return dynval::CapsuleVal(ExpressionType(), std::shared_ptr<const void>(std::move(expr)));
}

dynval::Value ExpressionClosureVal(std::shared_ptr<const ExpressionClosure> closure) {
  return dynval::CapsuleVal(ExpressionClosureType(),
                            std::shared_ptr<const void>(std::move(closure)));
}

ExpressionPtr ExpressionFromVal(const dynval::Value& v) {
  // The type check comes first because the cast below is unchecked: a closure payload read as an
  // Expression would be undefined behaviour.
  if (!v.Type().Equals(ExpressionType())) internal::Panic("value is not of ExpressionType");
  if (v.IsMarked()) internal::Panic("value is marked, so must be unmarked first");
  if (!v.IsKnown() || v.IsNull()) internal::Panic("not a capsule-typed value");
  return std::static_pointer_cast<const Expression>(v.CapsulePayloadShared());
}

std::shared_ptr<const ExpressionClosure> ExpressionClosureFromVal(const dynval::Value& v) {
  if (!v.Type().Equals(ExpressionClosureType())) {
    internal::Panic("value is not of ExpressionClosureType");
  }
  if (v.IsMarked()) internal::Panic("value is marked, so must be unmarked first");
  if (!v.IsKnown() || v.IsNull()) internal::Panic("not a capsule-typed value");
  // The result shares ownership with the value's payload, so the closure outlives v if the caller
  // keeps it.
  return std::static_pointer_cast<const ExpressionClosure>(v.CapsulePayloadShared());
}

}  // namespace zvk::vsk

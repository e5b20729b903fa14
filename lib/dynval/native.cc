/*
 * Holds the parts of the native value conversion that need no template parameter: errors that
 * carry a path, tag lookup, and the range check for integers.
 */
#include "lib/dynval/native.h"

namespace zvk::dynval {

namespace native_internal {

Error PathFail(const Path& path, std::string msg) {
  return Error::Typed(PathError{path}, std::move(msg));
}

std::optional<std::string> AttrName(std::string_view tags) {
  auto v = LookupTag(tags, "dynval");
  if (!v) return std::nullopt;
  std::string name = v->substr(0, v->find(','));
  if (name.empty()) return std::nullopt;
  return name;
}

// Stores through is when it is given, otherwise through us, which must then be non-null. Negatives
// skip the max comparison, because the cast would turn -1 into 2^64 - 1 and refuse it.
Result<void> StoreInt(const Value& v, const Path& path, std::int64_t min, std::uint64_t max,
                      std::int64_t* is, std::uint64_t* us) {
  const Number& n = v.AsNumber();
  auto fail = [&] {
    return Fail(
        PathFail(path, fmt::format("value must be a whole number, between {} and {}", min, max)));
  };
  if (!n.IsInt()) return fail();
  if (is) {
    auto i = n.ToInt64();
    if (!i || *i < min || (*i > 0 && static_cast<std::uint64_t>(*i) > max)) return fail();
    *is = *i;
  } else {
    auto u = n.ToUint64();
    if (!u || *u > max) return fail();
    *us = *u;
  }
  return {};
}

std::string NoConversion(const char* native, const Type& t) {
  return fmt::format("cannot make a value of type {} from a native {}", t.FriendlyName(), native);
}

}  // namespace native_internal
}  // namespace zvk::dynval

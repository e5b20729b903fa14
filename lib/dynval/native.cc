#include "lib/dynval/native.h"

#include <cxxabi.h>

#include <cstdlib>

namespace zvk::dynval {

std::optional<std::string> LookupTag(std::string_view tags, std::string_view key) {
  std::string_view s = tags;
  while (!s.empty()) {
    std::size_t i = 0;
    while (i < s.size() && s[i] == ' ') ++i;
    s.remove_prefix(i);
    if (s.empty()) break;
    // The key runs to the colon; it holds no spaces, quotes or control characters.
    i = 0;
    while (i < s.size() && s[i] > ' ' && s[i] != ':' && s[i] != '"' && s[i] != 0x7f) ++i;
    if (i == 0 || i + 1 >= s.size() || s[i] != ':' || s[i + 1] != '"') break;
    std::string_view name = s.substr(0, i);
    s.remove_prefix(i + 2);
    std::string value;
    bool closed = false;
    for (i = 0; i < s.size(); ++i) {
      if (s[i] == '"') {
        closed = true;
        break;
      }
      if (s[i] == '\\' && i + 1 < s.size()) {
        ++i;
        char c = s[i];
        value.push_back(c == 'n' ? '\n' : c == 't' ? '\t' : c);
        continue;
      }
      value.push_back(s[i]);
    }
    if (!closed) break;
    s.remove_prefix(i + 1);
    if (name == key) return value;
  }
  return std::nullopt;
}

std::string NativeTypeName(const std::type_info& t) {
  int status = 0;
  char* d = abi::__cxa_demangle(t.name(), nullptr, nullptr, &status);
  if (status != 0 || d == nullptr) return t.name();
  std::string out(d);
  std::free(d);
  return out;
}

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

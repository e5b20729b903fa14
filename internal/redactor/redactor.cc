/*
 * Replaces sensitive values with salted SHA-256 digests. RedactDynamicValue walks a value
 * recursively, hands marks down from collections to their elements and keeps the current position
 * in `path`. At a marked primitive it calls Redactor::Redact, which digests the salt, the path and
 * the value's JSON together. The caller's path is extended and shortened in place during the walk,
 * so it must not be shared between concurrent calls.
 */
#include "internal/redactor/redactor.h"

#include <fmt/format.h>
#include <openssl/rand.h>

#include <array>

#include "lib/dynval/convert.h"
#include "lib/zvjson/digest.h"

namespace zvk::redactor {

std::string pathToString(const Path& path) { return fmt::format("{}", fmt::join(path, ".")); }

Result<std::shared_ptr<redactor>> NewRedactor() {
  std::array<unsigned char, 8> salt{};
  // RAND_bytes returns 1 on success; otherwise no redactor is made, as the salt would not be
  // random.
  if (RAND_bytes(salt.data(), static_cast<int>(salt.size())) != 1) {
    return Fail("the secure random source failed");
  }
  // The salt is raw bytes and may contain zeros, so its length is passed along. The constructor is
  // private, which rules out make_shared.
  return std::shared_ptr<redactor>(
      new redactor(std::string(reinterpret_cast<const char*>(salt.data()), salt.size())));
}

Result<std::optional<std::string>> redactor::Redact(const zvjson::FreeValue& value,
                                                    const Path& path) const {
  if (value.IsAbsent()) return std::optional<std::string>();
  std::string prefix;
  // The path {"tags", "1"} gives the prefix "tags.1|"; an empty path gives none, not even the
  // separator.
  if (!path.empty()) prefix = pathToString(path) + "|";
  auto sum = zvjson::DigestJSON(zvjson::DigestAlgorithm::kSHA256, {salt_, prefix}, value);
  if (!sum) return Fail(sum.error());
  return std::optional<std::string>(std::move(*sum));
}

namespace {

// Pushes a path element for the length of a scope.
class PathElement {
 public:
  PathElement(Path& path, std::optional<std::string> element) : path_(path), pushed_(element) {
    if (element) path_.push_back(std::move(*element));
  }
  ~PathElement() {
    // Pops just what the constructor pushed, since an element without a path name leaves the path
    // alone.
    if (pushed_) path_.pop_back();
  }
  // A copy would pop the same element twice.
  PathElement(const PathElement&) = delete;
  PathElement& operator=(const PathElement&) = delete;

 private:
  Path& path_;
  bool pushed_;
};

// The decimal text of a known number value.
Result<std::string> NumberText(const dynval::Value& n) {
  auto s = dynval::Convert(n, dynval::Type::String());
  if (!s) return Fail(s.error());
  return s->AsString();
}

}  // namespace

Result<dynval::Value> RedactDynamicValue(const dynval::Value& value, const Redactor& r,
                                         Path& path) {
  // Tested before the type, so a null of the dynamic type loses its marks too.
  if (value.IsKnown() && value.IsNull()) return value.UnmarkDeep().first;
  const dynval::Type& type = value.Type();
  // There is no content to digest yet, so an unknown value goes back with its marks.
  if (type.IsDynamic() || !value.IsKnown()) return value;

  const bool marked = value.HasMark(dynval::kSensitive);
  if (type.IsPrimitive()) {
    if (!marked) return value;
    dynval::Value plain = value.Unmark().first;
    std::string text;
    if (type == dynval::Type::String()) {
      text = plain.AsString();
    } else {
      // Numbers and bools are digested as strings: a marked 5 gives the digest of "5" in quotes.
      auto s = dynval::Convert(plain, dynval::Type::String());
      if (!s) return Fail(Errorf("error redacting sensitive value: {}", s.error()));
      text = s->AsString();
    }
    auto sum = r.Redact(zvjson::FreeValue::String(std::move(text)), path);
    if (!sum) return Fail(Errorf("error redacting sensitive value: {}", sum.error()));
    return dynval::StringVal(sum->value_or(""));
  }

  if (type.IsCapsule()) {
    return Fail(fmt::format("cannot redact a value of capsule type {}", type.FriendlyName()));
  }

  dynval::Value plain = value.Unmark().first;
  const bool keyed = type.IsMap() || type.IsObject();
  // An empty map becomes an empty object, while an empty list or set keeps its type and loses just
  // its own marks.
  if (plain.LengthInt() == 0) return keyed ? dynval::EmptyObjectVal() : plain;

  std::vector<std::pair<std::string, dynval::Value>> attrs;
  std::vector<dynval::Value> elems;
  std::optional<Error> failure;
  plain.ForEachElement([&](const dynval::Value& key, const dynval::Value& elem) {
    dynval::Value e = elem;
    // Unmark took the mark off the collection, so it has to go onto the elements, or they would
    // come back in plain text.
    if (marked && !e.HasMark(dynval::kSensitive)) e = e.WithMark(dynval::kSensitive);
    std::optional<std::string> element;
    if (keyed) {
      element = key.AsString();
    } else if (key.Type() == dynval::Type::Number() && key.IsKnown() && !key.IsNull()) {
      // List indexes and the members of a number set arrive here as number keys. Other keys, such
      // as a set's strings, add nothing to the path.
      auto text = NumberText(key.Unmark().first);
      if (!text) {
        failure = text.error();
        return false;
      }
      element = std::move(*text);
    }
    // Leaves the path on each return from the callback, failures included, so the caller gets it
    // back unchanged.
    PathElement scope(path, element);
    auto redacted = RedactDynamicValue(e, r, path);
    if (!redacted) {
      // The callback can only stop the iteration, so the error travels out through `failure`.
      failure = Errorf("error redacting value: {}", redacted.error());
      return false;
    }
    if (keyed) {
      attrs.emplace_back(key.AsString(), std::move(*redacted));
    } else {
      elems.push_back(std::move(*redacted));
    }
    return true;
  });
  if (failure) return Fail(*failure);
  if (keyed) return dynval::ObjectVal(std::move(attrs));
  return dynval::TupleVal(std::move(elems));
}

}  // namespace zvk::redactor

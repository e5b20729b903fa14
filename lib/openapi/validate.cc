/*
 * Builds validation failures as typed errors whose payload stays readable through `As`, so that
 * checks on single values, nested records and whole lists can be combined. A nested record's
 * failures get the parent's key put in front by AppendNested, and CompositeOrOK turns the
 * collected list into one result at the end.
 */
#include "lib/openapi/validate.h"

#include <fmt/format.h>

#include "lib/base/gofmt.h"

namespace zvk::openapi {

std::string ValidationFailure::Message() const {
  if (Name.empty()) return fmt::format("{} {}", In, What);
  return fmt::format("{} in {} {}", Name, In, What);
}

Error ValidationFailure::ToError() const { return Error::Typed(*this, Message()); }

Result<void> CompositeOrOK(std::vector<Error> failures) {
  if (failures.empty()) return {};
  // The list serves both as payload and as causes, so it is copied before `failures` is moved
  // from.
  std::vector<Error> causes = failures;
  return Fail(Error::Typed(CompositeValidationError{422, std::move(failures)},
                           "validation failure list", std::move(causes)));
}

void AppendNested(std::vector<Error>& out, std::string_view key, const Error& nested) {
  if (const auto* c = nested.As<CompositeValidationError>()) {
    // Flattening leaves no composite inside `out`. The key is added once per level: "c" nested
    // under "b" and then "a" ends as "a.b.c".
    for (const Error& e : c->Failures) AppendNested(out, key, e);
    return;
  }
  if (const auto* f = nested.As<ValidationFailure>()) {
    ValidationFailure renamed = *f;
    // The text is composed from Name, so the error is rebuilt from a renamed copy.
    renamed.Name = f->Name.empty() ? std::string(key) : fmt::format("{}.{}", key, f->Name);
    out.push_back(renamed.ToError());
    return;
  }
  out.push_back(nested);
}

Result<void> FormatOf(std::string_view name, std::string_view in, std::string_view format,
                      std::string_view text, const Registry& formats) {
  if (formats.Validates(format, text)) return {};
  return Fail(ValidationFailure{std::string(name), std::string(in), 422,
                                fmt::format("must be of type {}: {}", format, Quote(text))}
                  .ToError());
}

Error RequiredFailure(std::string_view name, std::string_view in) {
  return ValidationFailure{std::string(name), std::string(in), 422, "is required"}.ToError();
}

Result<void> EnumOf(std::string_view name, std::string_view in, std::string_view value,
                    std::span<const std::string_view> allowed) {
  // An empty `allowed` rejects every value.
  for (std::string_view a : allowed) {
    if (a == value) return {};
  }
  std::vector<std::string> list(allowed.begin(), allowed.end());
  return Fail(ValidationFailure{std::string(name), std::string(in), 422,
                                "should be one of " + FormatList(list)}
                  .ToError());
}

}  // namespace zvk::openapi

// Redaction of sensitive values by salted SHA-256 digests, so that a plan or a stack description
// can be shown to the service without its secrets. Within one redactor equal values at the same
// path give equal digests; every redactor has a fresh random salt, so digests compare only within
// the output of one redactor.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "lib/base/error.h"
#include "lib/dynval/value.h"
#include "lib/zvjson/free.h"

namespace zvk::redactor {

// Where a value sits: map or object keys and list indexes in decimal.
using Path = std::vector<std::string>;

// The elements joined by "." (empty for an empty path).
std::string pathToString(const Path& path);

class Redactor {
 public:
  virtual ~Redactor() = default;
  // The digest of `value` at `path`, or nothing for an absent (null) value.
  [[nodiscard]] virtual Result<std::optional<std::string>> Redact(const zvjson::FreeValue& value,
                                                                  const Path& path) const = 0;
};

// The redactor with an 8-byte salt from the operating system's secure random source.
class redactor : public Redactor {
 public:
  [[nodiscard]] Result<std::optional<std::string>> Redact(const zvjson::FreeValue& value,
                                                          const Path& path) const override;

 private:
  friend Result<std::shared_ptr<redactor>> NewRedactor();
  friend std::shared_ptr<redactor> NewRedactorWithSaltForTest(std::string salt);
  explicit redactor(std::string salt) : salt_(std::move(salt)) {}
  std::string salt_;
};

[[nodiscard]] Result<std::shared_ptr<redactor>> NewRedactor();

// A redactor with a fixed salt. Defined only in the test programs.
std::shared_ptr<redactor> NewRedactorWithSaltForTest(std::string salt);

// Redacts the values of `value` that carry the "Sensitive" mark (a marked collection marks its
// elements): each becomes the string of its digest. Maps and objects come back as objects, lists,
// sets and tuples as tuples; unknown values and values of the dynamic type come back unchanged;
// nulls lose their marks. `path` is the caller's, empty at the start, and is the same on return.
[[nodiscard]] Result<dynval::Value> RedactDynamicValue(const dynval::Value& value,
                                                       const Redactor& r, Path& path);

}  // namespace zvk::redactor

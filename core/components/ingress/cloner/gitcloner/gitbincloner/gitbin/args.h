// Validation of every value that a job hands to a git command line, and the ref and hash types
// of remote reference listings. Only a value that passes its validator becomes a secureArg, and
// the git runner builds its command lines from secured arguments and its own fixed flags alone.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lib/base/error.h"

namespace zvk::gitbin {

// Base errors, one per kind of refusal. Every validation error carries one of them as a cause.
inline const Error ErrInvalidUrlFormat("invalid url format");
inline const Error ErrUnsupportedProtocol("unsupported or dangerous protocol");
inline const Error ErrSuspiciousURLPattern("URL contains suspicious patterns");
inline const Error ErrInvalidPathFormat("invalid path format");
inline const Error ErrInvalidRefFormat("invalid reference format");

// "<base text>: <detail>" wrapping the base error.
Error NewErrUnsupportedProtocol(std::string_view scheme);
Error NewErrSuspiciousURLPattern(std::string_view pattern);
Error NewErrInvalidPathFormat(std::string_view violation);

class urlArgument;
class refArgument;
class pathArgument;

// A text that passed validation (or one of the runner's own constant flags).
class secureArg {
 public:
  const std::string& String() const { return value_; }
  bool operator==(const secureArg&) const = default;

 private:
  friend class urlArgument;
  friend class refArgument;
  friend class pathArgument;
  friend secureArg constantArg(std::string_view value);
  explicit secureArg(std::string value) : value_(std::move(value)) {}
  std::string value_;
};

// One of the runner's own fixed flags ("--", "--depth", "1", "--refs"); never a job value.
secureArg constantArg(std::string_view value);

class UserArgument {
 public:
  virtual ~UserArgument() = default;
  [[nodiscard]] virtual Result<secureArg> Validate() const = 0;
};

// A repository URL: trimmed, then only https, http or ssh without shell metacharacters, control
// characters or path traversal.
class urlArgument final : public UserArgument {
 public:
  explicit urlArgument(std::string value) : value_(std::move(value)) {}
  [[nodiscard]] Result<secureArg> Validate() const override;

 private:
  std::string value_;
};

// A ref: any valid reference text that does not begin with a dash.
class refArgument final : public UserArgument {
 public:
  explicit refArgument(std::string value) : value_(std::move(value)) {}
  [[nodiscard]] Result<secureArg> Validate() const override;

 private:
  std::string value_;
};

// A target path: no leading dash, no shell metacharacters, and not a link out of its parent
// directory.
class pathArgument final : public UserArgument {
 public:
  explicit pathArgument(std::string value) : value_(std::move(value)) {}
  [[nodiscard]] Result<secureArg> Validate() const override;

 private:
  std::string value_;
};

std::shared_ptr<const UserArgument> UrlArg(std::string value);
std::shared_ptr<const UserArgument> RefArg(std::string value);
std::shared_ptr<const UserArgument> PathArg(std::string value);

// Validates in order; the first failure is returned unchanged, else the secured texts in order.
[[nodiscard]] Result<std::vector<secureArg>> ValidateArguments(
    const std::vector<std::shared_ptr<const UserArgument>>& args);

enum class ObjectFormat : int { SHA1 = 0, SHA256 = 1 };

// An object id as lower-case hexadecimal text.
class Hash {
 public:
  Hash() = default;
  Hash(std::string hash, ObjectFormat format) : hash_(std::move(hash)), format_(format) {}
  const std::string& String() const { return hash_; }
  ObjectFormat Format() const { return format_; }
  bool operator==(const Hash&) const = default;

 private:
  std::string hash_;
  ObjectFormat format_ = ObjectFormat::SHA1;
};

// Decodes hexadecimal text of either case; nullopt when it is not an even number of hex digits.
std::optional<Hash> NewHash(std::string_view text);

enum class ReferenceType : int8_t {
  Invalid = 0,
  FullHash = 1,  // also every reference read from a remote listing
  PartialHash = 2,
  SymbolicRef = 3,  // symbolic ref or peeled tag
  RelativeReference = 4,
  PathSpec = 5,
};

using ReferenceName = std::string;

class Reference {
 public:
  Reference(ReferenceType t, ReferenceName name, gitbin::Hash hash)
      : t_(t), name_(std::move(name)), hash_(std::move(hash)) {}
  ReferenceType Type() const { return t_; }
  const ReferenceName& Name() const { return name_; }
  const gitbin::Hash& Hash() const { return hash_; }
  bool operator==(const Reference&) const = default;

 private:
  ReferenceType t_;
  ReferenceName name_;
  gitbin::Hash hash_;
};

Reference NewHashReference(ReferenceName name, Hash hash);

// Classifies a ref text; Invalid comes with ErrInvalidRefFormat.
[[nodiscard]] Result<ReferenceType> ValidateReference(std::string_view ref);

// Whether the text is a valid ref name (HEAD, main, refs/heads/x, ...).
bool IsSymbolicRef(std::string_view ref);

}  // namespace zvk::gitbin

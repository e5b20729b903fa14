// Bodies (the content of a file or block, not yet decoded), the schemas they are decoded against,
// the content records decoding gives back, and the parsed File.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "lib/vsk/diagnostic.h"
#include "lib/vsk/expression.h"
#include "lib/vsk/pos.h"

namespace zvk::vsk {

struct AttributeSchema {
  std::string Name;
  bool Required = false;
};

struct BlockHeaderSchema {
  std::string Type;
  // One name per label the block type takes (used in diagnostics).
  std::vector<std::string> LabelNames;
};

// What a body may hold.
struct BodySchema {
  std::vector<AttributeSchema> Attributes;
  std::vector<BlockHeaderSchema> Blocks;
};

// One attribute of a body.
struct Attribute {
  std::string Name;
  ExpressionPtr Expr;
  vsk::Range Range;  // name, equals sign and expression
  vsk::Range NameRange;
};

// Attributes by name.
using Attributes = std::map<std::string, std::shared_ptr<const Attribute>>;

class Body;
using BodyPtr = std::shared_ptr<const Body>;

// One block of a body.
struct Block {
  std::string Type;
  std::vector<std::string> Labels;
  BodyPtr Body;
  vsk::Range DefRange;  // from the type name to the end of the last label
  vsk::Range TypeRange;
  std::vector<vsk::Range> LabelRanges;
};

// Blocks in source order.
class Blocks : public std::vector<std::shared_ptr<const Block>> {
 public:
  using std::vector<std::shared_ptr<const Block>>::vector;

  // The blocks whose Type equals typ, in order.
  Blocks OfType(std::string_view typ) const;
  // Every block filed under its type, each list in order.
  std::map<std::string, Blocks> ByType() const;
};

// The result of decoding a body against a schema.
struct BodyContent {
  vsk::Attributes Attributes;
  vsk::Blocks Blocks;
  vsk::Range MissingItemRange;
};

// The content of a file or block, not yet decoded; implemented by each syntax.
class Body {
 public:
  virtual ~Body() = default;

  // Decodes against schema; items the schema does not name and missing required attributes are
  // error diagnostics.
  virtual std::pair<BodyContent, Diagnostics> Content(const BodySchema& schema) const = 0;
  // All attributes by name, for a body that may hold only attributes; blocks are errors.
  virtual std::pair<vsk::Attributes, Diagnostics> JustAttributes() const = 0;
  // Where to report a missing required item.
  virtual vsk::Range MissingItemRange() const = 0;
  // Like Content, but items outside the schema are left in the returned remaining body.
  virtual std::tuple<BodyContent, BodyPtr, Diagnostics> PartialContent(
      const BodySchema& schema) const = 0;
};

// Answers questions about byte offsets of a parsed file; each syntax has its own.
class Navigation {
 public:
  virtual ~Navigation() = default;
  // Where in the file's structure the offset lies, as the syntax names it; "" when nowhere.
  virtual std::string ContextString(int64_t offset) const = 0;
};

// A parsed file.
// The source bytes of a parsed file. Copies share one immutable buffer, which the ranges of the
// file's nodes may share too, so a parse keeps a single copy of its source.
class SourceBytes {
 public:
  SourceBytes() = default;
  SourceBytes(std::string bytes)  // NOLINT(runtime/explicit)
      : buf_(std::make_shared<const std::string>(std::move(bytes))) {}
  explicit SourceBytes(std::shared_ptr<const std::string> buf) : buf_(std::move(buf)) {}

  const std::string& str() const;
  operator const std::string&() const { return str(); }  // NOLINT(runtime/explicit)
  operator std::string_view() const { return str(); }    // NOLINT(runtime/explicit)
  const char* data() const { return str().data(); }
  size_t size() const { return str().size(); }
  bool empty() const { return str().empty(); }
  // The shared buffer (null for no bytes).
  const std::shared_ptr<const std::string>& Shared() const { return buf_; }

  friend bool operator==(const SourceBytes& a, std::string_view b) { return a.str() == b; }

 private:
  std::shared_ptr<const std::string> buf_;
};

struct File {
  BodyPtr Body;
  // The source bytes, kept for snippets.
  SourceBytes Bytes;
  // The syntax's navigation over this file (the native or the JSON one; find the concrete type
  // with dynamic_pointer_cast), or null.
  std::shared_ptr<const Navigation> Nav;
};

}  // namespace zvk::vsk

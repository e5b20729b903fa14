// Values that the plan and state records carry without interpreting them: free-form JSON values,
// raw JSON texts, and types of the dynamic value library in their JSON form.
//
// Values read from a document stay views into it (the value keeps the document alive); only the
// values that sanitization or redaction builds are held on their own. Numbers keep their decimal
// text, so a document comes back with every number exactly as it was written.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "lib/base/error.h"
#include "lib/dynval/type.h"
#include "lib/json/value.h"
#include "lib/json/writer.h"

namespace zvk::zvjson {

// Bounds on the documents read into the records.
inline constexpr json::ReadLimits kReadLimits{.max_depth = 512};

namespace internal {
// The document being read on this thread; values decoded from it keep it alive.
class DocumentScope {
 public:
  explicit DocumentScope(std::shared_ptr<const json::Document> doc);
  ~DocumentScope();
  DocumentScope(const DocumentScope&) = delete;
  DocumentScope& operator=(const DocumentScope&) = delete;

 private:
  std::shared_ptr<const json::Document> previous_;
};
const std::shared_ptr<const json::Document>& CurrentDocument();
}  // namespace internal

// Writes JSON into a buffer and, when a flush function is given, hands the buffer to it whenever
// it has grown past a few kilobytes (and once more at Finish), so that a digest can be fed
// without ever holding a value's whole text.
class Encoder {
 public:
  using FlushFunc = std::function<void(std::string_view)>;
  explicit Encoder(std::string& out, FlushFunc flush = nullptr)
      : out_(out), writer_(out), flush_(std::move(flush)) {}

  json::Writer& w() { return writer_; }
  // Flushes the buffer when it is large; call between values.
  void Tick() {
    if (flush_ && out_.size() >= kChunk) Drain();
  }
  // Flushes what is left and gives the writer's status.
  [[nodiscard]] Result<void> Finish() {
    if (flush_) Drain();
    return writer_.status();
  }

 private:
  static constexpr std::size_t kChunk = 8192;
  void Drain() {
    if (!out_.empty()) flush_(out_);
    out_.clear();
  }
  std::string& out_;
  json::Writer writer_;
  FlushFunc flush_;
};

// A free-form JSON value: absent (JSON null), a view of a value in a document, or a string, array
// or object built by the caller. Copies are cheap and share their content.
class FreeValue {
 public:
  FreeValue() = default;

  // A view of `v` in `doc`; null gives the absent value.
  static FreeValue FromDocument(std::shared_ptr<const json::Document> doc, json::Value v);
  // A whole JSON text parsed into a value of its own.
  [[nodiscard]] static Result<FreeValue> Parse(std::string text);
  static FreeValue String(std::string s);
  static FreeValue Bool(bool b);
  static FreeValue Array(std::vector<FreeValue> elements);
  // Members in any order; they are written in ascending byte order of their names. A later
  // duplicate name replaces an earlier one.
  static FreeValue Object(std::vector<std::pair<std::string, FreeValue>> members);
  // The object `base` with the members in `replaced` (any order, a later duplicate name wins)
  // taking the place of its members of the same names, or added when it has none. Only the
  // replaced members are held; the others stay shared with `base`. Written like Object of all
  // the members.
  static FreeValue WithMembers(const FreeValue& base,
                               std::vector<std::pair<std::string, FreeValue>> replaced);
  // The marker that stands for a constant whose value is not known (see ExpressionData).
  static const FreeValue& UnknownConstant();

  bool IsAbsent() const { return !doc_ && !node_; }
  bool IsUnknownConstant() const;
  // The JSON kind; kNull for the absent value (and for the marker).
  json::Kind kind() const;
  bool IsBool() const { return kind() == json::Kind::kBool; }
  bool IsString() const { return kind() == json::Kind::kString; }
  bool IsNumber() const { return kind() == json::Kind::kNumber; }
  bool IsArray() const { return kind() == json::Kind::kArray; }
  bool IsObject() const { return kind() == json::Kind::kObject; }

  // Accessors of the held kind; another kind is a programming error.
  bool AsBool() const;
  std::string_view AsString() const;
  std::string_view NumberText() const;
  // An array's elements in order.
  std::vector<FreeValue> Elements() const;
  // An object's members: in document order for a view, in the given order otherwise.
  std::vector<std::pair<std::string_view, FreeValue>> Members() const;
  // The member named exactly `key` of an object (absent when there is none).
  FreeValue Find(std::string_view key) const;
  // Whether an object has any member.
  bool HasMembers() const;

  // Writes the value: object members in ascending byte order, numbers as their text.
  void Encode(Encoder& e) const;
  // The value's JSON text.
  [[nodiscard]] Result<std::string> Marshal() const;

  // Record decoding: keeps a view of `v` in the document being read.
  [[nodiscard]] Result<void> DecodeJSON(json::Value v);

 private:
  struct Node;
  std::shared_ptr<const json::Document> doc_;
  json::Value v_;
  std::shared_ptr<const Node> node_;
};

// A JSON object of free values, read as one view of the document's object instead of an entry
// per member, and written like a map of them: members in ascending byte order of their names,
// `{}` when there are none. Empty when it has no members.
class FreeObject {
 public:
  FreeObject() = default;
  // The object, or the absent value.
  const FreeValue& Value() const { return v_; }
  // `v` must be an object or absent.
  void Set(FreeValue v) { v_ = std::move(v); }
  bool empty() const { return !v_.HasMembers(); }
  void Encode(Encoder& e) const;
  // Null leaves it as it was; a value of another kind than object is an error.
  [[nodiscard]] Result<void> DecodeJSON(json::Value v);

 private:
  FreeValue v_;
};

// A JSON text kept byte for byte as read (a view into the document) and written back unchanged.
class RawValue {
 public:
  RawValue() = default;
  bool empty() const { return !present_; }
  std::string_view Text() const { return present_ ? v_.Raw() : std::string_view(); }
  // The text as a free value (absent when empty or null).
  FreeValue Value() const;
  void Encode(Encoder& e) const { e.w().Raw(Text()); }
  [[nodiscard]] Result<void> DecodeJSON(json::Value v);

 private:
  std::shared_ptr<const json::Document> doc_;
  json::Value v_;
  bool present_ = false;
};

// A type of the dynamic value library in its JSON form; absent when the document gave none.
class TypeValue {
 public:
  TypeValue() = default;
  explicit TypeValue(dynval::Type t) : type_(std::move(t)) {}
  bool empty() const { return !type_.has_value(); }
  const std::optional<dynval::Type>& type() const { return type_; }
  // Writes the JSON type form, or null when absent; a type without JSON form is a writer error.
  void Encode(Encoder& e) const;
  [[nodiscard]] Result<void> DecodeJSON(json::Value v);

 private:
  std::optional<dynval::Type> type_;
};

}  // namespace zvk::zvjson

// Error lists: several failures gathered into one error.
//
// A List is built step by step with Append and turned into an ordinary zvk::Error by ErrorOrNil.
// That Error's causes are the members in order, so Is and As on it visit every member, and each
// member's own causes, depth first, and succeed on the first match. It also carries the List as
// its typed payload, so appending it to another list adds its members instead of nesting it.
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "lib/base/error.h"

namespace zvk::errlist {

// Makes the text of a list from its members.
using ErrorFormatFunc = std::function<std::string(std::span<const Error>)>;

// The default text: "1 error occurred:\n\t* A\n\n" for one member, otherwise
// "N errors occurred:\n\t* A\n\t* B\n\n" (also for none).
std::string ListFormatFunc(std::span<const Error> errors);

class List;

// The list an Error stands for, when the Error itself (not merely something it wraps) was made by
// List::ErrorOrNil; null otherwise.
const List* AsList(const Error& err);

// A flat list of errors. Not guarded: one thread builds it.
class List {
 public:
  // The members, in the order they were appended.
  std::vector<Error> Errors;
  // Makes the text; empty means ListFormatFunc.
  ErrorFormatFunc ErrorFormat;

  // Appends each argument: an Error made by ErrorOrNil contributes its members, a List its
  // members, any other Error itself; an absent std::optional<Error> contributes nothing.
  template <class... More>
  List& Append(const More&... more) {
    (Add(more), ...);
    return *this;
  }

  // The list's text, made by ErrorFormat when set, else by ListFormatFunc.
  std::string Message() const;

  // The list as an Error when it holds at least one member; nothing otherwise. Callers that build
  // a list step by step return this.
  std::optional<Error> ErrorOrNil() const;

  const std::vector<Error>& WrappedErrors() const { return Errors; }

  // Nothing for an empty list; the only member itself when there is one; otherwise an error that
  // stands for the first member (its text, Is and As) and wraps the same for the rest.
  std::optional<Error> Unwrap() const;

  // A debugging text: the record written as a literal with its field names.
  std::string GoString() const;

  // Sorting by the members' texts in byte order.
  size_t Len() const { return Errors.size(); }
  bool Less(size_t i, size_t j) const { return Errors[i].Message() < Errors[j].Message(); }
  void Swap(size_t i, size_t j) { std::swap(Errors[i], Errors[j]); }

 private:
  void Add(const Error& err);
  void Add(const std::optional<Error>& err);
  void Add(const List& list);
};

// Appends `more` to `err` in place and returns it.
template <class... More>
List& Append(List& err, const More&... more) {
  return err.Append(more...);
}

// A list of `err` (its members when it is a list, keeping its format) followed by `more`.
template <class... More>
List Append(const Error& err, const More&... more) {
  List out;
  if (const List* l = AsList(err)) {
    out = *l;
  } else {
    out.Errors.push_back(err);
  }
  out.Append(more...);
  return out;
}

// A list of `err` when present, followed by `more`.
template <class... More>
List Append(const std::optional<Error>& err, const More&... more) {
  if (err) return Append(*err, more...);
  List out;
  out.Append(more...);
  return out;
}

}  // namespace zvk::errlist

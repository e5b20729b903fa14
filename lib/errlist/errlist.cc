#include "lib/errlist/errlist.h"

#include <fmt/format.h>

#include "lib/base/gofmt.h"

namespace zvk::errlist {

std::string ListFormatFunc(std::span<const Error> errors) {
  if (errors.size() == 1) return fmt::format("1 error occurred:\n\t* {}\n\n", errors[0].Message());
  std::string points;
  for (size_t i = 0; i < errors.size(); ++i) {
    if (i > 0) points += "\n\t";
    points += "* ";
    points += errors[i].Message();
  }
  return fmt::format("{} errors occurred:\n\t{}\n\n", errors.size(), points);
}

const List* AsList(const Error& err) {
  // As<List> searches the whole tree; the payload belongs to `err` itself only when its causes
  // are exactly the list's members (a list cannot be among the causes of its own members).
  const List* list = err.As<List>();
  if (list == nullptr) return nullptr;
  std::span<const Error> causes = err.Causes();
  if (causes.size() != list->Errors.size()) return nullptr;
  for (size_t i = 0; i < causes.size(); ++i) {
    if (!causes[i].SameAs(list->Errors[i])) return nullptr;
  }
  return list;
}

void List::Add(const Error& err) {
  if (const List* list = AsList(err)) {
    Errors.insert(Errors.end(), list->Errors.begin(), list->Errors.end());
  } else {
    Errors.push_back(err);
  }
}

void List::Add(const std::optional<Error>& err) {
  if (err) Add(*err);
}

void List::Add(const List& list) {
  std::vector<Error> members = list.Errors;  // `list` may be this list
  Errors.insert(Errors.end(), members.begin(), members.end());
}

std::string List::Message() const {
  return ErrorFormat ? ErrorFormat(Errors) : ListFormatFunc(Errors);
}

std::optional<Error> List::ErrorOrNil() const {
  if (Errors.empty()) return std::nullopt;
  return Error::Typed(*this, Message(), Errors);
}

std::optional<Error> List::Unwrap() const {
  if (Errors.empty()) return std::nullopt;
  if (Errors.size() == 1) return Errors.front();
  // Built from the back: each link carries its first member's text and wraps that member, then
  // the link for the rest, so a depth-first search sees the members in order.
  Error link(Errors.back().Message(), {Errors.back()});
  for (size_t i = Errors.size() - 1; i-- > 0;) {
    link = Error(Errors[i].Message(), {Errors[i], link});
  }
  return link;
}

std::string List::GoString() const {
  std::string members;
  for (size_t i = 0; i < Errors.size(); ++i) {
    if (i > 0) members += ", ";
    members += "zvk.Error{" + Quote(Errors[i].Message()) + "}";
  }
  return fmt::format(
      "*errlist.List{{Errors:[]zvk.Error{{{}}}, ErrorFormat:{}}}", members,
      ErrorFormat ? "(errlist.ErrorFormatFunc)(set)" : "(errlist.ErrorFormatFunc)(nil)");
}

}  // namespace zvk::errlist

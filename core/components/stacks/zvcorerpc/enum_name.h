// Names of values of the core RPC API's enumerations, which are open: a number the schema does not
// declare is still a valid value and prints as its decimal digits.
#pragma once

#include <google/protobuf/generated_enum_reflection.h>

#include <string>
#include <type_traits>

namespace google::protobuf {
class EnumDescriptor;
}  // namespace google::protobuf

namespace zvk::zvcorerpc {

// The declared name of `number` in `descriptor`, or `number` in decimal when it has no name
// ("7" for an AuthResult of 7).
std::string EnumName(const google::protobuf::EnumDescriptor& descriptor, int number);

// The same for a value of a generated enumeration type, e.g.
// EnumName(event.fetch_complete().auth_result()).
template <class E>
requires std::is_enum_v<E> std::string EnumName(E value) {
  return EnumName(*google::protobuf::GetEnumDescriptor<E>(), static_cast<int>(value));
}

}  // namespace zvk::zvcorerpc

/*
 * Renders decoded JSON values as text and names their kinds. FormatValue hands one growing string
 * to Format, which appends to it and calls itself for array elements and object members, so
 * recursion goes as deep as the value is nested. Numbers take a detour through FormatNumber, which
 * chooses between plain and exponent notation.
 */
#include "lib/jsonapi/value.h"

#include <charconv>
#include <cstdlib>
#include <system_error>

namespace zvk::jsonapi {

namespace {

// Shortest digits that read back the same; exponent form when the decimal exponent is below -4
// or from 6 on, with at least two exponent digits ("1e+06").
std::string FormatNumber(double d) {
  char buf[64];
  // Without a precision argument, to_chars gives the shortest digits that round-trip.
  auto sci = std::to_chars(buf, buf + sizeof(buf), d, std::chars_format::scientific);
  std::string_view s(buf, static_cast<std::size_t>(sci.ptr - buf));
  std::size_t e = s.find('e');
  // The exponent is read back from the text. 1500000 gives "1.5e+06", exponent 6, returned as it
  // is; 1234.5 gives "1.2345e+03", exponent 3, and goes on to the fixed form. Infinity and NaN
  // have no 'e' and count as 0.
  int exp = e == std::string_view::npos ? 0 : std::atoi(std::string(s.substr(e + 1)).c_str());
  if (exp < -4 || exp >= 6) return std::string(s);
  // Only exponents from -4 to 5 arrive here, so the fixed form fits the buffer easily.
  auto fixed = std::to_chars(buf, buf + sizeof(buf), d, std::chars_format::fixed);
  return std::string(buf, fixed.ptr);
}

void Format(const Value& v, std::string& out) {
  switch (v.kind()) {
    case Value::Kind::kNull:
      out += "<nil>";
      break;
    case Value::Kind::kBool:
      out += v.AsBool() ? "true" : "false";
      break;
    case Value::Kind::kNumber:
      out += FormatNumber(v.AsNumber());
      break;
    case Value::Kind::kString:
      out += v.AsString();
      break;
    case Value::Kind::kArray: {
      out += '[';
      bool first = true;
      for (const Value& e : v.AsArray()) {
        if (!first) out += ' ';
        first = false;
        Format(e, out);
      }
      out += ']';
      break;
    }
    case Value::Kind::kObject: {
      out += "map[";
      bool first = true;
      for (const auto& [k, e] : v.AsObject()) {
        if (!first) out += ' ';
        first = false;
        out += k;
        out += ':';
        Format(e, out);
      }
      out += ']';
      break;
    }
  }
}

}  // namespace

std::string_view KindName(const Value& v) {
  switch (v.kind()) {
    case Value::Kind::kBool:
      return "bool";
    case Value::Kind::kNumber:
      return "float64";
    case Value::Kind::kString:
      return "string";
    case Value::Kind::kArray:
      return "slice";
    case Value::Kind::kObject:
      return "map";
    case Value::Kind::kNull:
      break;
  }
  return "invalid";
}

std::string FormatValue(const Value& v) {
  std::string out;
  Format(v, out);
  return out;
}

}  // namespace zvk::jsonapi

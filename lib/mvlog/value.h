// Values of a log entry's key/value pairs: a small tagged value that holds any of the kinds the
// logger knows how to print (texts, numbers, booleans, errors, durations, lists, the value
// markers, objects with a text method, and values JSON cannot hold such as functions).
#pragma once

#include <chrono>
#include <complex>
#include <concepts>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "lib/base/error.h"
#include "lib/json/writer.h"

namespace zvk::mvlog {

class Value;

// Value markers. An integer printed as "0x" and lower-case hexadecimal digits of the number
// taken as unsigned 64-bit; in JSON the plain number.
struct Hex {
  constexpr explicit Hex(int64_t v) : value(v) {}
  int64_t value;
};
// "0" and octal digits.
struct Octal {
  constexpr explicit Octal(int64_t v) : value(v) {}
  int64_t value;
};
// "0b" and binary digits.
struct Binary {
  constexpr explicit Binary(int64_t v) : value(v) {}
  int64_t value;
};
// A text printed in double quotes with backslash escapes (as %q does), never re-quoted.
struct Quote {
  constexpr explicit Quote(std::string_view t) : text(t) {}
  std::string_view text;
};
// A stack trace, printed after the entry (plain lines) or under "stacktrace" (JSON).
struct CapturedStacktrace {
  constexpr explicit CapturedStacktrace(std::string_view t) : text(t) {}
  std::string_view text;
};
// A printf-style format text and its arguments, printed as the formatted text. The verbs are
// the usual printf ones: %v %s %d %q %x %X %o %b %c %t %f %e %g %T %% with flags, width and
// precision.
class Format {
 public:
  Format(std::initializer_list<Value> items);
  const std::shared_ptr<const std::vector<Value>>& items() const { return items_; }

 private:
  std::shared_ptr<const std::vector<Value>> items_;
};
// A value that JSON cannot represent, such as a function; printed as its address in plain lines.
struct Func {
  const void* addr = nullptr;
};

// A type whose values print through a text method.
template <class T>
concept Stringer = requires(const T& t) {
  { t.String() } -> std::convertible_to<std::string_view>;
};
// A type that writes itself as JSON.
template <class T>
concept JSONWriter = requires(const T& t, json::Writer& w) {
  t.WriteJSON(w);
};

// How the logger handles an object value (any Stringer): its text, its JSON form (absent: its
// text as a JSON string) and a copy that owns the object.
struct ObjectOps {
  void (*append_text)(const void* obj, std::string& out);
  void (*write_json)(const void* obj, json::Writer& w);
  std::shared_ptr<const void> (*clone)(const void* obj);
};

namespace internal {
template <class T>
inline constexpr ObjectOps kObjectOps = {
    [](const void* obj, std::string& out) {
      out.append(std::string_view(static_cast<const T*>(obj)->String()));
    },
    [] {
      if constexpr (JSONWriter<T>) {
        return +[](const void* obj, json::Writer& w) { static_cast<const T*>(obj)->WriteJSON(w); };
      } else {
        return static_cast<void (*)(const void*, json::Writer&)>(nullptr);
      }
    }(),
    [](const void* obj) -> std::shared_ptr<const void> {
      return std::make_shared<const T>(*static_cast<const T*>(obj));
    },
};
}  // namespace internal

// One element of a pair list. Texts given as views or lvalues, quotes, stack traces and objects
// given as lvalues are borrowed: a Value made from them must not outlive them (within one logging
// call's expression it never does). `Own` gives a copy that holds everything it refers to (what
// `With` keeps).
class Value {
 public:
  enum class Kind : uint8_t {
    kNull,
    kBool,
    kInt,
    kUint,
    kFloat64,
    kFloat32,
    kComplex,
    kText,
    kError,
    kDuration,
    kList,
    kHex,
    kOctal,
    kBinary,
    kQuote,
    kFormat,
    kStacktrace,
    kObject,
    kFunc,
  };

  Value() = default;
  Value(std::nullptr_t) {}  // NOLINT(google-explicit-constructor): values convert implicitly
  Value(bool b) : kind_(Kind::kBool) { n_.b = b; }  // NOLINT
  template <class T>
  requires(std::integral<T> && !std::same_as<T, bool> && std::is_signed_v<T>) Value(T v)
      : kind_(Kind::kInt) {  // NOLINT
    n_.i = v;
  }
  template <class T>
  requires(std::integral<T> && !std::same_as<T, bool> && std::is_unsigned_v<T>) Value(T v)
      : kind_(Kind::kUint) {  // NOLINT
    n_.u = v;
  }
  Value(double d) : kind_(Kind::kFloat64) { n_.d = d; }  // NOLINT
  Value(float f) : kind_(Kind::kFloat32) { n_.f = f; }   // NOLINT
  template <class T>
  Value(std::complex<T> c) : kind_(Kind::kComplex) {  // NOLINT
    n_.c = {static_cast<double>(c.real()), static_cast<double>(c.imag())};
  }
  Value(const char* s) : kind_(s ? Kind::kText : Kind::kNull), view_(s ? s : "") {}  // NOLINT
  Value(std::string_view s) : kind_(Kind::kText), view_(s) {}                        // NOLINT
  Value(const std::string& s) : kind_(Kind::kText), view_(s) {}                      // NOLINT
  Value(std::string&& s);                                                            // NOLINT
  // An error given as an lvalue is borrowed, a temporary one is kept.
  Value(const zvk::Error& e) : kind_(Kind::kError) { n_.p = &e; }  // NOLINT
  Value(zvk::Error&& e);                                           // NOLINT
  template <class R, class P>
  Value(std::chrono::duration<R, P> d) : kind_(Kind::kDuration) {  // NOLINT
    n_.i = std::chrono::duration_cast<std::chrono::nanoseconds>(d).count();
  }
  Value(Hex h) : kind_(Kind::kHex) { n_.i = h.value; }                      // NOLINT
  Value(Octal o) : kind_(Kind::kOctal) { n_.i = o.value; }                  // NOLINT
  Value(Binary b) : kind_(Kind::kBinary) { n_.i = b.value; }                // NOLINT
  Value(Quote q) : kind_(Kind::kQuote), view_(q.text) {}                    // NOLINT
  Value(CapturedStacktrace s) : kind_(Kind::kStacktrace), view_(s.text) {}  // NOLINT
  Value(const Format& f);                                                   // NOLINT
  Value(Func f) : kind_(Kind::kFunc) { n_.p = f.addr; }                     // NOLINT
  template <class R, class... A>
  Value(R (*fn)(A...)) : kind_(Kind::kFunc) {  // NOLINT
    n_.p = reinterpret_cast<const void*>(fn);
  }
  // Lists print as "[a, b]" in plain lines and as arrays in JSON.
  Value(std::vector<Value> list);  // NOLINT
  template <class T>
  requires std::constructible_from<Value, const T&> Value(const std::vector<T>& list)
      : Value(ToValues(list)) {}  // NOLINT
  // An object whose String() is its text: borrowed when given as an lvalue (it must outlive
  // the value), moved into shared storage when given as a temporary.
  template <class T, class U = std::remove_cvref_t<T>>
  requires(Stringer<U> && !std::convertible_to<const U&, std::string_view>) Value(T&& obj)
      : kind_(Kind::kObject), ops_(&internal::kObjectOps<U>) {  // NOLINT
    if constexpr (std::is_lvalue_reference_v<T>) {
      n_.p = &obj;
    } else {
      auto p = std::make_shared<const U>(std::forward<T>(obj));
      n_.p = p.get();
      keep_ = std::shared_ptr<const void>(std::move(p));
    }
  }
  // A shared object, kept alive by the value.
  template <Stringer T>
  Value(std::shared_ptr<T> obj) : kind_(Kind::kObject), ops_(&internal::kObjectOps<T>) {  // NOLINT
    n_.p = obj.get();
    keep_ = std::shared_ptr<const void>(std::move(obj));
  }

  Kind kind() const { return kind_; }

  // The text of kText, kQuote and kStacktrace values.
  std::string_view text() const { return view_; }
  bool IsText() const { return kind_ == Kind::kText; }
  bool boolean() const { return n_.b; }
  // The number of kInt, kDuration (nanoseconds), kHex, kOctal and kBinary values.
  int64_t int_value() const { return n_.i; }
  uint64_t uint_value() const { return n_.u; }
  double float64() const { return n_.d; }
  float float32() const { return n_.f; }
  std::complex<double> complex() const { return {n_.c.re, n_.c.im}; }
  std::chrono::nanoseconds duration() const { return std::chrono::nanoseconds(n_.i); }
  const zvk::Error* error() const {
    return kind_ == Kind::kError ? static_cast<const zvk::Error*>(n_.p) : nullptr;
  }
  // The elements of kList values and the format text plus arguments of kFormat values.
  std::span<const Value> list() const {
    if (kind_ != Kind::kList && kind_ != Kind::kFormat) return {};
    return *static_cast<const std::vector<Value>*>(n_.p);
  }
  const void* pointer() const { return n_.p; }
  const ObjectOps* object_ops() const { return ops_; }

  // The object of type T this value holds, or null.
  template <class T>
  const T* As() const {
    if (kind_ != Kind::kObject || ops_ != &internal::kObjectOps<T>) return nullptr;
    return static_cast<const T*>(n_.p);
  }

  // A copy that refers to no memory of the caller's.
  Value Own() const;

 private:
  template <class T>
  static std::vector<Value> ToValues(const std::vector<T>& in) {
    std::vector<Value> out;
    out.reserve(in.size());
    for (const T& e : in) out.push_back(Value(e).Own());
    return out;
  }

  Kind kind_ = Kind::kNull;
  union {
    bool b;
    int64_t i;
    uint64_t u;
    double d;
    float f;
    struct {
      double re, im;
    } c;
    const void* p;
  } n_{};
  const ObjectOps* ops_ = nullptr;
  std::string_view view_;  // the text of text kinds, owned by keep_ or borrowed
  // What the value owns: a text, an error, a list or an object; null when it borrows.
  std::shared_ptr<const void> keep_;
};

// A pair list as passed to the logging calls: a braced list, a vector or a span of values. It
// refers to the caller's values, which must outlive the call.
class Args {
 public:
  Args() = default;
#pragma GCC diagnostic push
#if !defined(__clang__)  // g++ only; clang has no such warning
#pragma GCC diagnostic ignored "-Winit-list-lifetime"
#endif
  // The list's array lives until the end of the logging call's full expression.
  Args(std::initializer_list<Value> l) : data_(l.begin()), size_(l.size()) {}  // NOLINT
#pragma GCC diagnostic pop
  Args(std::span<const Value> s) : data_(s.data()), size_(s.size()) {}     // NOLINT
  Args(const std::vector<Value>& v) : data_(v.data()), size_(v.size()) {}  // NOLINT

  const Value* begin() const { return data_; }
  const Value* end() const { return data_ + size_; }
  size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  const Value& operator[](size_t i) const { return data_[i]; }
  std::span<const Value> span() const { return {data_, size_}; }

 private:
  const Value* data_ = nullptr;
  size_t size_ = 0;
};

// The default text form of a value (a general-purpose formatter without flags): texts as they
// are, numbers in decimal or shortest round-trip form, errors by their message, durations as
// "1m30s", lists as "[a b]", an absent value as "<nil>".
void AppendText(std::string& out, const Value& v);
std::string Text(const Value& v);

// Applies a printf-style format text to arguments (see Format).
std::string Sprintf(std::string_view format, std::span<const Value> args);

// The outcome of writing a value as JSON.
enum class JSONStatus {
  kOk,
  kUnsupportedType,   // a function, a complex number: JSON cannot represent it
  kUnsupportedValue,  // a NaN or an infinity
};
// Writes `v` as the next value of `w`: a Format as its formatted text, an error as its message,
// the integer markers as plain numbers, a duration as integer nanoseconds, lists as arrays.
JSONStatus WriteJSON(json::Writer& w, const Value& v);

}  // namespace zvk::mvlog

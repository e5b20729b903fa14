// URL parsing and formatting with the results of Go's net/url: the same fields, the same
// canonical text, the same escaping rules and the same error texts ("parse \"x\": ..."), so that
// addresses given by users and services behave as they expect everywhere in the agent.
#pragma once

#include <initializer_list>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lib/base/error.h"

namespace zvk::url {

// Typed payload of a failed URL operation, found with `err.As<url::Error>()`. The message is
// `<Op> "<URL>": <cause>` (Go's *url.Error); the cause is kept as the error's cause.
struct Error {
  std::string Op;
  std::string URL;
};

// An error `<op> "<url>": <cause>` carrying an Error payload.
zvk::Error MakeError(std::string op, std::string url, const zvk::Error& cause);

// The user name and optional password of a URL's authority, unescaped.
struct Userinfo {
  std::string Username{};
  std::string Password{};
  bool PasswordSet = false;

  // "user" or "user:password", escaped for the authority.
  std::string String() const;
  bool operator==(const Userinfo&) const = default;
};

Userinfo User(std::string username);
Userinfo UserPassword(std::string username, std::string password);

// Query parameters: keys in sorted order, each with its values in the order given.
class Values : public std::map<std::string, std::vector<std::string>, std::less<>> {
 public:
  using map::map;

  // The first value of `key`, or "".
  std::string Get(std::string_view key) const;
  // Replaces the values of `key` with `value`.
  void Set(std::string key, std::string value);
  // Appends `value` to the values of `key`.
  void Add(std::string key, std::string value);
  void Del(std::string_view key);
  bool Has(std::string_view key) const;
  // "a=1&a=2&b=x+y": keys sorted, keys and values query-escaped.
  std::string Encode() const;
};

// Parses a query string ("a=1&b=2"). Every well-formed pair is kept; the first bad escape (or a
// semicolon separator) is reported alongside the partial result.
struct ParsedQuery {
  Values values;
  std::optional<zvk::Error> error;
};
ParsedQuery ParseQuery(std::string_view query);

// A parsed URL. The general form is [scheme:][//[userinfo@]host][/]path[?query][#fragment];
// URLs that do not start with a slash after the scheme are scheme:opaque[?query][#fragment].
// Path and Fragment hold decoded text; RawPath and RawFragment keep the original encoding only
// when it differs from the default one.
struct URL {
  std::string Scheme{};
  std::string Opaque{};            // encoded opaque data
  std::optional<Userinfo> User{};  // user name and password, if any
  std::string Host{};              // host or host:port
  std::string Path{};              // decoded path
  std::string RawPath{};           // encoded path hint (see EscapedPath)
  bool OmitHost = false;           // do not write an empty authority ("mailto:/x" stays so)
  bool ForceQuery = false;         // append "?" even when RawQuery is empty
  std::string RawQuery{};          // encoded query, without "?"
  std::string Fragment{};          // decoded fragment, without "#"
  std::string RawFragment{};       // encoded fragment hint (see EscapedFragment)

  // The canonical text of the URL.
  std::string String() const;
  // String() with any password replaced by "xxxxx".
  std::string Redacted() const;
  // RawPath when it is a valid encoding of Path, else Path escaped.
  std::string EscapedPath() const;
  // RawFragment when it is a valid encoding of Fragment, else Fragment escaped.
  std::string EscapedFragment() const;
  // The text of the URL as an HTTP request line carries it: the escaped path ("/" when empty) or
  // the opaque part ("scheme:" before it when it starts with "//"), then "?" and the query when
  // there is a query or ForceQuery is set. Never the fragment.
  std::string RequestURI() const;
  // Host without any port, and without the brackets of an IPv6 literal.
  std::string Hostname() const;
  // The port of Host without the colon, or "".
  std::string Port() const;
  // Whether the URL has a scheme.
  bool IsAbs() const { return !Scheme.empty(); }
  // RawQuery parsed; malformed pairs are dropped.
  Values Query() const;
  // Resolves `ref` against this URL as a base (RFC 3986 section 5.2), dot segments removed.
  URL ResolveReference(const URL& ref) const;
  // This URL with the escaped path elements joined onto its path and the result cleaned ("..",
  // "." and repeated slashes resolved; a trailing slash on the last element kept). Fails when an
  // element holds an invalid escape.
  Result<URL> JoinPath(std::initializer_list<std::string_view> elems) const;
  Result<URL> JoinPath(const std::vector<std::string>& elems) const;
  // Sets Path from escaped text (and RawPath when the text is not the default encoding).
  Result<void> SetPath(std::string_view escaped);

  bool operator==(const URL&) const = default;
};

// Parses an absolute or relative URL (with optional fragment).
Result<URL> Parse(std::string_view raw);
// Parses a URL received in an HTTP request line: absolute, or an absolute path; no fragment.
Result<URL> ParseRequestURI(std::string_view raw);

// Parses `base` and joins the escaped path elements onto it; returns the URL's text.
Result<std::string> JoinPath(std::string_view base, std::initializer_list<std::string_view> elems);

// Escapes for a query component: space becomes "+", everything but [A-Za-z0-9-_.~] is %XX.
std::string QueryEscape(std::string_view s);
// Reverses QueryEscape ("+" is a space); fails with `invalid URL escape "%zz"`.
Result<std::string> QueryUnescape(std::string_view s);
// Escapes for one path segment ("/" is escaped too; space becomes %20).
std::string PathEscape(std::string_view s);
// Reverses PathEscape ("+" stays); fails with `invalid URL escape "%zz"`.
Result<std::string> PathUnescape(std::string_view s);

// The URL's text for logs: scheme, host and path only, no user info, query or fragment, so
// credentials and pre-signed signatures never reach a log line.
std::string StripForLog(const URL& u);
// StripForLog of the parsed text; text that does not parse is cut the same way by hand.
std::string StripForLog(std::string_view raw);

// `text` (a status, a diagnostic, a log line) with every URL in it shown by StripForLog: each
// "scheme://..." up to a space, a quote or a bracket loses its user information, query and
// fragment. A forced protocol before it ("git::") and a "//subdir" after its query (archive
// packages: "https://host/a.tar.gz?X-Sig=...//dir") stay, as do punctuation marks ending it.
std::string RedactText(std::string_view text);

// RedactText over a stream of bytes written piece by piece (a job's log), a line at a time, so
// that an address split between two writes is still recognised. Not safe for concurrent use.
class LineRedactor {
 public:
  // A line that has not ended after `hold` bytes goes out as it is (redacted as far as it goes).
  explicit LineRedactor(size_t hold = 16384) : hold_(hold) {}
  // The redacted text of every line that `bytes` ends (at "\n" or "\r"); the rest waits.
  std::string Take(std::string_view bytes);
  // The waiting line, redacted; nothing waits afterwards.
  std::string Rest();

 private:
  size_t hold_;
  std::string line_;
};

}  // namespace zvk::url

// Requests rendered instead of sent: as a curl command line, or as the policy they need.
#include <fmt/format.h>
#include <fmt/ranges.h>

#include <cctype>

#include "lib/base/gofmt.h"
#include "lib/cellarix/api/client.h"
#include "lib/cellarix/api/sys.h"

namespace zvk::cellarix::api {
namespace {

// `s` as one single-quoted shell word: each ' becomes '"'"'.
std::string ShellQuote(std::string_view s) {
  // Single quotes stop the shell from expanding anything, so only the quote character itself needs
  // care. An empty input still gives '', which is one (empty) word.
  std::string out = "'";
  for (char c : s) {
    if (c == '\'') {
      // Closes the word, adds a double-quoted ' and opens the word again: it's comes out as
      // 'it'"'"'s', which the shell joins into one argument.
      out += "'\"'\"'";
    } else {
      out.push_back(c);
    }
  }
  out.push_back('\'');
  return out;
}

// The body text, or an empty string when the request has none. GetBody is preferred; without it
// r.Body itself is read to its end, which uses it up.
Result<std::string> BodyBytes(const retryhttp::HttpRequest& r) {
  std::shared_ptr<retryhttp::Reader> body;
  if (r.GetBody) {
    auto b = r.GetBody();
    if (!b) return Fail(b.error());
    body = *b;
  } else {
    body = r.Body;
  }
  if (!body) return std::string();
  return retryhttp::ReadAll(*body);
}

// Each optional piece ends in its own space, so any of them can be absent without breaking the
// line. The URL comes last and has none.
Result<std::string> buildCurlString(const OutputStringError& e) {
  if (!e.Request) return Fail("no request to output");
  const retryhttp::HttpRequest& r = *e.Request;
  auto body = BodyBytes(r);
  if (!body) return Fail(body.error());
  std::string out = "curl ";
  if (e.TLSSkipVerify) out += "--insecure ";
  if (r.Method != "GET") out += fmt::format("-X {} ", r.Method);
  if (!e.ClientCACert.empty()) out += fmt::format("--cacert {} ", ShellQuote(e.ClientCACert));
  if (!e.ClientCAPath.empty()) out += fmt::format("--capath {} ", ShellQuote(e.ClientCAPath));
  if (!e.ClientCert.empty()) out += fmt::format("--cert {} ", ShellQuote(e.ClientCert));
  if (!e.ClientKey.empty()) out += fmt::format("--key {} ", ShellQuote(e.ClientKey));
  for (const auto& [name, values] : r.Header.Fields()) {
    // Lower-cased copy for the comparison only; the output keeps the name as stored. The unsigned
    // char cast matters because std::tolower is undefined for negative values.
    std::string lower = name;
    for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    for (const std::string& v : values) {
      // Double quotes, unlike ShellQuote's single ones, let the shell run $(...). The value v is
      // not written, so the token stays out of the text.
      if (lower == "x-cellarix-token") {
        // The one fixed substitution: the token is read when the command runs.
        out += fmt::format("-H \"{}: $(cellarix print token)\" ", name);
      } else {
        out += fmt::format("-H {} ", ShellQuote(name + ": " + v));
      }
    }
  }
  if (!body->empty()) out += fmt::format("-d {} ", ShellQuote(*body));
  out += ShellQuote(r.URL.String());
  return out;
}

// Accepts exactly these twelve spellings. Anything else, such as "tRUE" or an empty string, is an
// error rather than false.
Result<bool> ParseBool(std::string_view s) {
  for (std::string_view t : {"1", "t", "T", "TRUE", "true", "True"}) {
    if (s == t) return true;
  }
  for (std::string_view f : {"0", "f", "F", "FALSE", "false", "False"}) {
    if (s == f) return false;
  }
  return Fail(fmt::format("strconv.ParseBool: parsing {}: invalid syntax", Quote(s)));
}

Result<std::string> buildSamplePolicy(const OutputPolicyError& e) {
  std::string operation = e.method;
  // A true "list" parameter overrides whatever the method is, and a false one leaves the method in
  // force. A parameter without values is parsed as "" and so fails.
  if (auto list = e.params.find("list"); list != e.params.end()) {
    auto on = ParseBool(list->second.empty() ? "" : list->second.front());
    if (!on)
      return Fail(
          fmt::format("the value of the list url param is not a bool: {}", on.error().Message()));
    if (*on) operation = "LIST";
  }
  // A method outside these branches, such as HEAD, leaves the list empty, and the policy then
  // reads capabilities = [""].
  std::vector<std::string> caps;
  if (operation == "GET" || operation.empty()) {
    caps = {"read"};
  } else if (operation == "POST" || operation == "PUT") {
    caps = {"create", "update"};
  } else if (operation == "PATCH") {
    caps = {"patch"};
  } else if (operation == "DELETE") {
    caps = {"delete"};
  } else if (operation == "LIST") {
    caps = {"list"};
  }
  // The sudo check gets the path with its leading slashes; they are stripped only for the printed
  // text.
  if (IsSudoPath(e.path)) caps.push_back("sudo");
  std::string_view path = e.path;
  while (path.starts_with('/')) path.remove_prefix(1);
  // The outer quotes sit in the format and the separator closes and reopens them: create and
  // update give ["create", "update"]. Doubled braces print as single ones.
  return fmt::format("path \"{}\" {{\n  capabilities = [\"{}\"]\n}}", path,
                     fmt::join(caps, "\", \""));
}

}  // namespace

// The command is built on the first successful call and kept, so later calls return the same text
// without reading the body again. A failure is not kept, and the next call tries anew.
Result<std::string> OutputStringError::CurlString() const {
  if (finalCurlString.empty()) {
    auto s = buildCurlString(*this);
    if (!s) return s;
    finalCurlString = std::move(*s);
  }
  return finalCurlString;
}

// Building the command here lets a rendering failure show up as the message. On success the text
// is fixed, and the command itself has to be taken from CurlString.
std::string OutputStringError::Error() const {
  if (finalCurlString.empty()) {
    if (auto s = CurlString(); !s) return s.error().Message();
  }
  return "output a string, please";
}

Result<std::string> OutputPolicyError::VSKString() const {
  if (finalVSKString.empty()) {
    auto s = buildSamplePolicy(*this);
    if (!s) return s;
    finalVSKString = std::move(*s);
  }
  return finalVSKString;
}

// Works as OutputStringError::Error does: a failed build gives its own message, a successful one
// the fixed text.
std::string OutputPolicyError::Error() const {
  if (finalVSKString.empty()) {
    if (auto s = VSKString(); !s) return s.error().Message();
  }
  return "output a policy, please";
}

}  // namespace zvk::cellarix::api

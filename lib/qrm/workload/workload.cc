/*
 * Turns a workload credential configuration into a platform access token. The JSON functions
 * convert the configuration to and from structs, and New validates it and binds its one source
 * into a Provider. Provider::Token fetches the subject token anew on each call, posts it to the
 * exchange endpoint and reads the access token and lifetime from the answer. File, environment and
 * URL sources pass their text through CredentialFormat::Apply, which returns it whole or picks one
 * string out of a JSON object. SetAPI must be called before Token, since the address and TLS
 * settings come from there.
 */
#include "lib/qrm/workload/workload.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <nlohmann/json.hpp>

#include "lib/base/gofmt.h"
#include "lib/json/bounded.h"
#include "lib/json/nlohmann.h"
#include "lib/retryhttp/client.h"
#include "lib/url/url.h"

namespace zvk::qrm::workload {

namespace {

using nlohmann::json;

// An empty Type is treated as "value" both in Validate and in Apply, so the two must keep agreeing
// on that default.
constexpr std::string_view kFormatValue = "value";
constexpr std::string_view kFormatJSON = "json";

// The %T word of a JSON value that is not a string.
std::string JSONTypeName(const json& v) {
  if (v.is_number()) return "number";
  if (v.is_boolean()) return "boolean";
  if (v.is_object()) return "object";
  if (v.is_array()) return "list";
  if (v.is_null()) return "null";
  return "string";
}

std::string TrimSpace(std::string_view s) {
  constexpr std::string_view ws = " \t\n\v\f\r";
  auto b = s.find_first_not_of(ws);
  // Blank input has no first character to keep; returning here keeps npos out of the length
  // arithmetic below.
  if (b == std::string_view::npos) return "";
  auto e = s.find_last_not_of(ws);
  return std::string(s.substr(b, e - b + 1));
}

// Reads an absent or null member as an empty string; a value of another type makes get throw,
// which the callers rely on for their decoding errors. A j that is not an object has no members to
// find, so "file": 5 decodes to a file source with an empty path, which Validate then refuses.
std::string Str(const json& j, const char* key) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return "";
  return it->get<std::string>();
}

CredentialFormat FormatFromJSON(const json& j) {
  return {Str(j, "format_type"), Str(j, "subject_cred_pointer")};
}

void FormatToJSON(const CredentialFormat& f, json& j) {
  if (!f.Type.empty()) j["format_type"] = f.Type;
  if (!f.SubjectCredPointer.empty()) j["subject_cred_pointer"] = f.SubjectCredPointer;
}

// Object members that are absent or null count as absent sources.
const json* Member(const json& j, const char* key) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return nullptr;
  return &*it;
}

}  // namespace

// Checks the type, then that the pointer fits it: forbidden for "value", required for "json".
// Nothing is read from the source, so a well-formed pointer that names no member passes here and
// fails later in Apply.
Result<void> CredentialFormat::Validate() const {
  std::string_view type = Type.empty() ? kFormatValue : std::string_view(Type);
  if (type != kFormatValue && type != kFormatJSON) {
    return Fail(fmt::format("format type must either be {} or {}", Quote(kFormatValue),
                            Quote(kFormatJSON)));
  }
  if (type == kFormatValue && !SubjectCredPointer.empty()) {
    return Fail(fmt::format("subject credential pointer must not be set with format type {}",
                            Quote(kFormatValue)));
  }
  if (type == kFormatJSON) {
    if (SubjectCredPointer.empty()) {
      return Fail(fmt::format("subject credential pointer must be set with format type {}",
                              Quote(kFormatJSON)));
    }
    try {
      // Built just for its syntax check: the constructor throws on a malformed pointer, such as
      // "a", which lacks the leading slash.
      json::json_pointer p(SubjectCredPointer);
    } catch (const json::exception& e) {
      return Fail(
          fmt::format("subject credential pointer is invalid: {}", zvk::json::ExceptionText(e)));
    }
  }
  return {};
}

// For "value" the text comes back unchanged, surrounding blanks included; trimming is left to the
// source. For "json" the pointer is followed into the parsed object: "/a/b" on {"a":{"b":"tok"}}
// gives "tok".
Result<std::string> CredentialFormat::Apply(const std::string& text) const {
  if (Type.empty() || Type == kFormatValue) return text;
  json doc;
  // Kept as a flag so that the message can tell text that did not parse from a valid document of
  // another kind, such as [1].
  const bool read = zvk::json::ParseBounded(text, doc).has_value();
  if (!read || !doc.is_object()) {
    return Fail(fmt::format("failed to unmarshal json value: {}",
                            read ? "not a JSON object" : "invalid JSON"));
  }
  json::json_pointer ptr;
  try {
    ptr = json::json_pointer(SubjectCredPointer);
  } catch (const json::exception& e) {
    return Fail(
        fmt::format("subject credential pointer is invalid: {}", zvk::json::ExceptionText(e)));
  }
  const json* v = nullptr;
  try {
    // A checked lookup that throws on a missing member; operator[] on this non-const document
    // would insert a null instead.
    v = &doc.at(ptr);
  } catch (const json::exception& e) {
    return Fail(zvk::json::ExceptionText(e));
  }
  if (!v->is_string()) return Fail("credential must be a string; got " + JSONTypeName(*v));
  return v->get<std::string>();
}

Result<void> FileCredentialSource::Validate() const {
  if (Path.empty()) return Fail("path must be set");
  return Format.Validate();
}

// Opens the file on each call, so a token replaced on disk is picked up by the next exchange.
Result<std::string> FileCredentialSource::Token() const {
  int fd = ::open(Path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Fail("failed to open credential file " + Quote(Path));
  retryhttp::FileReader reader(fd);
  auto text = oauth2::ReadLimited(reader, kMaxRead);
  if (!text) return Fail(Errorf("failed to read credential file: {}", text.error()));
  // Tested before trimming, so a zero-byte file is an error while a blank one goes on; under the
  // "value" format it yields an empty token, which Provider::Token leaves out of its request.
  if (text->empty()) return Fail("credential file is empty");
  return Format.Apply(TrimSpace(*text));
}

Result<void> CredentialTokenSource::Validate() const {
  if (Token.empty()) return Fail("token must be set");
  return {};
}

Result<void> EnvironmentVariableCredentialSource::Validate() const {
  if (Var.empty()) return Fail("environment variable must be specified");
  return Format.Validate();
}

// Unset and set-but-empty are separate errors. Unlike the file source, the value is not trimmed,
// so " v " is returned with its blanks.
Result<std::string> EnvironmentVariableCredentialSource::Token() const {
  const char* v = std::getenv(Var.c_str());
  if (!v) return Fail("environment variable not found");
  if (*v == '\0') return Fail("environment variable value is empty");
  return Format.Apply(v);
}

Result<void> URLCredentialSource::Validate() const {
  if (URL.empty()) return Fail("non-empty URL is required");
  if (auto u = url::Parse(URL); !u) {
    return Fail(Errorf("failed to parse url {}: {}", Quote(URL), u.error()));
  }
  return Format.Validate();
}

Result<std::string> URLCredentialSource::Token() const {
  // One second for the whole fetch. Each way out from here has to call cancel.
  auto [ctx, cancel] = WithTimeout(Background(), std::chrono::seconds(1));
  auto req = retryhttp::NewHttpRequest(ctx, "GET", URL);
  if (!req) {
    cancel();
    return Fail(
        Errorf("failed creating an HTTP request for workload access_token: {}", req.error()));
  }
  for (const auto& [k, v] : Headers) (*req)->Header.Set(k, v);
  // A transport of its own that keeps no connection once the call is over.
  auto transport = retryhttp::DefaultPooledTransport();
  retryhttp::HTTPClient client(transport);
  auto resp = client.Do(*req);
  if (!resp) {
    cancel();
    return Fail(Errorf("invalid response retrieving token: {}", resp.error()));
  }
  // Read before the status is looked at, because the error for a failing status quotes the body.
  auto body = oauth2::ReadLimited(*(*resp)->Body, kMaxRead);
  (void)(*resp)->Body->Close();
  transport->CloseIdleConnections();
  cancel();
  if (!body) return Fail(Errorf("failed reading body in subject token response: {}", body.error()));
  int status = (*resp)->StatusCode;
  if (status < 200 || status > 299) {
    return Fail(
        fmt::format("subject token response failed with status code {}: {}", status, *body));
  }
  if (body->empty()) return Fail("response body is empty");
  return Format.Apply(*body);
}

// Each configured source is checked before the sources are counted, so an empty file path next to
// a valid token reports the path and not the surplus source. The AWS source has nothing to check
// and just takes part in the count.
Result<void> IdentityProviderConfig::Validate() const {
  if (ProviderResourceName.empty())
    return Fail("workload identity provider resource name must be set");
  if (File) {
    if (auto r = File->Validate(); !r) return r;
  }
  if (Token) {
    if (auto r = Token->Validate(); !r) return r;
  }
  if (Env) {
    if (auto r = Env->Validate(); !r) return r;
  }
  if (URL) {
    if (auto r = URL->Validate(); !r) return r;
  }
  int n = int(File.has_value()) + int(Token.has_value()) + int(Env.has_value()) +
          int(URL.has_value()) + int(AWS.has_value());
  if (n == 0) return Fail("a credential source must be configured");
  if (n > 1) return Fail("only one credential source may be configured");
  return {};
}

IdentityProviderConfig IdentityProviderConfigFromJSON(const json& j) {
  IdentityProviderConfig c;
  // Without this check a non-object would decode to an empty configuration with no error, since
  // member lookups on it find nothing.
  if (!j.is_object()) throw json::type_error::create(302, "workload must be an object", &j);
  c.ProviderResourceName = Str(j, "provider_resource_name");
  // A present but empty block still creates its source: "file": {} later fails with "path must be
  // set" rather than with the message for having no source.
  if (const json* f = Member(j, "file"))
    c.File = FileCredentialSource{Str(*f, "path"), FormatFromJSON(*f)};
  if (const json* t = Member(j, "token")) c.Token = CredentialTokenSource{Str(*t, "token")};
  if (const json* e = Member(j, "env")) {
    c.Env = EnvironmentVariableCredentialSource{Str(*e, "var"), FormatFromJSON(*e)};
  }
  if (const json* u = Member(j, "url")) {
    URLCredentialSource s{Str(*u, "url"), {}, FormatFromJSON(*u)};
    if (const json* h = Member(*u, "headers")) {
      // Throws unless the headers are an object whose values are all strings.
      s.Headers = h->get<std::map<std::string, std::string>>();
    }
    c.URL = std::move(s);
  }
  if (const json* a = Member(j, "aws")) {
    AWSCredentialSource s;
    if (const json* v = Member(*a, "imds_v2")) s.IMDSv2 = v->get<bool>();
    c.AWS = std::move(s);
  }
  return c;
}

// Writes a block for each configured source even when its fields are empty, so that decoding the
// result finds the same source again. The AWS metadata address and clock are not written and take
// their defaults on decoding.
json IdentityProviderConfigToJSON(const IdentityProviderConfig& c) {
  json j = json::object();
  if (!c.ProviderResourceName.empty()) j["provider_resource_name"] = c.ProviderResourceName;
  if (c.File) {
    json f = json::object();
    if (!c.File->Path.empty()) f["path"] = c.File->Path;
    FormatToJSON(c.File->Format, f);
    j["file"] = f;
  }
  if (c.Token) {
    json t = json::object();
    if (!c.Token->Token.empty()) t["token"] = c.Token->Token;
    j["token"] = t;
  }
  if (c.Env) {
    json e = json::object();
    if (!c.Env->Var.empty()) e["var"] = c.Env->Var;
    FormatToJSON(c.Env->Format, e);
    j["env"] = e;
  }
  if (c.URL) {
    json u = json::object();
    if (!c.URL->URL.empty()) u["url"] = c.URL->URL;
    if (!c.URL->Headers.empty()) u["headers"] = c.URL->Headers;
    FormatToJSON(c.URL->Format, u);
    j["url"] = u;
  }
  if (c.AWS) {
    json a = json::object();
    if (c.AWS->IMDSv2) a["imds_v2"] = true;
    j["aws"] = a;
  }
  return j;
}

// Relies on Validate having admitted exactly one source: the order of the branches below does not
// matter, and the last one can assume AWS.
Result<std::shared_ptr<Provider>> New(const IdentityProviderConfig& cfg) {
  if (auto r = cfg.Validate(); !r) return std::unexpected(r.error());
  auto p = std::shared_ptr<Provider>(new Provider());
  p->wip_resource_name_ = cfg.ProviderResourceName;
  if (cfg.URL) {
    // The source is captured by value, so the provider does not depend on the lifetime of cfg.
    p->jwt_ = [s = *cfg.URL] { return s.Token(); };
  } else if (cfg.File) {
    p->jwt_ = [s = *cfg.File] { return s.Token(); };
  } else if (cfg.Env) {
    p->jwt_ = [s = *cfg.Env] { return s.Token(); };
  } else if (cfg.Token) {
    p->jwt_ = [s = cfg.Token->Token]() -> Result<std::string> { return s; };
  } else {
    // Leaving jwt_ empty is what tells Provider::Token to use this source.
    p->aws_ = cfg.AWS;
  }
  return p;
}

Result<oauth2::Token> Provider::Token() {
  if (!api_) return Fail("API info must be set before Token() can be called");
  // The resource name keeps its slashes in the exchange path; a dot segment would move the
  // request to another endpoint.
  for (size_t b = 0;;) {
    // Walks the name segment by segment, from b up to the next slash or the end. Whole segments
    // are compared, so "projects/../x" is refused while "a..b" passes.
    size_t e = wip_resource_name_.find('/', b);
    std::string_view seg = std::string_view(wip_resource_name_)
                               .substr(b, e == std::string::npos ? std::string::npos : e - b);
    if (seg == "." || seg == "..") {
      return Fail(fmt::format(
          "workload identity provider resource name {} must not contain \".\" or \"..\" segments",
          Quote(wip_resource_name_)));
    }
    // Leaves after the last segment has been checked, which is how "a/.." is caught.
    if (e == std::string::npos) break;
    b = e + 1;
  }

  json req = json::object();
  if (jwt_) {
    auto t = jwt_();
    if (!t) return std::unexpected(t.error());
    // An empty token is omitted, which makes the request body "{}"; the exchange endpoint decides
    // what to answer.
    if (!t->empty()) req["jwt_token"] = *t;
  } else {
    // New sets either jwt_ or aws_, so aws_ holds a value here.
    auto cid = aws_->GetCallerIdentityReq(wip_resource_name_);
    if (!cid) return std::unexpected(cid.error());
    json c = json::object();
    if (!cid->Headers.empty()) c["headers"] = cid->Headers;
    if (!cid->Method.empty()) c["method"] = cid->Method;
    if (!cid->URL.empty()) c["url"] = cid->URL;
    req["aws_get_caller_id_token"] = c;
  }
  std::string body;
  try {
    // dump throws on strings that are not valid UTF-8, which a token read from a file may be.
    body = req.dump();
  } catch (const json::exception& e) {
    return Fail(
        fmt::format("failed to marshall exchange token request: {}", zvk::json::ExceptionText(e)));
  }

  // Built at the first exchange because the TLS settings come from api_, which is not yet set in
  // New; call_once lets concurrent calls share one client. The settings are read just this once.
  std::call_once(client_once_, [this] { client_ = oauth2::NewHTTPClient(api_->APITLSConfig()); });
  url::URL u;
  u.Scheme = "https";
  u.Host = api_->APIAddress();
  u.Path = "/2019-12-10/" + wip_resource_name_ + "/exchange-token";
  // Covers the exchange alone; the subject token was fetched before this clock started.
  auto [ctx, cancel] = WithTimeout(Background(), std::chrono::seconds(10));
  auto hreq = retryhttp::NewHttpRequest(ctx, "POST", u.String());
  if (!hreq) {
    cancel();
    return Fail(Errorf("invalid response from exchange token endpoint: {}", hreq.error()));
  }
  oauth2::SetBody(**hreq, std::move(body));
  (*hreq)->Header.Set("Content-Type", "application/json");
  auto resp = client_->Do(*hreq);
  if (!resp) {
    cancel();
    return Fail(Errorf("invalid response from exchange token endpoint: {}", resp.error()));
  }
  auto text = oauth2::ReadLimited(*(*resp)->Body, kMaxRead);
  (void)(*resp)->Body->Close();
  cancel();
  if (!text) return std::unexpected(text.error());
  // The lifetime in the answer is relative, so it is counted from the moment the body has been
  // read.
  auto read_at = oauth2::Clock::now();
  int status = (*resp)->StatusCode;
  if (status < 200 || status > 299) {
    return Fail(fmt::format("exchange token status code {}: {}", status, *text));
  }
  json ans;
  const bool read = zvk::json::ParseBounded(*text, ans).has_value();
  if (!read || !ans.is_object()) {
    return Fail(fmt::format("failed to unmarshal response body from exchange token endpoint: {}",
                            read ? "not a JSON object" : "invalid JSON"));
  }
  oauth2::Token t;
  try {
    t.AccessToken = Str(ans, "access_token");
    // A missing expires_in reads as 0, which puts the expiry at read_at; null or a string throws
    // and becomes a decoding error.
    int64_t secs = ans.value("expires_in", int64_t{0});
    t.Expiry = read_at + std::chrono::seconds(secs);
  } catch (const json::exception& e) {
    return Fail(fmt::format("failed to unmarshal response body from exchange token endpoint: {}",
                            zvk::json::ExceptionText(e)));
  }
  return t;
}

}  // namespace zvk::qrm::workload

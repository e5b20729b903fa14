/*
 * Plays the CLI's side of a remote state backend: it takes the service and token from the CLI
 * configuration under HOME, then reads the current state, writes a new version, or does both in
 * that order. Requests go through one call helper, whose result is checked against the single
 * expected status before its body is used. Any failure prints a message and ends the process with
 * status 1, so the helpers return only usable values.
 */
#include "test/fakes/fake_cli_remote.h"

#include <httplib.h>

#include <cstdlib>
#include <fstream>
#include <iostream>
#include <iterator>
#include <optional>
#include <regex>
#include <string>

namespace zvk::fakes {
namespace {

[[noreturn]] void RemoteBackendDie(const std::string& msg) {
  std::cerr << "zvk-fake-cli: remote backend: " << msg << std::endl;
  std::exit(1);
}

// "scheme://host:port" and the rest (path and query) of an absolute URL.
struct RemoteURLParts {
  std::string origin, target;
};
// The search for the path starts after "://", so the slashes of the scheme are not mistaken for
// it. A URL without a path gets "/", since a request needs a target.
RemoteURLParts SplitRemoteURL(const std::string& u) {
  const size_t scheme = u.find("://");
  if (scheme == std::string::npos) RemoteBackendDie("not an absolute URL: " + u);
  const size_t slash = u.find('/', scheme + 3);
  if (slash == std::string::npos) return {u, "/"};
  return {u.substr(0, slash), u.substr(slash)};
}

std::string RemoteBase64(const std::string& in) {
  static constexpr char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  size_t i = 0;
  for (; i + 2 < in.size(); i += 3) {
    // Without the unsigned char casts, a byte of 0x80 or more could be sign-extended and spoil the
    // bits of its neighbours.
    const auto n = static_cast<uint32_t>(static_cast<unsigned char>(in[i]) << 16 |
                                         static_cast<unsigned char>(in[i + 1]) << 8 |
                                         static_cast<unsigned char>(in[i + 2]));
    for (int s : {18, 12, 6, 0}) out += kAlphabet[(n >> s) & 63];
  }
  // One or two bytes left over are padded to four characters: "Ma" gives the groups 19, 22 and 4,
  // so "TWE=", while a single byte ends in "==".
  if (const size_t rest = in.size() - i; rest > 0) {
    uint32_t n = static_cast<uint32_t>(static_cast<unsigned char>(in[i]) << 16);
    if (rest == 2) n |= static_cast<uint32_t>(static_cast<unsigned char>(in[i + 1]) << 8);
    out += kAlphabet[(n >> 18) & 63];
    out += kAlphabet[(n >> 12) & 63];
    out += rest == 2 ? kAlphabet[(n >> 6) & 63] : '=';
    out += '=';
  }
  return out;
}

// The state service as the CLI configuration names it.
struct RemoteService {
  std::string base;  // ends in "/"
  std::string origin;
  std::string token;

  httplib::Result Call(const std::string& method, const std::string& url,
                       const std::string& body = "") const {
    const RemoteURLParts u = SplitRemoteURL(url);
    httplib::Client c(u.origin);
    c.set_read_timeout(120);
    c.set_write_timeout(120);
    httplib::Headers h;
    // Upload and download URLs come from the service's answers and may point to another host; the
    // token goes only to the configured origin. The comparison is textual, so scheme, host and
    // port must be spelled alike.
    if (u.origin == origin) h.emplace("Authorization", "Bearer " + token);
    if (method == "GET") return c.Get(u.target, h);
    if (method == "POST") return c.Post(u.target, h, body, "application/vnd.api+json");
    // Any method other than GET and POST is sent as PUT.
    return c.Put(u.target, h, body, "application/octet-stream");
  }
};

RemoteService ReadCLIConfig(const nlohmann::json& spec) {
  const char* home = std::getenv("HOME");
  if (home == nullptr) RemoteBackendDie("HOME is not set");
  std::ifstream in(std::string(home) + "/.zorvanerc");
  if (!in) RemoteBackendDie(std::string("cannot read ") + home + "/.zorvanerc");
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  RemoteService s;
  std::smatch m;
  // An address in the configuration wins over the scenario's "service_url", which is used only
  // when the pattern finds no match.
  if (std::regex_search(text, m, std::regex(R"re("state\.v2"\s*=\s*"([^"]*)")re"))) {
    s.base = m[1];
  } else {
    s.base = spec.value("service_url", "");
  }
  if (s.base.empty()) RemoteBackendDie("no state service in .zorvanerc or the scenario");
  // Request paths are appended directly to the base, so it has to end in a slash.
  if (s.base.back() != '/') s.base += '/';
  // The first token assignment anywhere in the text is taken, whichever host block it stands in.
  if (!std::regex_search(text, m, std::regex(R"re(token\s*=\s*"([^"]*)")re"))) {
    RemoteBackendDie("no token in .zorvanerc");
  }
  s.token = m[1];
  s.origin = SplitRemoteURL(s.base).origin;
  return s;
}

// A result without a response, such as a refused connection, is reported by its transport error;
// it has to be tested before the status is read.
std::string ExpectRemoteStatus(const httplib::Result& r, int status, const std::string& what) {
  if (!r) RemoteBackendDie(what + ": " + httplib::to_string(r.error()));
  if (r->status != status) {
    RemoteBackendDie(what + ": status " + std::to_string(r->status) + ": " + r->body);
  }
  return r->body;
}

std::string StateVersionAttribute(const std::string& doc, const std::string& name) {
  const nlohmann::json d = nlohmann::json::parse(doc, nullptr, false);
  const nlohmann::json* v = nullptr;
  // Each level is checked before it is indexed, because operator[] on a const JSON object requires
  // the key to exist.
  if (d.is_object() && d.contains("data") && d["data"].contains("attributes") &&
      d["data"]["attributes"].contains(name)) {
    v = &d["data"]["attributes"][name];
  }
  if (v == nullptr || !v->is_string()) RemoteBackendDie("state version has no " + name);
  return v->get<std::string>();
}

}  // namespace

// Returns 0 whenever it returns at all, and the caller then goes on with the rest of the scenario
// entry.
int RunRemoteBackend(const nlohmann::json& spec) {
  const RemoteService svc = ReadCLIConfig(spec);
  const std::string workspace = spec.value("workspace", "");
  if (workspace.empty()) RemoteBackendDie("no workspace in the scenario");
  const std::string versions = svc.base + "workspaces/" + workspace;
  std::cout << "remote backend: " << svc.base << std::endl;

  if (spec.value("read", false)) {
    auto cur = svc.Call("GET", versions + "/current-state-version");
    // A 404 means that the workspace has no state yet, which is a normal outcome; any other status
    // but 200 ends the process.
    if (cur && cur->status == 404) {
      std::cout << "remote state: none" << std::endl;
    } else {
      const std::string doc = ExpectRemoteStatus(cur, 200, "reading the current state version");
      const std::string url = StateVersionAttribute(doc, "hosted-state-download-url");
      std::cout << "remote state: "
                << ExpectRemoteStatus(svc.Call("GET", url), 200, "downloading the state")
                << std::endl;
    }
  }

  if (const auto w = spec.find("write"); w != spec.end()) {
    const std::string form = w->value("form", "upload");
    const std::string state = w->value("state", "");
    // Absent and empty differ here: without the key no JSON state is sent, while an empty string
    // still is.
    const std::optional<std::string> json_state =
        w->contains("json_state") ? std::optional(w->at("json_state").get<std::string>())
                                  : std::nullopt;
    nlohmann::json attrs = {{"serial", w->value("serial", 1)}, {"lineage", "fake-lineage"}};
    // The inline form carries the state in the create request as base64. Any other form creates
    // the version first and then uploads the raw bytes to the URLs in the answer, so the POST has
    // to come before the PUTs.
    if (form == "inline") {
      attrs["state"] = RemoteBase64(state);
      if (json_state) attrs["json-state"] = RemoteBase64(*json_state);
    }
    const nlohmann::json body = {{"data", {{"type", "state-versions"}, {"attributes", attrs}}}};
    const std::string doc =
        ExpectRemoteStatus(svc.Call("POST", versions + "/state-versions", body.dump()), 201,
                           "creating a state version");
    if (form != "inline") {
      ExpectRemoteStatus(
          svc.Call("PUT", StateVersionAttribute(doc, "hosted-state-upload-url"), state), 200,
          "uploading the state");
      if (json_state) {
        ExpectRemoteStatus(
            svc.Call("PUT", StateVersionAttribute(doc, "hosted-json-state-upload-url"),
                     *json_state),
            200, "uploading the JSON state");
      }
    }
    nlohmann::json d = nlohmann::json::parse(doc, nullptr, false);
    // value() throws on anything but an object, so an answer without a "data" object prints an
    // empty id instead.
    const bool has_data = d.is_object() && d.contains("data") && d["data"].is_object();
    std::cout << "remote state written: " << (has_data ? d["data"].value("id", "") : "")
              << std::endl;
  }
  return 0;
}

}  // namespace zvk::fakes

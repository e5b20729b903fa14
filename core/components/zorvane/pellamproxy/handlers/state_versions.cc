/*
 * Rewrites the CLI's two state-version calls so that state content passes through the proxy's
 * encrypting blob routes. Post adds the data key to the create request and forwards it; then it
 * either uploads inline state itself or records the service's upload URLs in the shared Database
 * and answers with the proxy's own. Get does the same for download URLs. To rewrite an answer,
 * both decode it twice: into stateVersionJSONAPI for the members they need, and as raw JSON so
 * that attributes unknown here survive.
 */
#include <fmt/format.h>

#include <nlohmann/json.hpp>
#include <optional>

#include "core/components/zorvane/pellamproxy/handlers/handlers.h"
#include "internal/hyok/kms.h"
#include "lib/json/bounded.h"
#include "lib/json/nlohmann.h"
#include "lib/jsonapi/jsonapi.h"

namespace zvk::pellamproxy::handlers {

namespace {

using nlohmann::json;
using record::Field;

struct hyokEncryptedDataKeyJSONAPI {
  std::string ID;
  static constexpr auto Fields() {
    return std::make_tuple(Field("ID", &hyokEncryptedDataKeyJSONAPI::ID,
                                 R"(jsonapi:"primary,hyok-encrypted-data-keys")"));
  }
};

// Holds just the members the proxy acts on. The tags give each one's place in the document;
// EncryptedDataKey stays empty when the answer has no such relationship, which Get takes as a sign
// of unencrypted state.
struct stateVersionJSONAPI {
  std::string ID, DownloadURL, JSONDownloadURL, EncryptedDownloadURL, SanitizedDownloadURL,
      UploadURL, JSONUploadURL, SanitizedUploadURL;
  std::optional<hyokEncryptedDataKeyJSONAPI> EncryptedDataKey;
  static constexpr auto Fields() {
    using S = stateVersionJSONAPI;
    return std::make_tuple(
        Field("ID", &S::ID, R"(jsonapi:"primary,state-versions")"),
        Field("DownloadURL", &S::DownloadURL, R"(jsonapi:"attr,hosted-state-download-url")"),
        Field("JSONDownloadURL", &S::JSONDownloadURL,
              R"(jsonapi:"attr,hosted-json-state-download-url")"),
        Field("EncryptedDownloadURL", &S::EncryptedDownloadURL,
              R"(jsonapi:"attr,encrypted-state-download-url")"),
        Field("SanitizedDownloadURL", &S::SanitizedDownloadURL,
              R"(jsonapi:"attr,sanitized-state-download-url")"),
        Field("UploadURL", &S::UploadURL, R"(jsonapi:"attr,hosted-state-upload-url")"),
        Field("JSONUploadURL", &S::JSONUploadURL, R"(jsonapi:"attr,hosted-json-state-upload-url")"),
        Field("SanitizedUploadURL", &S::SanitizedUploadURL,
              R"(jsonapi:"attr,sanitized-state-upload-url")"),
        Field("EncryptedDataKey", &S::EncryptedDataKey,
              R"(jsonapi:"relation,hyok-encrypted-data-key")"));
  }
};

// A single-resource document read raw: its members stay generic JSON (integers exact).
Result<json> unmarshalResponseBody(std::string_view body) {
  json doc;
  if (auto r = zvk::json::ParseBounded(body, doc); !r) return Fail(r.error());
  if (!doc.is_object()) return Fail("document is not a JSON object");
  // A missing or null data passes here, so callers that need a resource must check again, as Post
  // and modifyJsonAPIBody do; an array, the form of a collection, is refused.
  if (auto it = doc.find("data"); it != doc.end() && !it->is_null() && !it->is_object()) {
    return Fail("data is not a resource object");
  }
  return doc;
}

bool EmptyMember(const json& v) {
  return v.is_null() || ((v.is_object() || v.is_array() || v.is_string()) && v.empty());
}

// Writes the given attributes and relationships into the document's resource and encodes it
// again with the members of a single-resource document only.
Result<std::string> modifyJsonAPIBody(json doc, const json& attributes, const json& relationships) {
  json& data = doc["data"];
  if (!data.is_object()) return Fail("document has no data object");
  for (const auto& [member, add] : {std::pair<const char*, const json*>{"attributes", &attributes},
                                    {"relationships", &relationships}}) {
    // An empty set of additions must not create an empty attributes or relationships object.
    if (add->empty()) continue;
    json& target = data[member];
    if (target.is_null()) target = json::object();
    if (!target.is_object()) return Fail(fmt::format("{} is not an object", member));
    // A member of the same name is replaced, which is how the service's URLs give way to the
    // proxy's.
    for (const auto& [k, v] : add->items()) target[k] = v;
  }
  json resource = json::object();
  // Members outside this list are dropped, and so are empty ones other than type, links and meta.
  // For example, {"type":"state-versions","id":"","attributes":{"serial":3}} with the data key
  // added comes out with type, attributes and relationships but without the empty id.
  for (const char* m :
       {"type", "id", "client-id", "attributes", "relationships", "links", "meta"}) {
    auto it = data.find(m);
    if (it == data.end()) continue;
    if (std::string_view(m) != "type" && std::string_view(m) != "links" &&
        std::string_view(m) != "meta" && EmptyMember(*it)) {
      continue;
    }
    resource[m] = *it;
  }
  json out = json::object();
  out["data"] = std::move(resource);
  // At the top level "included":[] goes, an empty links or meta stays, and other members are not
  // copied.
  for (const char* m : {"included", "links", "meta"}) {
    auto it = doc.find(m);
    if (it == doc.end() || (std::string_view(m) == "included" && EmptyMember(*it))) continue;
    out[m] = *it;
  }
  return zvk::json::Marshal(out);
}

json Attr(std::string_view name, std::string value) {
  json a = json::object();
  a[std::string(name)] = std::move(value);
  return a;
}

}  // namespace

StateVersions::StateVersions(HandlerConcerns c, std::string proxyAddress, url::URL pellamURL,
                             hyok::crypto::StowkeepReaderWriter arw, std::string uploadSecret)
    : c_(std::move(c)),
      proxyAddress_(std::move(proxyAddress)),
      pellamURL_(std::move(pellamURL)),
      arw_(std::move(arw)),
      uploadSecret_(std::move(uploadSecret)) {}

// Reports a failure twice with the same words: into the run's output stream and to the CLI as a
// 500. Callers must return straight after it, or a later step could overwrite the answer.
void StateVersions::error(Response& res, std::string_view explanation, const Error& err) {
  c_.stream->WriteError(explanation, err);
  proxyutil::WriteErrorAnswer(res, 500, "HYOK Proxy Error",
                              fmt::format("{}: {}", explanation, err.Message()));
}

// The order is fixed: inline state is removed before the body is encoded and forwarded, and
// encrypted only after the service has answered, because the upload URLs and the state version id
// come with that answer.
void StateVersions::Post(Request& req, Response& res) {
  // A refused or cut body ends here: nothing reaches the service.
  auto in = req.ReadBody(c_.limits.StateVersionCreation);
  if (!in) {
    c_.telemetry.LogWarn("state version creation body refused", "err", in.error().Message());
    return proxyutil::WriteBodyError(res, in.error());
  }
  auto doc = unmarshalResponseBody(*in);
  if (doc && !(*doc)["data"].is_object()) doc = Fail("document has no data object");
  if (!doc) {
    return proxyutil::WriteErrorAnswer(res, 400, "Bad Request",
                                       fmt::format("request body was malformed: {}", doc.error()));
  }
  json rel = json::object();
  rel["hyok-encrypted-data-key"] = {
      {"data",
       {{"type", "hyok-encrypted-data-keys"}, {"id", c_.hyokManager->EncryptionDataKeyId()}}}};

  // Inline state of the older request form is taken out and uploaded encrypted by the proxy.
  std::optional<std::string> state, json_state;
  {
    // Indexing adds a null attributes member when the request has none; modifyJsonAPIBody leaves
    // it out again as empty. The reference points into doc, so it must not be used once doc has
    // been moved below.
    json& attrs = (*doc)["data"]["attributes"];
    auto present = [&](const char* k) {
      return attrs.is_object() && attrs.contains(k) && !attrs[k].is_null();
    };
    if (present("state") || present("json-state")) {
      c_.telemetry.LogDebug(
          "extracting state data from pellam request so that it can be encrypted");
      // Decodes first and erases after; the erase is what keeps the plain state out of the
      // forwarded body.
      auto take = [&](const char* k) -> Result<std::string> {
        if (!present(k)) return Fail(fmt::format("attribute {} is missing", k));
        if (!attrs[k].is_string()) return Fail(fmt::format("attribute {} is not a string", k));
        auto bytes = hyok::DecodeBase64(attrs[k].get<std::string>());
        if (!bytes) return Fail(Errorf("attribute {} is not base64: {}", k, bytes.error()));
        attrs.erase(k);
        return bytes;
      };
      // json-state is optional but state is not: a request with json-state alone fails in take
      // with "attribute state is missing".
      const bool has_json = present("json-state");
      auto s = take("state");
      Result<std::string> js = std::string();
      if (s && has_json) js = take("json-state");
      if (!s || !js) {
        return error(res, "failed to extract state included in state version creation request body",
                     !s ? s.error() : js.error());
      }
      state = std::move(*s);
      if (has_json) json_state = std::move(*js);
    }
  }
  auto body = modifyJsonAPIBody(std::move(*doc), json::object(), rel);
  if (!body) {
    return proxyutil::WriteErrorAnswer(
        res, 400, "Bad Request",
        fmt::format("failed to inject HYOK data key into the request body you provided, the "
                    "request was likely malformed: {}",
                    body.error()));
  }

  // Forward to the service, keeping the path, query and the CLI's headers.
  auto out = retryhttp::NewRequestWithContext(
      Background(), "POST", pellamURL_.Scheme + "://" + pellamURL_.Host + req.http.Target(),
      std::move(*body));
  if (!out) {
    c_.stream->WriteError(
        "a communication error occurred between the HYOK proxy service running on the agent and "
        "QRM zorvane, please contact support if your run doesn't succeed",
        proxyutil::JoinErrors(Error("failed to forward request to pellam"), out.error()));
    return error(res,
                 "error occurred while attempting to forward request to pellam, or pellam "
                 "responded with a 500 status code",
                 out.error());
  }
  // Adding the data key and removing inline state change the body's size, so the length of the new
  // request is held while the CLI's headers are copied over, then put back.
  int64_t length = out->http().ContentLength;
  out->http().Header = proxyutil::OutgoingHeaders(req.http);
  out->http().ContentLength = length;
  auto resp = c_.client->Do(*out);
  if (!resp) {
    return error(res,
                 "error occurred while attempting to forward request to pellam, or pellam "
                 "responded with a 500 status code",
                 resp.error());
  }
  const int status = (*resp)->StatusCode;
  const std::string content_type = (*resp)->Header.Get("Content-Type");
  auto answer = retryhttp::ReadAll(*(*resp)->Body);
  (void)(*resp)->Body->Close();

  // Passes on the service's status and content type with the given bytes; its other headers, among
  // them a length that may no longer fit, are left behind.
  auto forwardResponseToClient = [&](std::string bytes) {
    res.Status = status;
    if (!content_type.empty()) res.SetHeader("Content-Type", content_type);
    res.Body = std::move(bytes);
  };
  // A refusal such as 409 goes to the CLI with the service's own body, and returning here means no
  // inline state is uploaded and no table entry is made.
  if (status < 200 || status > 299) {
    c_.telemetry.LogError("response from pellam to create state version had unexpected status code",
                          "statuscode", status);
    if (!answer) {
      c_.stream->WriteError(
          "a communication error occurred between the HYOK proxy service running on the agent "
          "and the zorvane CLI, please contact support if your run doesn't succeed",
          proxyutil::JoinErrors(Error("failed to read response body"), answer.error()));
      return;
    }
    return forwardResponseToClient(std::move(*answer));
  }
  if (!answer) return error(res, "HYOK proxy failed to read response from pellam", answer.error());
  stateVersionJSONAPI sv;
  if (auto d = jsonapi::UnmarshalPayload(*answer, sv); !d) {
    return error(res, "error decoding state version", d.error());
  }

  // The state came with the request, so the proxy does the uploads itself before it answers,
  // straight to the service's URLs and without a table entry.
  if (state) {
    auto timer = c_.telemetry.StartTimer("encrypt_legacy_state");
    const std::string key = c_.hyokManager->EncryptionDataKey();
    auto put = [&](const std::string& bytes, const std::string& dest, const char* kind,
                   std::string_view success) -> Result<void> {
      retryhttp::BytesReader src(bytes);
      auto r = arw_.EncryptAndWrite(src, key, sv.ID, dest, nullptr, bytes.size());
      if (!r.ok()) {
        c_.telemetry.IncrementCounter(fmt::format("encrypt_legacy_state.{}.error", kind), 1);
        c_.telemetry.LogError("error occurred while attempting to upload state version", "err",
                              r.err->Message());
        return Fail(*r.err);
      }
      c_.telemetry.IncrementCounter(fmt::format("encrypt_legacy_state.{}.success", kind), 1);
      c_.telemetry.LogDebug(success, "size", r.n);
      return {};
    };
    auto r = put(*state, sv.UploadURL, "state", "state version upload success");
    // The JSON form is tried only once the first upload has worked; either failure gives the CLI a
    // 500 in place of the service's success.
    if (r && json_state) {
      r = put(*json_state, sv.JSONUploadURL, "json_state", "json state version upload success");
    }
    // Recorded before the error check, so failed uploads are timed too; the sanitized copy is not
    // part of the figure.
    timer.Record();
    if (!r) return error(res, "error encrypting and uploading zvstate", r.error());
    if (json_state) {
      auto s = uploadSanitizedState(c_, arw_, sv.SanitizedUploadURL, *json_state);
      // A failed sanitized copy is only reported: the encrypted uploads are already done, so the
      // call still succeeds.
      if (!s) {
        c_.stream->WriteError("error occurred while attempting to upload sanitized state version",
                              s.error());
      } else {
        c_.telemetry.LogDebug("sanitized state version upload success", "size", *s);
      }
    }
    return forwardResponseToClient(std::move(*answer));
  }

  // The table keeps upload URLs here and download URLs after Get, in the same fields. It is filled
  // before the answer is built, so the CLI does not learn a proxy route before its entry exists.
  c_.db->SetStateVersionURLs(sv.ID, sv.UploadURL, sv.JSONUploadURL, sv.SanitizedUploadURL);
  if (sv.EncryptedDataKey) c_.db->SetStateVersionDekId(sv.ID, sv.EncryptedDataKey->ID);
  auto raw = unmarshalResponseBody(*answer);
  if (!raw) return error(res, "response from pellam could not be unmarshalled", raw.error());
  json attrs = Attr("hosted-state-upload-url",
                    ProxyURL(proxyAddress_, "state-upload", sv.ID, uploadSecret_));
  attrs["hosted-json-state-upload-url"] =
      ProxyURL(proxyAddress_, "json-state-upload", sv.ID, uploadSecret_);
  auto rewritten = modifyJsonAPIBody(std::move(*raw), attrs, json::object());
  if (!rewritten) {
    return error(res, "HYOK proxy failed to modify the response from pellam", rewritten.error());
  }
  forwardResponseToClient(std::move(*rewritten));
}

// Edits the answer in place but replaces the body only near the end, so a failure on the way
// returns an error with the answer still as it came in, although the table may already have the
// entry.
Result<void> StateVersions::Get(proxyutil::Answer& answer) {
  if (answer.status != 200) {
    c_.telemetry.LogDebug(
        "skipping modifying response from GET:/current-state-version because response status "
        "code not 200",
        "statusCode", answer.status);
    return {};
  }
  stateVersionJSONAPI sv;
  if (auto d = jsonapi::UnmarshalPayload(answer.body, sv); !d) {
    c_.telemetry.LogError("error decoding state version", "err", d.error().Message());
    return Fail(d.error());
  }
  // Without a data key the previous state is taken as plain, so the service's URLs stay in the
  // answer and the CLI downloads past the blob routes.
  if (!sv.EncryptedDataKey || sv.EncryptedDataKey->ID.empty()) {
    c_.telemetry.LogInfo("previous state version not encrypted, bypassing stowkeep proxy");
    return {};
  }
  // The encrypted download URL is recorded rather than the hosted one, because the blob route
  // fetches the encrypted form and decrypts it for the CLI.
  c_.db->SetStateVersionURLs(sv.ID, sv.EncryptedDownloadURL, sv.JSONDownloadURL,
                             sv.SanitizedDownloadURL);
  c_.db->SetStateVersionDekId(sv.ID, sv.EncryptedDataKey->ID);
  auto raw = unmarshalResponseBody(answer.body);
  if (!raw) {
    c_.telemetry.LogError("response from pellam could not be unmarshalled", "err",
                          raw.error().Message());
    return Fail(raw.error());
  }
  json attrs = Attr("hosted-state-download-url", ProxyURL(proxyAddress_, "state-download", sv.ID));
  attrs["hosted-json-state-download-url"] = ProxyURL(proxyAddress_, "json-state-download", sv.ID);
  auto rewritten = modifyJsonAPIBody(std::move(*raw), attrs, json::object());
  if (!rewritten) {
    c_.telemetry.LogError("error updating state version urls from pellam response", "err",
                          rewritten.error().Message());
    return Fail(rewritten.error());
  }
  answer.body = std::move(*rewritten);
  // The proxy's URLs change the body's size; with the old length a client could cut the body short
  // or wait for bytes that never come.
  answer.header.Set("Content-Length", std::to_string(answer.body.size()));
  return {};
}

}  // namespace zvk::pellamproxy::handlers

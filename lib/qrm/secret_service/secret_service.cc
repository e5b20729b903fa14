/*
 * Carries out the open-secret GET call. The client describes the call as an operation and submits
 * it to the transport; the parameters in it fill in the request, and the reader turns the reply
 * into a typed result. The reader yields the OK type for 200, the default type for another 2xx,
 * and otherwise an error holding the default type. The client then unwraps the std::any by type,
 * so the types stored by the reader and those cast to in the client have to change together.
 */
#include "lib/qrm/secret_service/secret_service.h"

#include <fmt/format.h>

#include "lib/record/decode.h"

namespace zvk::qrm::secret_service {

namespace {

// The braces reach fmt inside an argument, not in the format string, so error texts print the
// placeholder as it stands.
constexpr std::string_view kPathPattern = "/2023-11-28/{resource_name}:open";

// A payload that cannot be encoded gives an empty string, so the error text around it can still be
// built.
template <class T>
std::string PayloadJSON(const T& payload) {
  auto text = payload.MarshalBinary();
  return text ? *text : std::string();
}

// Decodes a reply body into `out`; a body without any JSON value leaves it empty.
template <class T>
Result<void> DecodeBody(const openapi::ClientResponse& resp, const openapi::Consumer& consumer,
                        std::string_view type_name, T& out) {
  // The type name serves the consumer's messages, as in "cannot decode a text/plain body into
  // models.GooglerpcStatus".
  openapi::BodyTarget target{type_name, [&out](json::Value v) { return record::Decode(v, out); },
                             nullptr};
  auto r = consumer.Consume(*resp.Body, target);
  // Only the end-of-input error is forgiven; malformed JSON still fails the call.
  if (!r && !r.error().Is(openapi::kErrEOF)) return r;
  return {};
}

}  // namespace

Result<void> OpenAppSecretByResourceNameParams::WriteToRequest(openapi::ClientRequest& req,
                                                               const openapi::Registry&) const {
  if (auto r = req.SetTimeout(timeout_); !r) return r;
  // The name is stored unescaped: "a/b" stays "a/b" here and is escaped when the path is built.
  return req.SetPathParam("resource_name", ResourceName);
}

OpenAppSecretByResourceNameParams NewOpenAppSecretByResourceNameParams() {
  OpenAppSecretByResourceNameParams p;
  p.SetTimeout(openapi::kDefaultTimeout);
  return p;
}

OpenAppSecretByResourceNameParams NewOpenAppSecretByResourceNameParamsWithContext(
    zvk::Context ctx) {
  OpenAppSecretByResourceNameParams p;
  p.SetContext(std::move(ctx));
  return p;
}

std::string OpenAppSecretByResourceNameOK::Error() const {
  return fmt::format("[GET {}][200] openAppSecretByResourceNameOK {}", kPathPattern,
                     PayloadJSON(Payload));
}

std::string OpenAppSecretByResourceNameDefault::Error() const {
  return fmt::format("[GET {}][{}] OpenAppSecretByResourceName default {}", kPathPattern, code_,
                     PayloadJSON(Payload));
}

Result<std::any> OpenAppSecretByResourceNameReader::ReadResponse(
    const openapi::ClientResponse& resp, const openapi::Consumer& consumer) {
  if (resp.Code == 200) {
    OpenAppSecretByResourceNameOK ok;
    if (auto r =
            DecodeBody(resp, consumer, "models.Secrets20231128OpenAppSecretResponse", ok.Payload);
        !r) {
      return Fail(r.error());
    }
    return std::any(std::move(ok));
  }
  OpenAppSecretByResourceNameDefault def(resp.Code);
  // A decoding error takes the place of the status error: a 503 with a text/plain body reports the
  // decoding problem, not the 503.
  if (auto r = DecodeBody(resp, consumer, "models.GooglerpcStatus", def.Payload); !r) {
    return Fail(r.error());
  }
  // Integer division picks the class: 204 / 100 is 2 and is returned as a value, 404 / 100 is 4
  // and becomes an error.
  if (resp.Code / 100 == 2) return std::any(std::move(def));
  // The text is made first, because the payload it prints is moved away in the next statement.
  std::string text = def.Error();
  return Fail(zvk::Error::Typed(std::move(def), std::move(text)));
}

Result<OpenAppSecretByResourceNameOK> Client::OpenAppSecretByResourceName(
    const OpenAppSecretByResourceNameParams* params, const openapi::ClientAuthInfoWriter& auth_info,
    const std::vector<ClientOption>& opts) {
  // Declared at function level because params may point to it until Submit has returned.
  OpenAppSecretByResourceNameParams defaults;
  if (!params) {
    defaults = NewOpenAppSecretByResourceNameParams();
    params = &defaults;
  }
  // The operation holds plain pointers to this reader and to the parameters, so both must outlive
  // Submit.
  OpenAppSecretByResourceNameReader reader(formats_);
  openapi::ClientOperation op{.ID = "OpenAppSecretByResourceName",
                              .Method = "GET",
                              .PathPattern = std::string(kPathPattern),
                              .ProducesMediaTypes = {"application/json"},
                              .ConsumesMediaTypes = {"application/json"},
                              .Schemes = {"http"},
                              .Params = params,
                              .Reader = &reader,
                              .AuthInfo = auth_info,
                              .Context = params->Context,
                              .Client = params->HTTPClient,
                              .MaxResponseBytes = kMaxReplyBytes};
  // Options run after all fields are set, so they can override any of them, the reply cap
  // included.
  for (const ClientOption& o : opts) o(op);

  auto result = transport_->Submit(op);
  if (!result) return Fail(result.error());
  // The pointer form of any_cast gives null on another type instead of throwing, which allows
  // trying one type after the other.
  if (auto* ok = std::any_cast<OpenAppSecretByResourceNameOK>(&*result)) return std::move(*ok);
  if (auto* def = std::any_cast<OpenAppSecretByResourceNameDefault>(&*result)) {
    // Text and code are taken before the reply is moved into the error.
    std::string text = def->Error();
    int code = def->Code();
    return Fail(openapi::NewAPIError(
        "unexpected success response: content available as default response in error",
        std::move(*def), code, text));
  }
  // Reached when the result holds neither type, for example after an option has replaced the
  // reader.
  return Fail(zvk::Error("unexpected result type of OpenAppSecretByResourceName"));
}

std::unique_ptr<Client> New(std::shared_ptr<openapi::ClientTransport> transport,
                            const openapi::Registry* formats) {
  return std::make_unique<Client>(std::move(transport), formats);
}

}  // namespace zvk::qrm::secret_service

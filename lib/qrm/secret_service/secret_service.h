// Client of the platform's hosted secrets service, API version 2023-11-28, reduced to the one
// call the agent makes: open an app secret by its resource name, which returns the secret with
// its current values.
//
//   auto rt = httpclient::New(cfg);            // the platform API runtime
//   auto client = secret_service::New(*rt, nullptr);
//   auto [ctx, cancel] = WithTimeout(Background(), 30s);
//   auto params = NewOpenAppSecretByResourceNameParamsWithContext(ctx).WithResourceName(name);
//   auto ok = client->OpenAppSecretByResourceName(&params, nullptr);
//   // check ok->Payload.Secret and its DynamicInstance before reading values
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "lib/base/context.h"
#include "lib/base/error.h"
#include "lib/openapi/runtime.h"
#include "lib/qrm/models/models.h"

namespace zvk::qrm::secret_service {

// Most bytes of a reply read: a hosted secret is small, and a larger reply fails the call.
inline constexpr size_t kMaxReplyBytes = 1 << 20;

// The parameters of one open call.
class OpenAppSecretByResourceNameParams final : public openapi::ClientRequestWriter {
 public:
  // The secret's resource name, sent as one path segment.
  std::string ResourceName;
  // Absent: the transport's default context.
  std::optional<zvk::Context> Context;
  // Absent: the transport's own client.
  std::shared_ptr<retryhttp::HTTPClient> HTTPClient;

  OpenAppSecretByResourceNameParams& WithTimeout(std::chrono::nanoseconds d) {
    SetTimeout(d);
    return *this;
  }
  void SetTimeout(std::chrono::nanoseconds d) { timeout_ = d; }
  std::chrono::nanoseconds Timeout() const { return timeout_; }
  OpenAppSecretByResourceNameParams& WithContext(zvk::Context ctx) {
    SetContext(std::move(ctx));
    return *this;
  }
  void SetContext(zvk::Context ctx) { Context = std::move(ctx); }
  OpenAppSecretByResourceNameParams& WithHTTPClient(std::shared_ptr<retryhttp::HTTPClient> c) {
    SetHTTPClient(std::move(c));
    return *this;
  }
  void SetHTTPClient(std::shared_ptr<retryhttp::HTTPClient> c) { HTTPClient = std::move(c); }
  OpenAppSecretByResourceNameParams& WithResourceName(std::string name) {
    SetResourceName(std::move(name));
    return *this;
  }
  void SetResourceName(std::string name) { ResourceName = std::move(name); }
  // No parameter has a default.
  OpenAppSecretByResourceNameParams& WithDefaults() { return *this; }
  void SetDefaults() {}

  // The timeout, then the path parameter "resource_name".
  [[nodiscard]] Result<void> WriteToRequest(openapi::ClientRequest& req,
                                            const openapi::Registry& formats) const override;

 private:
  std::chrono::nanoseconds timeout_{0};  // 0: none
};

// Parameters with the runtime's default timeout, 30 s.
OpenAppSecretByResourceNameParams NewOpenAppSecretByResourceNameParams();
// Parameters bound by `ctx` alone (no timeout).
OpenAppSecretByResourceNameParams NewOpenAppSecretByResourceNameParamsWithContext(zvk::Context ctx);

// The 200 reply.
struct OpenAppSecretByResourceNameOK {
  models::Secrets20231128OpenAppSecretResponse Payload;

  int Code() const { return 200; }
  bool IsSuccess() const { return true; }
  bool IsRedirect() const { return false; }
  bool IsClientError() const { return false; }
  bool IsServerError() const { return false; }
  bool IsCode(int code) const { return code == 200; }
  const models::Secrets20231128OpenAppSecretResponse& GetPayload() const { return Payload; }
  // "[GET /2023-11-28/{resource_name}:open][200] openAppSecretByResourceNameOK <payload JSON>".
  std::string Error() const;
  std::string String() const { return Error(); }
};

// Any other reply, with the platform's status record.
class OpenAppSecretByResourceNameDefault {
 public:
  explicit OpenAppSecretByResourceNameDefault(int code) : code_(code) {}

  models::GooglerpcStatus Payload;

  int Code() const { return code_; }
  bool IsSuccess() const { return code_ / 100 == 2; }
  bool IsRedirect() const { return code_ / 100 == 3; }
  bool IsClientError() const { return code_ / 100 == 4; }
  bool IsServerError() const { return code_ / 100 == 5; }
  bool IsCode(int code) const { return code == code_; }
  const models::GooglerpcStatus& GetPayload() const { return Payload; }
  // "[GET /2023-11-28/{resource_name}:open][<code>] OpenAppSecretByResourceName default
  // <payload JSON>".
  std::string Error() const;
  std::string String() const { return Error(); }

 private:
  int code_;
};

// Reads a reply into an OK (200), a Default result (another 2xx) or a Default error.
class OpenAppSecretByResourceNameReader final : public openapi::ClientResponseReader {
 public:
  explicit OpenAppSecretByResourceNameReader(const openapi::Registry* formats)
      : formats_(formats) {}
  [[nodiscard]] Result<std::any> ReadResponse(const openapi::ClientResponse& resp,
                                              const openapi::Consumer& consumer) override;
  // The registry handed over by the client (replies are not validated).
  const openapi::Registry* Formats() const { return formats_; }

 private:
  const openapi::Registry* formats_;
};

// Changes the operation after it is built and before it is sent.
using ClientOption = std::function<void(openapi::ClientOperation&)>;

class Client {
 public:
  Client(std::shared_ptr<openapi::ClientTransport> transport, const openapi::Registry* formats)
      : transport_(std::move(transport)), formats_(formats) {}

  // Opens the app secret. Null `params`: NewOpenAppSecretByResourceNameParams(). Errors: the
  // transport's (sending, media type, body cap), the body's decoding error, the Default reply of
  // a non-2xx status, or an API error for a 2xx status other than 200.
  [[nodiscard]] Result<OpenAppSecretByResourceNameOK> OpenAppSecretByResourceName(
      const OpenAppSecretByResourceNameParams* params,
      const openapi::ClientAuthInfoWriter& auth_info, const std::vector<ClientOption>& opts = {});

 private:
  std::shared_ptr<openapi::ClientTransport> transport_;
  const openapi::Registry* formats_;
};

std::unique_ptr<Client> New(std::shared_ptr<openapi::ClientTransport> transport,
                            const openapi::Registry* formats);

}  // namespace zvk::qrm::secret_service

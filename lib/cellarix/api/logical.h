// Access to any path of a Cellarix server: reads, lists, writes, patches, deletes and unwrapping.
// Paths are given without the "/v1/" prefix.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "lib/cellarix/api/client.h"

namespace zvk::cellarix::api {

// A request described by its parts, for the request-based forms.
struct LogicalRequest {
  std::string path;
  std::optional<url::Values> values;
  std::optional<retryhttp::Header> headers;
  Nullable<FreeMap> data;

  const std::string& Path() const { return path; }
  std::optional<url::Values> Values() const { return values; }
  std::optional<retryhttp::Header> Headers() const { return headers; }
  Nullable<FreeMap> Data() const { return data; }
};

class Logical {
 public:
  explicit Logical(std::shared_ptr<Client> c) : c_(std::move(c)) {}

  SecretResult Read(const std::string& path);
  SecretResult ReadWithContext(const Context& ctx, const std::string& path);
  SecretResult ReadWithData(const std::string& path, const std::optional<url::Values>& data);
  SecretResult ReadWithDataWithContext(const Context& ctx, const std::string& path,
                                       const std::optional<url::Values>& data);
  SecretResult ReadFromSnapshot(const std::string& path, const std::string& snapshot_id);
  SecretResult ReadWithRequest(const Context& ctx, const LogicalRequest& req);
  // The reads without parsing: the reply and the pipeline's error as they came; the caller closes
  // the body. The forms without a context run under a background context.
  RawResponse ReadRaw(const std::string& path);
  RawResponse ReadRawWithContext(const Context& ctx, const std::string& path);
  RawResponse ReadRawWithData(const std::string& path, const std::optional<url::Values>& data);
  RawResponse ReadRawWithDataWithContext(const Context& ctx, const std::string& path,
                                         const std::optional<url::Values>& data);
  RawResponse ReadRawFromSnapshot(const std::string& path, const std::string& snapshot_id);
  // The parsing step of the reads; closes the body.
  static SecretResult ParseRawResponseAndCloseBody(RawResponse raw);
  SecretResult List(const std::string& path);
  SecretResult ListWithContext(const Context& ctx, const std::string& path);
  // A list of the path as it was in the snapshot.
  SecretResult ListFromSnapshot(const std::string& path, const std::string& snapshot_id);

  SecretResult Write(const std::string& path, const Nullable<FreeMap>& data);
  SecretResult WriteWithContext(const Context& ctx, const std::string& path,
                                const Nullable<FreeMap>& data);
  SecretResult WriteWithRequest(const Context& ctx, const LogicalRequest& req);
  SecretResult WriteBytes(const std::string& path, std::string data);
  SecretResult WriteBytesWithContext(const Context& ctx, const std::string& path, std::string data);
  // PUT of the bytes as they are, and PATCH of them as "application/scim+json"; the reply is not
  // parsed and the caller closes its body.
  RawResponse WriteRaw(const std::string& path, std::string data);
  RawResponse WriteRawWithContext(const Context& ctx, const std::string& path, std::string data);
  RawResponse PatchRaw(const std::string& path, std::string data);
  RawResponse PatchRawWithContext(const Context& ctx, const std::string& path, std::string data);
  SecretResult JSONMergePatch(const Context& ctx, const std::string& path, const FreeMap& data);

  SecretResult Delete(const std::string& path);
  SecretResult DeleteWithContext(const Context& ctx, const std::string& path);
  SecretResult DeleteWithData(const std::string& path, const url::Values& data);
  SecretResult DeleteWithDataWithContext(const Context& ctx, const std::string& path,
                                         const url::Values& data);
  SecretResult DeleteWithRequest(const Context& ctx, const LogicalRequest& req);
  // A DELETE whose reply is not parsed: the caller reads and closes its body.
  RawResponse DeleteRaw(const std::string& path);
  RawResponse DeleteRawWithContext(const Context& ctx, const std::string& path);

  SecretResult RecoverFromPath(const Context& ctx, const std::string& new_path,
                               const std::string& snapshot_id, const std::string& source_path);
  SecretResult Recover(const Context& ctx, const std::string& path, const std::string& snapshot_id);

  SecretResult Unwrap(const std::string& wrapping_token);
  SecretResult UnwrapWithContext(const Context& ctx, const std::string& wrapping_token);

  // Adds `headers` to the request; a name the request already carries is refused.
  static Result<void> addExtraHeaders(Request* r, const std::optional<retryhttp::Header>& headers);

  // The write core: sends, then parses the reply (a 404 with data or warnings gives both).
  SecretResult write(const Context& ctx, Request& r);
  RawResponse writeRaw(const Context& ctx, Request& r);

 private:
  SecretResult deleteCore(const Context& ctx, const LogicalRequest& req);
  SecretResult list(const Context& ctx, const std::string& path,
                    const std::optional<std::string>& snapshot_id);

  std::shared_ptr<Client> c_;
};

}  // namespace zvk::cellarix::api

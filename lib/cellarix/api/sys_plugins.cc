// Members of Sys for the plugin catalog and plugin reloads.
#include "lib/cellarix/api/sys_plugins.h"

#include <fmt/format.h>

#include "lib/base/gofmt.h"
#include "lib/cellarix/api/internal.h"
#include "lib/cellarix/api/sys_internal.h"

namespace zvk::cellarix::api {
namespace {

using internal::DecodeAs;
using internal::DecodeFree;
using internal::Done;
using internal::JSONBody;

// The written form of RegisterPluginInput: the type as its name, the name left out.
struct PluginRegistration {
  // The order of these members must match the list in WrittenForm, which fills the record by
  // position. Several neighbours are strings, so a swap would compile and send, say, the command
  // as the checksum.
  std::string Type;
  std::vector<std::string> Args;
  std::string Command, SHA256, Version, OCIImage, Runtime;
  std::vector<std::string> Env;
  bool Download = false;
  static constexpr auto Fields() {
    using R = PluginRegistration;
    // Only the type is written unconditionally. Empty texts and lists and a false Download are
    // left out of the body.
    return std::make_tuple(Field("Type", &R::Type, R"(json:"type")"),
                           Field("Args", &R::Args, R"(json:"args,omitempty")"),
                           Field("Command", &R::Command, R"(json:"command,omitempty")"),
                           Field("SHA256", &R::SHA256, R"(json:"sha256,omitempty")"),
                           Field("Version", &R::Version, R"(json:"version,omitempty")"),
                           Field("OCIImage", &R::OCIImage, R"(json:"oci_image,omitempty")"),
                           Field("Runtime", &R::Runtime, R"(json:"runtime,omitempty")"),
                           Field("Env", &R::Env, R"(json:"env,omitempty")"),
                           Field("Download", &R::Download, R"(json:"download,omitempty")"));
  }
};

// The name is dropped because CatalogPath puts it in the URL. The type is turned into its text
// here, and it is in the body even when it is unknown and so missing from the path.
PluginRegistration WrittenForm(const RegisterPluginInput& in) {
  return {in.Type.String(), in.Args,    in.Command, in.SHA256,  in.Version,
          in.OCIImage,      in.Runtime, in.Env,     in.Download};
}

// The reply of a catalog read: the entry sits under "data".
struct PluginReply {
  // Stays empty when the reply has no "data", which GetPluginWithContext hands on as a success
  // without an entry.
  std::optional<GetPluginResponse> Data;
  static constexpr auto Fields() {
    return std::make_tuple(Field("Data", &PluginReply::Data, R"(json:"data")"));
  }
};

// "/v1/sys/plugins/catalog/<type>/<name>", or without the type when it is unknown.
Result<std::string> CatalogPath(PluginType type, const std::string& name) {
  // The name is escaped before it is joined to the path, and a refused name ends the call before
  // any request is made. Callers wrap the result in EscapedPath, since escaping it again would
  // spoil it.
  auto n = internal::EscapeName(name);
  if (!n) return Fail(n.error());
  if (type == PluginTypeUnknown) return "/v1/sys/plugins/catalog/" + *n;
  return fmt::format("/v1/sys/plugins/catalog/{}/{}", type.String(), *n);
}

// Matched as a part of a warning, not as the whole, so a warning that goes on to list the
// parameters is found too.
constexpr std::string_view kPathWarning =
    "Endpoint replaced the value of these parameters with the values captured from the "
    "endpoint's path";

}  // namespace

// The types that an unfiltered ListPlugins looks for in a reply. A type missing here would be left
// out of PluginsByType without an error. The list is built once, on first use, and the reference
// stays valid until the program ends.
const std::vector<PluginType>& PluginTypes() {
  static const std::vector<PluginType> types{PluginTypeUnknown, PluginTypeCredential,
                                             PluginTypeDatabase, PluginTypeSecrets};
  return types;
}

// Reads the catalog into names by type and, where the server sends them, details. A filter in the
// input is applied here to the reply and is not sent. With a type given, a reply without that type
// is an error; without one, missing types are skipped.
Result<ListPluginsResponse> Sys::ListPluginsWithContext(const Context& ctx,
                                                        const ListPluginsInput& in) {
  auto [c, cancel] = c_->withConfiguredTimeout(ctx);
  // The order of the locals matters. They are destroyed in reverse, so close goes before raw,
  // whose response it points to, and release, which holds the cancel, goes after both.
  internal::Release release{cancel};
  Request r = c_->NewRequest("GET", "/v1/sys/plugins/catalog");
  RawResponse raw = c_->rawRequestWithContext(c, r);
  internal::BodyCloser close{raw.resp.get()};
  // An error status still carries a body worth reading; only a failure without reply ends here.
  if (!raw.resp) {
    if (raw.err) return Fail(*raw.err);
    // Neither a response nor an error: treated as an empty catalog.
    return ListPluginsResponse{};
  }
  auto data = DataOf(raw.resp->ReadBody());
  if (!data) return Fail(data.error());

  ListPluginsResponse out;
  if (in.Type != PluginTypeUnknown) {
    // The caller asked for this one type, so its absence is reported rather than returned as an
    // empty list.
    auto it = data->find(in.Type.String());
    if (it == data->end())
      return Fail(fmt::format("no {} entry in returned data", in.Type.String()));
    std::vector<std::string> names;
    if (auto d = DecodeFree(it->second, names); !d) return Fail(d.error());
    out.PluginsByType[in.Type] = std::move(names);
  } else {
    for (PluginType t : PluginTypes()) {
      auto it = data->find(t.String());
      // A missing type is normal here and gets no entry in PluginsByType, not even an empty one.
      if (it == data->end()) continue;
      // An entry that is there but is no list fails the whole call, and the types already read are
      // dropped with it.
      if (!it->second.IsArray()) {
        return Fail(fmt::format("unable to parse plugins for {} type", Quote(t.String())));
      }
      std::vector<std::string> names;
      for (const zvjson::FreeValue& v : it->second.Elements()) {
        // Elements that are not strings are passed over: ["a", 1, "b"] gives "a" and "b".
        if (v.IsString()) names.emplace_back(v.AsString());
      }
      out.PluginsByType[t] = std::move(names);
    }
  }
  // Optional in the reply; without it Details stays empty and the names are still returned.
  if (auto it = data->find("detailed"); it != data->end()) {
    std::vector<PluginDetails> details;
    if (auto d = DecodeFree(it->second, details, internal::kByKey); !d) return Fail(d.error());
    for (PluginDetails& p : details) {
      // The details come as one list for all types, so the filter is applied again here, by the
      // type's text. An unknown type in the input keeps them all.
      if (in.Type == PluginTypeUnknown || p.Type == in.Type.String()) {
        out.Details.push_back(std::move(p));
      }
    }
  }
  return out;
}

// Reads one catalog entry. Success with an empty optional means that the reply had no "data", so
// callers must check both the result and the optional.
Result<std::optional<GetPluginResponse>> Sys::GetPluginWithContext(const Context& ctx,
                                                                   const GetPluginInput& in) {
  auto p = CatalogPath(in.Type, in.Name);
  if (!p) return Fail(p.error());
  url::Values q;
  // The parameter is left out when no version was asked for, so the request does not name an empty
  // one.
  if (!in.Version.empty()) q["version"] = {in.Version};
  // The last argument of Send is true where the reply's text is parsed, as here, and false where
  // Done needs only the outcome.
  auto reply = internal::DecodeBody<PluginReply>(
      Send(ctx, NewRequest("GET", EscapedPath{*p}), q, nullptr, true));
  if (!reply) return Fail(reply.error());
  return std::move(reply->Data);
}

Result<void> Sys::RegisterPluginWithContext(const Context& ctx, const RegisterPluginInput& in) {
  auto p = CatalogPath(in.Type, in.Name);
  if (!p) return Fail(p.error());
  return Done(Send(ctx, NewRequest("PUT", EscapedPath{*p}), {}, JSONBody(WrittenForm(in)), false));
}

// Sends the same path and body as RegisterPluginWithContext but returns what the server answered,
// warnings included. It makes the raw request itself because it needs the status code to know
// whether there is a body to decode.
Result<RegisterPluginResponse> Sys::RegisterPluginWithContextDetailed(
    const Context& ctx, const RegisterPluginInput& in) {
  auto p = CatalogPath(in.Type, in.Name);
  if (!p) return Fail(p.error());
  auto [c, cancel] = c_->withConfiguredTimeout(ctx);
  internal::Release release{cancel};
  Request r = NewRequest("PUT", EscapedPath{*p});
  if (auto b = r.SetJSONBody(WrittenForm(in)); !b) return Fail(b.error());
  RawResponse raw = c_->rawRequestWithContext(c, r);
  internal::BodyCloser close{raw.resp.get()};
  // Unlike in ListPluginsWithContext, an error ends the call even when a response came with it.
  if (raw.err) return Fail(*raw.err);
  RegisterPluginResponse out;
  // 204 means no content, and decoding an empty body as JSON would turn a successful registration
  // into an error. The result is then a record with no warnings.
  if (raw.resp && raw.resp->StatusCode() != 204) {
    if (auto d = raw.resp->DecodeJSON(out); !d) return Fail(d.error());
  }
  // The type is sent in both path and body, so the server may remark that the path's value was
  // used. That is expected and is removed; other warnings stay in their order.
  std::erase_if(out.Warnings,
                [](const std::string& w) { return w.find(kPathWarning) != std::string::npos; });
  return out;
}

Result<void> Sys::DeregisterPluginWithContext(const Context& ctx, const DeregisterPluginInput& in) {
  auto p = CatalogPath(in.Type, in.Name);
  if (!p) return Fail(p.error());
  // Here the version goes into the query even when empty, unlike in GetPluginWithContext.
  return Done(Send(ctx, NewRequest("DELETE", EscapedPath{*p}), {{"version", {in.Version}}}, nullptr,
                   false));
}

// Shared by both reload calls, which differ in path and body. For a reload that is not global the
// reply is not looked at and the result is an empty string; for a global one it is the reload_id.
// An empty string is therefore a success, and only a failed result is an error.
Result<std::string> Sys::reloadPluginInternal(const Context& ctx, const EscapedPath& path,
                                              const std::function<Result<void>(Request&)>& body,
                                              bool global) {
  auto text = Send(ctx, NewRequest("PUT", path), {}, body, global);
  if (!text) return Fail(text.error());
  if (!global) return std::string();
  auto s = ParseSecretText(std::move(*text));
  if (!s) return Fail(s.error());
  // A reply without a secret or without a text "reload_id" gives no identifier: the reload
  // itself was accepted.
  if (!*s || !(*s)->Data) return std::string();
  // The identifier is what ReloadPluginStatusWithContext takes as ReloadID to ask about this
  // reload.
  auto it = (*s)->Data->find("reload_id");
  if (it == (*s)->Data->end() || !it->second.IsString()) return std::string();
  return std::string(it->second.AsString());
}

Result<std::string> Sys::ReloadPluginWithContext(const Context& ctx, const ReloadPluginInput& in) {
  // Global is decided by an exact comparison. A scope written "Global" would be sent as it is, but
  // no identifier would be returned.
  return reloadPluginInternal(ctx, EscapedPath{"/v1/sys/plugins/reload/backend"}, JSONBody(in),
                              in.Scope == "global");
}

// Names the plugin by type and name in the path, where ReloadPluginWithContext puts its whole
// input in the body. Only the scope is left for the body.
Result<std::string> Sys::RootReloadPlugin(const Context& ctx, const RootReloadPluginInput& in) {
  auto n = internal::EscapeName(in.Plugin);
  if (!n) return Fail(n.error());
  JSONObject body;
  // With no scope the body is an empty JSON object, not one with an empty "scope".
  if (!in.Scope.empty()) body["scope"] = JSONString(in.Scope);
  return reloadPluginInternal(
      ctx, EscapedPath{fmt::format("/v1/sys/plugins/reload/{}/{}", in.Type.String(), *n)},
      JSONBody(std::move(body)), in.Scope == "global");
}

Result<ReloadStatusResponse> Sys::ReloadPluginStatusWithContext(const Context& ctx,
                                                                const ReloadPluginStatusInput& in) {
  auto text = Call(ctx, "GET", "/v1/sys/plugins/reload/backend/status",
                   {{"reload_id", {in.ReloadID}}}, nullptr, true);
  if (!text) return Fail(text.error());
  auto s = ParseSecretText(std::move(*text));
  if (!s) return Fail(s.error());
  // A reply that holds no secret is an error, but a secret without data is not: it gives a status
  // response with nothing filled in.
  if (!*s) return Fail("data from server response is empty");
  ReloadStatusResponse out;
  if ((*s)->Data) {
    // Fields are matched by key, as for the plugin details, and a value that does not fit fails
    // the call.
    if (auto d = DecodeData(*(*s)->Data, out, internal::kByKey); !d) return Fail(d.error());
  }
  return out;
}

// The forms from here on pass Background(), which the caller cannot cancel. To stop a call early,
// use its WithContext form; results and errors are the same.
Result<ListPluginsResponse> Sys::ListPlugins(const ListPluginsInput& in) {
  return ListPluginsWithContext(Background(), in);
}
Result<std::optional<GetPluginResponse>> Sys::GetPlugin(const GetPluginInput& in) {
  return GetPluginWithContext(Background(), in);
}
Result<void> Sys::RegisterPlugin(const RegisterPluginInput& in) {
  return RegisterPluginWithContext(Background(), in);
}
Result<RegisterPluginResponse> Sys::RegisterPluginDetailed(const RegisterPluginInput& in) {
  return RegisterPluginWithContextDetailed(Background(), in);
}
Result<void> Sys::DeregisterPlugin(const DeregisterPluginInput& in) {
  return DeregisterPluginWithContext(Background(), in);
}
Result<std::string> Sys::ReloadPlugin(const ReloadPluginInput& in) {
  return ReloadPluginWithContext(Background(), in);
}
Result<ReloadStatusResponse> Sys::ReloadPluginStatus(const ReloadPluginStatusInput& in) {
  return ReloadPluginStatusWithContext(Background(), in);
}

}  // namespace zvk::cellarix::api

// Records of the plugin catalog and plugin reload members of Sys. Plugin names travel in the
// request path only; a plugin type is written as its name ("secret", not 3).
#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "lib/cellarix/api/kv.h"
#include "lib/cellarix/api/sys.h"

namespace zvk::cellarix::api {

// Every plugin type, in the order the catalog listing looks them up.
const std::vector<PluginType>& PluginTypes();

// Unknown asks for every type.
struct ListPluginsInput {
  PluginType Type;
};

// One catalog entry of the listing's "detailed" member. Read by name, except the two members
// with a decoding key.
struct PluginDetails {
  std::string Type, Name, OCIImage, Runtime, Version;
  bool Builtin = false;
  std::string DeprecationStatus, SHA256;
  static constexpr auto Fields() {
    using R = PluginDetails;
    return std::make_tuple(
        Field("Type", &R::Type, R"(json:"type")"), Field("Name", &R::Name, R"(json:"name")"),
        Field("OCIImage", &R::OCIImage, R"(json:"oci_image,omitempty" mapstructure:"oci_image")"),
        Field("Runtime", &R::Runtime, R"(json:"runtime,omitempty")"),
        Field("Version", &R::Version, R"(json:"version,omitempty")"),
        Field("Builtin", &R::Builtin, R"(json:"builtin")"),
        Field("DeprecationStatus", &R::DeprecationStatus,
              R"(json:"deprecation_status,omitempty" mapstructure:"deprecation_status")"),
        Field("SHA256", &R::SHA256, R"(json:"sha256,omitempty")"));
  }
};

// Built by ListPlugins; Names stays empty.
struct ListPluginsResponse {
  std::map<PluginType, std::vector<std::string>> PluginsByType;
  std::vector<PluginDetails> Details;
  std::vector<std::string> Names;
};

struct GetPluginInput {
  std::string Name;  // only in the path
  PluginType Type;
  std::string Version;
};

struct GetPluginResponse {
  std::vector<std::string> Args;
  bool Builtin = false;
  std::string Command, Name, SHA256, OCIImage, Runtime, DeprecationStatus, Version;
  static constexpr auto Fields() {
    using R = GetPluginResponse;
    return std::make_tuple(
        Field("Args", &R::Args, R"(json:"args")"),
        Field("Builtin", &R::Builtin, R"(json:"builtin")"),
        Field("Command", &R::Command, R"(json:"command")"),
        Field("Name", &R::Name, R"(json:"name")"), Field("SHA256", &R::SHA256, R"(json:"sha256")"),
        Field("OCIImage", &R::OCIImage, R"(json:"oci_image,omitempty")"),
        Field("Runtime", &R::Runtime, R"(json:"runtime,omitempty")"),
        Field("DeprecationStatus", &R::DeprecationStatus, R"(json:"deprecation_status,omitempty")"),
        Field("Version", &R::Version, R"(json:"version,omitempty")"));
  }
};

struct RegisterPluginInput {
  std::string Name;  // only in the path
  PluginType Type;
  std::vector<std::string> Args;
  std::string Command, SHA256, Version, OCIImage, Runtime;
  std::vector<std::string> Env;
  bool Download = false;
};

struct RegisterPluginResponse {
  std::vector<std::string> Warnings;
  static constexpr auto Fields() {
    return std::make_tuple(
        Field("Warnings", &RegisterPluginResponse::Warnings, R"(json:"warnings")"));
  }
};

struct DeregisterPluginInput {
  std::string Name;  // only in the path
  PluginType Type;
  std::string Version;
};

// Plugin and Type name the path; only Scope is written, and only when set.
struct RootReloadPluginInput {
  std::string Plugin;
  PluginType Type;
  std::string Scope;
};

struct ReloadPluginInput {
  std::string Plugin;
  Nullable<std::vector<std::string>> Mounts;  // absent: written as null
  std::string Scope;
  static constexpr auto Fields() {
    using R = ReloadPluginInput;
    return std::make_tuple(Field("Plugin", &R::Plugin, R"(json:"plugin")"),
                           Field("Mounts", &R::Mounts, R"(json:"mounts")"),
                           Field("Scope", &R::Scope, R"(json:"scope")"));
  }
};

struct ReloadPluginStatusInput {
  std::string ReloadID;
};

struct ReloadStatus {
  KVTime Timestamp;  // RFC 3339 text
  std::string Error;
  static constexpr auto Fields() {
    return std::make_tuple(Field("Timestamp", &ReloadStatus::Timestamp, R"(json:"timestamp")"),
                           Field("Error", &ReloadStatus::Error, R"(json:"error")"));
  }
};

struct ReloadStatusResponse {
  std::string ReloadID;
  std::map<std::string, ReloadStatus> Results;
  static constexpr auto Fields() {
    using R = ReloadStatusResponse;
    return std::make_tuple(Field("ReloadID", &R::ReloadID, R"(mapstructure:"reload_id")"),
                           Field("Results", &R::Results, R"(mapstructure:"results")"));
  }
};

}  // namespace zvk::cellarix::api

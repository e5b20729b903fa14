// The plugin handshake: the shared record, the environment names, the handshake line with the
// host's checks of it, version negotiation and the certificates of automatic mutual TLS.
#pragma once

#include <cstdlib>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lib/base/error.h"
#include "lib/plugin/plugin.h"
#include "lib/plugin/protocol.h"
#include "lib/plugin/runner/runner.h"

namespace zvk::plugin {

// The value of environment variable `name`, empty when unset.
inline std::string Getenv(std::string_view name) {
  const char* v = std::getenv(std::string(name).c_str());
  return v ? v : "";
}

// Both ends of a pair hold equal records. The cookie value is compared byte for byte and never
// logged.
struct HandshakeConfig {
  unsigned ProtocolVersion = 0;
  std::string MagicCookieKey = {};
  std::string MagicCookieValue = {};
};

// The version of the handshake itself: the first field of the line.
inline constexpr int kCoreProtocolVersion = 1;

inline constexpr std::string_view kEnvMinPort = "PLUGIN_MIN_PORT";
inline constexpr std::string_view kEnvMaxPort = "PLUGIN_MAX_PORT";
inline constexpr std::string_view kEnvProtocolVersions = "PLUGIN_PROTOCOL_VERSIONS";
inline constexpr std::string_view kEnvMultiplexGRPC = "PLUGIN_MULTIPLEX_GRPC";
inline constexpr std::string_view kEnvClientCert = "PLUGIN_CLIENT_CERT";
inline constexpr std::string_view kEnvUnixSocketGroup = "PLUGIN_UNIX_SOCKET_GROUP";
inline constexpr std::string_view kEnvUnixSocketDir = "PLUGIN_UNIX_SOCKET_DIR";

inline const Error kErrGRPCBrokerMuxNotSupported(
    "client requested gRPC broker multiplexing but plugin does not support the feature");

// A TLS setup for one end of a plugin connection (TLS 1.2 at least, always verifying the peer).
struct TLSConfig {
  std::string CertPEM = {};  // this end's certificate
  std::string KeyPEM = {};   // its private key
  // Certificates (DER) trusted as the server's roots and as client certificate authorities.
  std::vector<std::string> RootCAs = {};
  std::vector<std::string> ClientCAs = {};
  bool RequireClientCert = false;
  std::string ServerName = {};
};

// A fresh self-signed certificate for automatic mutual TLS.
struct GeneratedCert {
  std::string CertPEM = {};  // "CERTIFICATE"
  std::string KeyPEM = {};   // "EC PRIVATE KEY" (SEC 1)
  std::string CertDER = {};
};
// ECDSA P-521, random 128-bit serial, valid from 30 s ago for 262,980 hours, CN "localhost",
// O "Malvorn", DNS "localhost", CA, usable for client and server authentication.
Result<GeneratedCert> generateCert();

// The DER bytes of the certificates in a PEM text (none when it holds none).
std::vector<std::string> CertsFromPEM(std::string_view pem);

// Standard base64 without padding, as the handshake line carries certificates.
std::string EncodeBase64Raw(std::string_view bytes);
Result<std::string> DecodeBase64Raw(std::string_view text);

// What the host checks a handshake line against.
struct HandshakeCheck {
  std::vector<int> Versions = {};  // offered application versions
  std::vector<Protocol> AllowedProtocols = {};
  bool GRPCBrokerMultiplex = false;
  runner::AddrTranslator* Translator = nullptr;  // absent: identity
  // For an unrecognised line: whether the plugin's stdout ended without a line, and the runner's
  // diagnosis.
  bool NoLines = false;
  std::function<std::string()> Diagnose = {};
};

// A handshake line the host accepted.
struct HandshakeLine {
  int Version = 0;
  runner::NetAddr Addr = {};
  Protocol Proto = {};
  std::string ServerCertDER;  // empty when the line carried none (or 50 characters or fewer)
  bool MuxSupported = false;
};

// The host's reading of the plugin's first line, with every check's own error text.
Result<HandshakeLine> ParseHandshakeLine(std::string_view line, const HandshakeCheck& check);

// "%d|%d|%s|%s|%s|%s" with the core protocol version first; "|true" appended when multiplexing
// is announced.
std::string FormatHandshakeLine(int version, const runner::NetAddr& addr, std::string_view proto,
                                std::string_view cert_b64, bool announce_mux);

// The plugin's choice among the versions the host offered.
struct Negotiated {
  int Version = 0;
  Protocol Proto = {};
  PluginSet Plugins = {};
};
// `offered` is the PLUGIN_PROTOCOL_VERSIONS text; invalid pieces are reported through `notice`
// ("server sent invalid plugin version %q") and skipped.
Negotiated NegotiateVersion(std::string_view offered, unsigned protocol_version,
                            const PluginSet& plugins, const VersionedPluginSets& versioned,
                            const std::function<void(std::string_view)>& notice);

// Go-style decimal parsing ("strconv.Atoi: parsing \"x\": invalid syntax").
Result<int> Atoi(std::string_view s);

}  // namespace zvk::plugin

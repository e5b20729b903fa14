// TLS for the netrpc transport: a plugin connection wrapped as a TLS client (host) or server
// (plugin), TLS 1.2 at least, always verifying the peer against the configuration's trust.
#pragma once

#include <memory>

#include "lib/base/error.h"
#include "lib/braidline/conn.h"
#include "lib/plugin/handshake.h"
#include "lib/plugin/protocol.h"

namespace zvk::plugin {

// The host's end: trusts RootCAs, checks ServerName, presents CertPEM/KeyPEM when given. `conn`
// must be a descriptor connection (Dial's). The handshake is complete when it returns, or has
// failed (a peer that does not finish it within 10 s fails it).
Result<std::shared_ptr<braidline::Conn>> TLSClient(std::shared_ptr<braidline::Conn> conn,
                                                   const TLSConfig& config);

// The plugin's end: presents CertPEM/KeyPEM; with RequireClientCert the host must present a
// certificate issued by one of ClientCAs. The handshake is complete when it returns, as for
// TLSClient.
Result<std::shared_ptr<braidline::Conn>> TLSServer(std::shared_ptr<braidline::Conn> conn,
                                                   const TLSConfig& config);

// A listener whose connections are TLSServer connections, handed out once their handshake is
// complete; a failed handshake fails Accept. Close also ends a handshake in progress.
std::shared_ptr<Listener> TLSListener(std::shared_ptr<Listener> inner,
                                      std::shared_ptr<TLSConfig> config);

}  // namespace zvk::plugin

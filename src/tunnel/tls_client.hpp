// The connect side's TLS. Its inputs never change after start-up, so the
// OpenSSL context is built once per tunnel and shared by its connections;
// what the configuration says happens per connection (its warnings, the
// server name) happens in NewClientConn.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "base/error.hpp"
#include "config/model.hpp"
#include "tunnel/tls_settings.hpp"

namespace ferrulink {

struct ClientTls {
  SslCtxPtr ctx;
  bool skip = false;                               // ServerVerify is exactly "skip"
  TlsFailures failures;                            // reported with every connection
  std::optional<std::vector<std::string>> protos;  // the custom settings' ALPN list, if any
};

// What a client's finished handshake passes on to the backend, where the
// listen side has handshake-first: the one ALPN protocol it agreed (none:
// empty), and the name it sent (empty: none).
struct PassedOn {
  std::string alpn;
  std::string serverName;
};

// Builds the connect side of a tunnel with Connect.ConnectTLS set, once,
// when the tunnel starts. An invalid connect custom setting ends the
// process (exit code 2, colored unless mono); otherwise nothing is printed
// here. An error means OpenSSL failed.
Result<ClientTls> BuildClientTls(const Tunnel& tunnel, bool mono);

// For one connection: prints the warnings of the configuration ("Failed to
// load client certificate and private key: %s - %d.", "Falied to load CA
// certificate file: %s.", colored unless mono) and makes the TLS object in the connecting state,
// with the server name (sent only when it is a host name, verified when
// verification is on, as a name or an IP address). An error is a failed
// dial: a list of protocols that cannot be sent, or verification without
// any name to verify.
//
// With passed, the backend is offered exactly the client's protocol, or
// none, and, where the connect side names no server name, sent the
// client's name; verification keeps the connect side's own name. A
// protocol that the connect side's own list leaves out fails the dial.
Result<SslPtr> NewClientConn(const ClientTls& tls, const Tunnel& tunnel, bool mono,
                             const PassedOn* passed = nullptr);

// The error line of a dial whose handshake failed on ssl: the pinning
// check's text when it refused the backend, the reason of a failed
// verification, else what the handshake itself reported.
Error ClientHandshakeError(const SSL* ssl, const Error& reported);

}  // namespace ferrulink

// The listen side's TLS: one server context per tunnel, built before the
// listener starts and shared, read-only, by all of the tunnel's handshakes.
#pragma once

#include <string_view>

#include "base/error.hpp"
#include "config/model.hpp"
#include "tunnel/tls_settings.hpp"

namespace ferrulink {

enum class ClientPolicy { kNone, kRequest, kAny, kOptional, kRequired };

// By the lower-cased word, untrimmed: " required" is None.
ClientPolicy ClientPolicyOf(std::string_view clientAuth);

// Builds the server context of a tunnel whose listen side has certificate
// entries. Prints a warning for each entry that does not load and for each
// CA text that adds nothing; an invalid listen custom setting ends the
// process (exit code 2). Messages are colored unless mono. An error means the listener cannot start (no
// certificate loaded, or OpenSSL failed): the caller reports it with
// "Failed to start tunnel: %s.".
//
// Each context has its own session id context and ticket keys, so that a
// session of one tunnel never resumes on another.
Result<SslCtxPtr> BuildServerTls(const Tunnel& tunnel, bool mono);

// Gives a rebuilt context the ticket keys and session id context of the
// one it replaces, so that sessions issued before a reload still resume.
Err CarryResumption(SSL_CTX* from, SSL_CTX* to);

// The TLS object for one accepted connection, in the accepting state, for
// a TlsLeg, whose handshake() runs it before the relay starts.
Result<SslPtr> NewServerConn(SSL_CTX* ctx);

}  // namespace ferrulink

// Taking the keys over from OpenSSL after a TLS 1.3 handshake: OpenSSL's
// key log hands out the application traffic secrets, and a record callback
// counts the records each direction carried under them inside the
// handshake (their sequence numbers go on from there).
//
// This leans on how OpenSSL behaves, not on a promise of its API, so every
// assumption is checked where it can be and the connection stays with
// OpenSSL's own record layer when one fails: the library version lies in
// the tested range, read-ahead is off, nothing is buffered or pending, no
// record was read under the new keys, no maximum fragment length was
// negotiated (OpenSSL keeps records of both directions to it), and the
// records written under them (the tickets, still in the output buffer)
// open with the sequence numbers counted. A wrong write count would reuse
// a nonce; this check is what keeps it from ever being used.
#pragma once

#include <openssl/ssl.h>

#include <memory>
#include <optional>
#include <string_view>

#include "tunnel/tls_record.hpp"

namespace ferrulink {

// Both directions' keys of a TLS 1.3 connection past its handshake.
struct TrafficKeys {
  std::unique_ptr<tls13::Protection> read, write;
};

// The contexts' connections keep their traffic secrets for a takeover.
void PrepareTakeover(SSL_CTX* ctx);

// Starts watching a connection's handshake (before it begins); read-ahead
// is switched off.
void WatchHandshake(SSL* ssl);

// After SSL_do_handshake returned 1, with `output` every byte OpenSSL has
// written since the last output that was sent whole (records only, the
// earliest first): the keys, or nothing when the connection must stay with
// OpenSSL. Stops the watching either way.
std::optional<TrafficKeys> TakeKeys(SSL* ssl, std::string_view output);

// True when this build of OpenSSL is one the takeover was tried on.
bool TakeoverTested();

}  // namespace ferrulink

// TLS over a non-blocking TCP descriptor, without waiting: the part of a
// TLS leg that talks to OpenSSL, in steps that a coroutine drives.
//
// During the handshake OpenSSL reads the socket itself, one record at a
// time, and writes into a buffer of the channel's own that flush() sends:
// the records of one write leave in one system call and OpenSSL never
// sees a full socket. Once a TLS 1.3 handshake is over, the channel keeps
// only the two traffic keys (tunnel/tls_takeover.hpp) and protects records
// itself (tunnel/tls_record.hpp): an OpenSSL connection object holds some
// 14 KiB for as long as the connection lives, the keys about 2.5 KiB. TLS
// 1.2, and TLS 1.3 whenever the takeover cannot be checked, stays with
// OpenSSL. Nothing is buffered while a connection is idle but the bytes of
// a record that has not arrived whole.
//
// Use, for a leg whose copies run on one thread:
//   read: kDone (n > 0 bytes), kWantRead (wait for readable, read again),
//         kAgain (nothing yet, but more is at hand: let the loop run other
//         work, then read again), kEnd (close_notify), kFail; after each
//         call, flush() whatever outputPending() says is there (handshake
//         flights, key updates, the alert of a refusal). Data that came
//         before an end or a failure is handed over first; the end follows
//         on the next call.
//   write: encrypts everything given (kDone), or kWantRead while the
//         handshake waits for the peer; then flush().
//   flush: kDone, kWantWrite (wait for writable, flush again), kFail.
//   shutdown: queues close_notify; then flush(). Nothing is sent after it.
#pragma once

#include <openssl/ssl.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "base/error.hpp"
#include "tunnel/tls_settings.hpp"
#include "tunnel/tls_takeover.hpp"

namespace ferrulink {

struct TlsFacts;

class TlsChannel {
 public:
  enum class Io { kDone, kWantRead, kWantWrite, kAgain, kEnd, kFail };

  // Takes ssl (in the accepting or connecting state); fd stays the caller's.
  TlsChannel(int fd, SslPtr ssl);
  // A channel past its handshake, with these keys (for tests and fuzzing).
  TlsChannel(int fd, TrafficKeys keys, bool server);
  ~TlsChannel();
  TlsChannel(TlsChannel&&) noexcept;
  TlsChannel& operator=(TlsChannel&&) noexcept;

  // Runs the handshake: kDone, kWantRead or kFail.
  Io handshake();
  Io read(char* buf, size_t len, size_t& n);
  Io write(const char* data, size_t len, size_t& consumed);
  Io flush();
  Io shutdown();
  // Queues a fatal internal_error alert, for a connection cut because the
  // other side of its relay failed. Only where the channel protects records
  // itself (kDone); OpenSSL's record layer has no call for it (kFail).
  Io abort();

  // The socket has been closed: from now on every read and write fails.
  // Its descriptor number may already belong to another connection, which
  // must never see this one's bytes nor give it its own.
  void detach();

  bool outputPending() const;
  bool handshakeDone() const;
  // Refused, broken or ended by the peer's alert (in the handshake too):
  // nothing more is read or sent, but the output may hold its alert.
  bool failed() const;
  // The socket has read the peer's end of stream.
  bool peerEnded() const;
  // The output not sent yet, which the channel then no longer holds.
  std::string takeOutput();
  // The OpenSSL object until a TLS 1.3 channel has taken the keys over,
  // null afterwards: only for what the handshake decided (peer, ALPN, the
  // pinning check's verdict).
  SSL* ssl() const;
  // Where the handshake, once done, writes what it decided (before a
  // takeover drops the OpenSSL object); null: nowhere.
  void recordFacts(TlsFacts* into);
  const Error& error() const;
  // Bytes of input held between calls (a record not yet whole).
  size_t inputHeld() const;
  // Records sealed under one key before a key update of our own (tests
  // lower it; the default keeps well inside RFC 8446 5.5).
  void setRekeyInterval(uint64_t records);

  struct State;

 private:
  std::unique_ptr<State> s_;
};

}  // namespace ferrulink

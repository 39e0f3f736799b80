// The record layer against a hostile TLS 1.3 peer: after a real handshake
// the peer writes records of its own making, and each case says how the
// channel must answer. The same table runs against OpenSSL's own record
// layer (a channel whose keys are not taken over); where the two differ,
// the case says why.
#include <gtest/gtest.h>
#include <openssl/core_names.h>
#include <openssl/kdf.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <optional>
#include <thread>
#include <vector>

#include "support/tls_channel_io.hpp"
#include "support/tls_hostile_peer.hpp"
#include "support/tls_test_pki.hpp"
#include "tunnel/openssl_memory.hpp"
#include "tunnel/tls_channel.hpp"
#include "tunnel/tls_client.hpp"
#include "tunnel/tls_record.hpp"
#include "tunnel/tls_server.hpp"

namespace ferrulink {
namespace {

using Io = TlsChannel::Io;
using test::FlushAll;
using test::HostilePeer;
using test::Pki;
using test::WaitFor;

// What one run of echo() saw of the channel. The default for end is kFail, so leaving the loop
// early for whatever reason counts as a failure, and just the path through kEnd can change that.
struct ChannelRun {
  Io end = Io::kFail;
  std::string error;
  bool tookOver = false;
  std::string got;
  int agains = 0;  // reads that let other work run first
};

// Echoes through the channel until it ends; answers close_notify with its
// own. closeFirst: sends close_notify before reading anything, as the relay
// does after passing a half-close on.
ChannelRun echo(TlsChannel& c, int fd, bool closeFirst = false) {
  ChannelRun run;
  char buf[32768];
  bool handshook = false;
  for (int round = 0; round < 100000; ++round) {
    size_t n = 0;
    Io io = handshook || !closeFirst ? c.read(buf, sizeof buf, n) : c.handshake();
    if (c.outputPending() && !FlushAll(c, fd)) break;
    if (!handshook && c.handshakeDone()) {
      handshook = true;
      run.tookOver = c.ssl() == nullptr;
      if (closeFirst) {
        if (c.shutdown() != Io::kDone || !FlushAll(c, fd)) break;
        ::shutdown(fd, SHUT_WR);
        continue;
      }
    }
    if (io == Io::kDone && closeFirst) {
      run.got.append(buf, n);
    } else if (io == Io::kDone && n > 0) {
      size_t used = 0;
      if (c.write(buf, n, used) != Io::kDone || !FlushAll(c, fd)) break;
    } else if (io == Io::kWantRead) {
      if (!WaitFor(fd, POLLIN)) break;
    } else if (io == Io::kEnd) {
      run.end = io;
      if (!closeFirst && (c.shutdown() != Io::kDone || !FlushAll(c, fd))) run.end = Io::kFail;
      break;
    } else if (io == Io::kFail) {
      break;
    } else if (io == Io::kAgain) {
      ++run.agains;
    }
  }
  run.error = c.error().text;
  ::shutdown(fd, SHUT_WR);
  return run;
}

// The values are bits, so a case's roles can be tested with &: kBoth is 1 | 2 = 3 and matches
// either role.
enum Role { kServer = 1, kClient = 2, kBoth = 3 };  // the channel's role
// check() turns these into expectations. kCarryOn: the channel reaches kEnd and sends
// close_notify. kClose: it fails and sends neither an alert nor close_notify. kAlert: it fails and
// the peer hears exactly the given alert.
enum class Want { kCarryOn, kClose, kAlert };
struct Outcome {
  Want want;
  int alert = -1;
  const char* data = nullptr;  // what is handed over, when not the script's
};
constexpr Outcome kCarryOn{Want::kCarryOn};
constexpr Outcome kClose{Want::kClose};
constexpr Outcome alert(int a) { return {Want::kAlert, a}; }

// The peer's side of a case: sends, and returns the data the channel must
// hand over (and so echo) before its end.
using Script = std::function<std::string(HostilePeer&)>;

// A record header and body of the peer's choosing, unprotected.
std::string raw(unsigned char type, int version, size_t length, char fill = 'x') {
  // The five header bytes are type, version and length, both numbers with the high byte first:
  // raw(20, 0x0303, 1, '\1') gives 14 03 03 00 01 and then the body byte 01. The length field has
  // 16 bits, so length must stay below 65536 for header and body to agree.
  std::string h{static_cast<char>(type), static_cast<char>(version >> 8), static_cast<char>(version),
                static_cast<char>(length >> 8), static_cast<char>(length)};
  return h + std::string(length, fill);
}

std::string handshakeMessage(unsigned char type, const std::string& body) {
  // The header is the type and a 24-bit length with the high byte first. The default ticketBody()
  // has 10 + 2 + 200 + 2 = 214 bytes, so its length bytes are 00 00 d6 and the whole message is
  // 218 bytes long.
  size_t n = body.size();
  return std::string{static_cast<char>(type), static_cast<char>(n >> 16), static_cast<char>(n >> 8),
                     static_cast<char>(n)} +
         body;
}

std::string ticketBody(size_t ticket = 200, const std::string& extensions = "") {
  // The explicit length 10 is needed because the literal starts with zero bytes, at which a plain
  // C string would end. The lifetime 0x1c20 is 7200 seconds, and \1\7 is the nonce's length and
  // its single byte.
  std::string b("\0\0\x1c\x20\1\2\3\4\1\7", 10);  // lifetime, age_add, a 1-byte nonce
  // The ticket and the extension list each follow a two-byte length. Both lengths are taken from
  // the arguments, so they agree with the contents; a malformed ticket is made by passing 0, by
  // passing broken extensions or by adding bytes afterwards.
  b += static_cast<char>(ticket >> 8);
  b += static_cast<char>(ticket);
  b += std::string(ticket, 't');
  b += static_cast<char>(extensions.size() >> 8);
  b += static_cast<char>(extensions.size());
  return b + extensions;
}

// One row of the table: the script is run once per role in roles and per record layer, and the
// result is held against lean for the channel's own layer and against openssl for OpenSSL's.
struct Case {
  const char* name;
  int roles;
  Script script;
  Outcome lean;
  Outcome openssl;  // where it differs, the reason is beside the case
};

std::vector<Case> cases() {
  using namespace tls13;
  const std::string ticket = handshakeMessage(kNewSessionTicket, ticketBody());
  // What OpenSSL's record layer hands over of the records over the limit.
  static const std::string fullThenProbe = std::string(kMaxPlain, 'f') + "probe",
                           fullAfterE = "e" + fullThenProbe;
  auto emptyRecords = [](HostilePeer& p, int n) {
    for (int i = 0; i < n; ++i) p.data("");
  };
  return {
      {"data, then close_notify", kBoth,
       [](HostilePeer& p) {
         p.data("hello");
         p.finish();
         return "helloprobe";
       },
       kCarryOn, kCarryOn},
      {"zero-length data records", kBoth,
       [=](HostilePeer& p) {
         emptyRecords(p, 20);
         p.finish();
         return "probe";
       },
       kCarryOn, kCarryOn},
      {"33 records without data in a row", kBoth,
       [=](HostilePeer& p) {
         p.data("a");
         emptyRecords(p, 33);
         p.finish();
         return "a";
       },
       alert(kUnexpectedMessage), alert(kUnexpectedMessage)},
      {"32 empty records, data, 32 more", kBoth,
       [=](HostilePeer& p) {
         emptyRecords(p, 32);
         p.data("b");
         emptyRecords(p, 32);
         p.finish();
         return "bprobe";
       },
       kCarryOn, kCarryOn},
      {"padding", kBoth,
       [](HostilePeer& p) {
         p.seal("padded", kApplicationData, 300);
         p.finish();
         return "paddedprobe";
       },
       kCarryOn, kCarryOn},
      {"padded to the limit of the inner plaintext", kBoth,
       [](HostilePeer& p) {
         p.seal(std::string(kMaxPlain - 300, 'f'), kApplicationData, 300);
         p.finish();
         return std::string(kMaxPlain - 300, 'f') + "probe";
       },
       kCarryOn, kCarryOn},
      // RFC 8446 5.4: the inner plaintext, padding included, is at most
      // 2^14 + 1 bytes; OpenSSL caps only the content.
      {"a full record and one byte of padding",
       kBoth,
       [](HostilePeer& p) {
         p.data("e");
         p.seal(std::string(kMaxPlain, 'f'), kApplicationData, 1);
         p.finish();
         return "e";
       },
       alert(kRecordOverflow),
       {Want::kCarryOn, -1, fullAfterE.c_str()}},
      {"a full record, padded to the ciphertext limit",
       kBoth,
       [](HostilePeer& p) {
         p.seal(std::string(kMaxPlain, 'f'), kApplicationData, 255 - 16);
         p.finish();
         return "";
       },
       alert(kRecordOverflow),
       {Want::kCarryOn, -1, fullThenProbe.c_str()}},
      {"plaintext one byte too long", kBoth,
       [](HostilePeer& p) {
         p.data("c");
         p.seal(std::string(kMaxPlain + 1, 'g'), kApplicationData);
         p.finish();
         return "c";
       },
       alert(kRecordOverflow), alert(kRecordOverflow)},
      {"ciphertext too long", kBoth,
       [](HostilePeer& p) {
         p.data("d");
         p.queued() += raw(kApplicationData, 0x0303, kMaxCipher + 1);
         return "d";
       },
       alert(kRecordOverflow), alert(kRecordOverflow)},
      {"ciphertext no longer than a tag", kBoth,
       [](HostilePeer& p) {
         p.queued() += raw(kApplicationData, 0x0303, kTag);
         return "";
       },
       alert(kBadRecordMac), alert(kBadRecordMac)},
      {"empty record", kBoth,
       [](HostilePeer& p) {
         p.queued() += raw(kApplicationData, 0x0303, 0);
         return "";
       },
       alert(kBadRecordMac), alert(kBadRecordMac)},
      {"a tag changed", kBoth,
       [](HostilePeer& p) {
         p.data("ok");
         p.data("e");
         p.queued().back() ^= 1;
         return "ok";
       },
       alert(kBadRecordMac), alert(kBadRecordMac)},
      {"a record sent twice", kBoth,
       [](HostilePeer& p) {
         p.data("f");
         p.queued() += p.queued();
         return "f";
       },
       alert(kBadRecordMac), alert(kBadRecordMac)},
      {"records out of order", kBoth,
       [](HostilePeer& p) {
         p.data("1");
         p.data("2");
         std::string q = p.queued();
         p.queued() = q.substr(q.size() / 2) + q.substr(0, q.size() / 2);
         return "";
       },
       alert(kBadRecordMac), alert(kBadRecordMac)},
      {"outer type handshake", kBoth,
       [](HostilePeer& p) {
         p.queued() += raw(kHandshake, 0x0303, 40);
         return "";
       },
       alert(kUnexpectedMessage), alert(kUnexpectedMessage)},
      {"outer type change_cipher_spec", kBoth,
       [](HostilePeer& p) {
         p.queued() += raw(20, 0x0303, 1, '\1');
         return "";
       },
       alert(kUnexpectedMessage), alert(kUnexpectedMessage)},
      {"outer type alert, unprotected", kBoth,
       [](HostilePeer& p) {
         p.queued() += raw(kAlert, 0x0303, 2, '\2');
         return "";
       },
       alert(kUnexpectedMessage), alert(kUnexpectedMessage)},
      {"record version 3.1", kBoth,
       [](HostilePeer& p) {
         p.data("h");
         p.queued()[2] = 1;
         return "";
       },
       alert(kDecodeError), alert(kDecodeError)},
      {"no content type (all zeros)", kBoth,
       [](HostilePeer& p) {
         p.seal("", 0, 10);
         return "";
       },
       alert(kUnexpectedMessage), alert(kUnexpectedMessage)},
      {"unknown inner type", kBoth,
       [](HostilePeer& p) {
         p.seal("x", 99);
         return "";
       },
       alert(kUnexpectedMessage), alert(kUnexpectedMessage)},
      {"inner type change_cipher_spec", kBoth,
       [](HostilePeer& p) {
         p.seal("\1", 20);
         return "";
       },
       alert(kUnexpectedMessage), alert(kUnexpectedMessage)},
      {"data and close_notify in one flight", kBoth,
       [](HostilePeer& p) {
         p.data("last words");
         p.alert(kWarning, kCloseNotify);
         p.data("ignored");
         return "last words";
       },
       kCarryOn, kCarryOn},
      {"close_notify at fatal level", kBoth,
       [](HostilePeer& p) {
         p.data("i");
         p.alert(kFatal, kCloseNotify);
         return "i";
       },
       kCarryOn, kCarryOn},
      {"user_canceled", kBoth,
       [](HostilePeer& p) {
         p.data("j");
         p.alert(kWarning, kUserCanceled);
         p.finish();
         return "jprobe";
       },
       kCarryOn, kCarryOn},
      {"5 user_canceled, data between them", kBoth,
       [](HostilePeer& p) {
         for (int i = 0; i < 5; ++i) {
           p.alert(kWarning, kUserCanceled);
           p.data("u");
         }
         p.finish();
         return "uuuuuprobe";
       },
       kCarryOn, kCarryOn},
      {"5 user_canceled in a row", kBoth,
       [](HostilePeer& p) {
         p.data("v");
         for (int i = 0; i < 5; ++i) p.alert(kWarning, kUserCanceled);
         p.finish();
         return "v";
       },
       alert(kUnexpectedMessage), alert(kUnexpectedMessage)},
      {"a fatal alert from the peer after data", kBoth,
       [](HostilePeer& p) {
         p.data("k");
         p.alert(kFatal, 40);
         return "k";
       },
       kClose, kClose},
      {"a warning alert other than the closure alerts", kBoth,
       [](HostilePeer& p) {
         p.alert(kWarning, 42);
         return "";
       },
       kClose, kClose},
      // OpenSSL answers an alert of the wrong length with unexpected_message;
      // RFC 8446 6.2 names decode_error for a message of the wrong length.
      {"alert of one byte", kBoth,
       [](HostilePeer& p) {
         p.seal("\1", kAlert);
         return "";
       },
       alert(kDecodeError), alert(kUnexpectedMessage)},
      {"alert of three bytes", kBoth,
       [](HostilePeer& p) {
         p.seal(std::string("\1\0\0", 3), kAlert);
         return "";
       },
       alert(kDecodeError), alert(kUnexpectedMessage)},
      {"empty alert record", kBoth,
       [](HostilePeer& p) {
         p.seal("", kAlert);
         return "";
       },
       alert(kUnexpectedMessage), alert(kUnexpectedMessage)},
      // A truncation: decode_error, as OpenSSL answers on a socket of its own.
      {"end of stream without close_notify", kBoth,
       [](HostilePeer& p) {
         p.data("l");
         return "l";
       },
       alert(kDecodeError), alert(kDecodeError)},
      {"end of stream inside a record", kBoth,
       [](HostilePeer& p) {
         p.data("n");
         p.data("m");
         p.queued().resize(p.queued().size() - 10);
         return "n";
       },
       alert(kDecodeError), alert(kDecodeError)},
      {"not TLS at all", kBoth,
       [](HostilePeer& p) {
         p.queued() += "GET / HTTP/1.1\r\n\r\n";
         return "";
       },
       alert(kProtocolVersion), alert(kProtocolVersion)},
      {"key update, not requested", kBoth,
       [](HostilePeer& p) {
         p.data("o");
         p.keyUpdate(false);
         p.data("p");
         p.finish();
         return "opprobe";
       },
       kCarryOn, kCarryOn},
      {"key update, requested", kBoth,
       [](HostilePeer& p) {
         p.keyUpdate(true);
         p.data("q");
         p.finish();
         return "qprobe";
       },
       kCarryOn, kCarryOn},
      {"a key update in two records", kBoth,
       [](HostilePeer& p) {
         std::string m = HostilePeer::KeyUpdateMessage(false);
         p.seal(m.substr(0, 4), kHandshake);
         p.seal(m.substr(4), kHandshake);
         p.rekey();
         p.finish();
         return "probe";
       },
       kCarryOn, kCarryOn},
      {"two key updates in one record", kBoth,
       [](HostilePeer& p) {
         std::string m = HostilePeer::KeyUpdateMessage(true);
         p.data("r");
         p.seal(m + m, kHandshake);
         return "r";
       },
       alert(kUnexpectedMessage), alert(kUnexpectedMessage)},
      {"a key update followed by a ticket in its record", kClient,
       [ticket](HostilePeer& p) {
         p.seal(HostilePeer::KeyUpdateMessage(false) + ticket, kHandshake);
         return "";
       },
       alert(kUnexpectedMessage), alert(kUnexpectedMessage)},
      {"key update of two bytes", kBoth,
       [](HostilePeer& p) {
         p.seal(handshakeMessage(kKeyUpdate, std::string(2, '\0')), kHandshake);
         return "";
       },
       alert(kDecodeError),
       // OpenSSL checks the length against the message's maximum first.
       alert(kIllegalParameter)},
      {"key update with request 2", kBoth,
       [](HostilePeer& p) {
         p.seal(handshakeMessage(kKeyUpdate, "\2"), kHandshake);
         return "";
       },
       alert(kIllegalParameter), alert(kIllegalParameter)},
      {"33 key updates in a row",
       kBoth,
       [](HostilePeer& p) {
         for (int i = 0; i < 33; ++i) p.keyUpdate(false);
         p.finish();
         return "";
       },
       alert(kUnexpectedMessage),
       // OpenSSL counts only empty records; a key update is not empty.
       // Each costs a derivation and, when requested, a reply, which the
       // records of data between them pay for here.
       {Want::kCarryOn, -1, "probe"}},
      {"empty handshake record", kBoth,
       [](HostilePeer& p) {
         p.seal("", kHandshake);
         return "";
       },
       alert(kUnexpectedMessage), alert(kUnexpectedMessage)},
      {"a ticket from the client", kServer,
       [ticket](HostilePeer& p) {
         p.seal(ticket, kHandshake);
         return "";
       },
       alert(kUnexpectedMessage), alert(kUnexpectedMessage)},
      {"a ticket", kClient,
       [ticket](HostilePeer& p) {
         p.seal(ticket, kHandshake);
         p.finish();
         return "probe";
       },
       kCarryOn, kCarryOn},
      {"a ticket in three records", kClient,
       [ticket](HostilePeer& p) {
         for (size_t at = 0; at < ticket.size(); at += 100) p.seal(ticket.substr(at, 100), kHandshake);
         p.finish();
         return "probe";
       },
       kCarryOn, kCarryOn},
      {"two tickets and a key update in one record", kClient,
       [ticket](HostilePeer& p) {
         p.seal(ticket + ticket + HostilePeer::KeyUpdateMessage(false), kHandshake);
         p.rekey();
         p.finish();
         return "probe";
       },
       kCarryOn, kCarryOn},
      {"data inside a ticket in pieces", kClient,
       [ticket](HostilePeer& p) {
         p.seal(ticket.substr(0, 50), kHandshake);
         p.data("s");
         return "";
       },
       alert(kUnexpectedMessage), alert(kUnexpectedMessage)},
      {"close_notify inside a ticket in pieces", kClient,
       [ticket](HostilePeer& p) {
         p.seal(ticket.substr(0, 3), kHandshake);
         p.alert(kWarning, kCloseNotify);
         return "";
       },
       alert(kUnexpectedMessage), alert(kUnexpectedMessage)},
      {"a ticket without a ticket", kClient,
       [](HostilePeer& p) {
         p.seal(handshakeMessage(kNewSessionTicket, ticketBody(0)), kHandshake);
         return "";
       },
       alert(kDecodeError), alert(kDecodeError)},
      {"a ticket with a byte too many", kClient,
       [](HostilePeer& p) {
         p.seal(handshakeMessage(kNewSessionTicket, ticketBody() + "z"), kHandshake);
         return "";
       },
       alert(kDecodeError), alert(kDecodeError)},
      {"a ticket cut short", kClient,
       [](HostilePeer& p) {
         p.seal(handshakeMessage(kNewSessionTicket, std::string("\0\0\0\1", 4)), kHandshake);
         return "";
       },
       alert(kDecodeError), alert(kDecodeError)},
      {"a ticket with a broken extension list", kClient,
       [](HostilePeer& p) {
         p.seal(handshakeMessage(kNewSessionTicket, ticketBody(10, std::string("\0\x2a\0\5\0\0", 6))),
                kHandshake);
         return "";
       },
       alert(kDecodeError), alert(kDecodeError)},
      {"a ticket with an unknown extension", kClient,
       [](HostilePeer& p) {
         p.seal(handshakeMessage(kNewSessionTicket, ticketBody(10, std::string("\x12\x34\0\1z", 5))),
                kHandshake);
         p.finish();
         return "probe";
       },
       kCarryOn, kCarryOn},
      {"a ticket that claims 1 MiB", kClient,
       [](HostilePeer& p) {
         p.seal(std::string("\4\x10\0\0", 4), kHandshake);
         return "";
       },
       alert(kDecodeError),
       // OpenSSL: "excessive message size".
       alert(kIllegalParameter)},
      {"a handshake message of another type", kBoth,
       [](HostilePeer& p) {
         p.seal(handshakeMessage(13, std::string(3, '\0')), kHandshake);
         return "";
       },
       alert(kUnexpectedMessage), alert(kUnexpectedMessage)},
      {"a second Finished", kBoth,
       [](HostilePeer& p) {
         p.seal(handshakeMessage(20, std::string(32, 'F')), kHandshake);
         return "";
       },
       alert(kUnexpectedMessage), alert(kUnexpectedMessage)},
  };
}

// A connected pair of sockets, both closed here and not by their users. If socketpair() fails,
// both stay -1 and the handshake fails.
struct Fixture {
  int channelFd = -1, peerFd = -1;
  Fixture() {
    int sv[2];
    if (socketpair(AF_UNIX, SOCK_STREAM, 0, sv) != 0) return;
    channelFd = sv[0];
    peerFd = sv[1];
    // The peer's blocking calls give up after 10 seconds, so a channel that falls silent fails its
    // case and does not hang the run. The channel's end is bounded by waitFor().
    timeval tv{10, 0};
    setsockopt(peerFd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    setsockopt(peerFd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  }
  ~Fixture() {
    close(channelFd);
    close(peerFd);
  }
};

Tunnel tunnelFor() {
  const Pki& pki = Pki::Get();
  Tunnel t;
  t.Listen.Addr = "127.0.0.1";
  t.Listen.Certs = std::vector<CertKeyPair>{{"s", "k", pki.Pem("self"), pki.Key("self"), ""}};
  t.Connect.Addr = "127.0.0.1";
  t.Connect.ServerVerify = "skip";
  return t;
}

// The channel's end of a connection, and its peer's context.
struct Ends {
  SslCtxPtr channelCtx;  // kept alive for the channel's SSL
  SslPtr channelSsl;
  SslCtxPtr peerCtx;
};

Ends makeEnds(bool channelServer, bool lean) {
  Ends e;
  Tunnel t = tunnelFor();
  if (channelServer) {
    e.channelCtx = std::move(BuildServerTls(t, true).value());
    e.channelSsl = std::move(NewServerConn(e.channelCtx.get()).value());
    e.peerCtx.reset(SSL_CTX_new(TLS_client_method()));
  } else {
    ClientTls tls = std::move(BuildClientTls(t, true).value());
    e.channelSsl = std::move(NewClientConn(tls, t, true).value());
    e.channelCtx = std::move(tls.ctx);
    e.peerCtx.reset(SSL_CTX_new(TLS_server_method()));
    test::UseCert(e.peerCtx.get(), Pki::Get().Path("self.pem"), Pki::Get().Path("self.key"));
    SSL_CTX_set_num_tickets(e.peerCtx.get(), 0);  // the peer writes nothing under its new keys
  }
  // Without the key log the channel keeps OpenSSL's record layer.
  if (!lean) SSL_CTX_set_keylog_callback(e.channelCtx.get(), nullptr);
  SSL_CTX_set_min_proto_version(e.peerCtx.get(), TLS1_3_VERSION);
  test::LogSecrets(e.peerCtx.get());
  return e;
}

struct Result {
  ChannelRun channel;
  HostilePeer::Heard heard;
  std::string expected;
  bool handshook = false;
};

// Runs one script against a fresh connection. The channel echoes on its own thread while this one
// does the peer's handshake with OpenSSL, sends the script's records, half-closes and listens to
// the end. f is declared before the channel, so the descriptors are closed after the channel is
// gone.
Result runCase(const Script& script, bool channelServer, bool lean, bool closeFirst = false) {
  Result r;
  Fixture f;
  Ends e = makeEnds(channelServer, lean);
  TlsChannel channel(f.channelFd, std::move(e.channelSsl));
  std::thread side([&] { r.channel = echo(channel, f.channelFd, closeFirst); });
  SslPtr peer(SSL_new(e.peerCtx.get()));
  test::LoggedSecrets secrets;
  // Must be set before the handshake, which is when the secrets are logged.
  SSL_set_app_data(peer.get(), &secrets);
  SSL_set_fd(peer.get(), f.peerFd);
  if (channelServer) {
    SSL_set_connect_state(peer.get());
  } else {
    SSL_set_accept_state(peer.get());
  }
  r.handshook = SSL_do_handshake(peer.get()) == 1;
  ERR_clear_error();
  HostilePeer p(f.peerFd, peer.get(), secrets);
  // After a failed handshake the script is skipped; check() reports it through handshook.
  if (r.handshook && p.ok()) {
    r.expected = script(p);
    p.send();
  }
  ::shutdown(f.peerFd, SHUT_WR);
  // Listening comes before the join, since it drains what the channel echoes; otherwise the
  // channel could be left waiting on a full socket. r.channel may be read only after the join.
  r.heard = p.listen();
  side.join();
  return r;
}

void check(const Case& c, const Outcome& want, const Result& r, const std::string& where) {
  SCOPED_TRACE(where + ": " + c.name + " (" + r.channel.error + ")");
  // An ASSERT, because after a failed handshake the expectations below would say nothing about the
  // case.
  ASSERT_TRUE(r.handshook);
  EXPECT_EQ(r.heard.data, want.data ? want.data : r.expected);
  EXPECT_FALSE(r.heard.garbled);
  EXPECT_FALSE(r.heard.afterClose);
  switch (want.want) {
    case Want::kCarryOn:
      EXPECT_EQ(r.channel.end, Io::kEnd);
      EXPECT_TRUE(r.heard.closeNotify);
      EXPECT_EQ(r.heard.alert, -1);
      break;
    case Want::kClose:
      EXPECT_EQ(r.channel.end, Io::kFail);
      EXPECT_EQ(r.heard.alert, -1);
      EXPECT_FALSE(r.heard.closeNotify);
      break;
    case Want::kAlert:
      EXPECT_EQ(r.channel.end, Io::kFail);
      EXPECT_EQ(r.heard.alert, want.alert);
      EXPECT_FALSE(r.heard.closeNotify);
      break;
  }
}

TEST(TlsHostilePeer, EveryCaseInBothRolesAndBothRecordLayers) {
  if (!TakeoverTested()) GTEST_SKIP() << "OpenSSL outside the tested range: no takeover";
  for (const Case& c : cases()) {
    for (bool server : {true, false}) {
      if (!(c.roles & (server ? kServer : kClient))) continue;
      std::string role = server ? "server" : "client";
      Result lean = runCase(c.script, server, true);
      // Without this check a channel that quietly stayed on OpenSSL's layer could pass the run
      // meant for its own.
      EXPECT_TRUE(lean.channel.tookOver) << c.name;
      check(c, c.lean, lean, "own record layer, " + role);
      Result openssl = runCase(c.script, server, false);
      EXPECT_FALSE(openssl.channel.tookOver) << c.name;
      check(c, c.openssl, openssl, "OpenSSL's record layer, " + role);
    }
  }
}

// After close_notify nothing is sent: a requested key update is followed
// for reading only, and the open direction goes on.
TEST(TlsHostilePeer, KeyUpdateAfterOurCloseNotifyIsNotAnswered) {
  Script script = [](HostilePeer& p) {
    p.keyUpdate(true);
    p.data("still open");
    p.alert(tls13::kWarning, tls13::kCloseNotify);
    return "";
  };
  for (bool server : {true, false}) {
    for (bool lean : {true, false}) {
      SCOPED_TRACE(std::string(server ? "server" : "client") + (lean ? ", own" : ", OpenSSL's"));
      Result r = runCase(script, server, lean, true);
      EXPECT_EQ(r.channel.end, Io::kEnd) << r.channel.error;
      // "still open" is sealed under the updated key, so receiving it shows that the reading side
      // followed the key update.
      EXPECT_EQ(r.channel.got, "still open");
      EXPECT_TRUE(r.heard.closeNotify);
      EXPECT_EQ(r.heard.keyUpdates, 0);
      EXPECT_FALSE(r.heard.afterClose);
    }
  }
}

// On OpenSSL's record layer (where no limit of records without data
// applies to key updates) a flood is taken a few socket reads at a time.
TEST(TlsHostilePeer, OpenSslRecordLayerTakesAFloodInSteps) {
  Script script = [](HostilePeer& p) {
    for (int i = 0; i < 3000; ++i) p.keyUpdate(true);
    p.finish();
    return "probe";
  };
  for (bool server : {true, false}) {
    SCOPED_TRACE(server ? "server" : "client");
    Result r = runCase(script, server, false);
    EXPECT_FALSE(r.channel.tookOver);
    EXPECT_EQ(r.channel.end, Io::kEnd) << r.channel.error;
    EXPECT_EQ(r.heard.data, "probe");
    // At least one read gave way with kAgain before the data was reached.
    EXPECT_GT(r.channel.agains, 0);
    EXPECT_LE(r.heard.keyUpdates, 3000);
  }
}

}  // namespace
}  // namespace ferrulink

namespace ferrulink {
namespace {

// A channel past its handshake with fixed keys, and the peer's ends of them.
struct Keyed {
  // Declared first and so destroyed last: the channel is gone before its descriptor is closed.
  Fixture f;
  std::unique_ptr<tls13::Protection> peerWrite, peerRead;
  std::optional<TlsChannel> channel;

  explicit Keyed(uint64_t channelWriteSeq = 0) {
    unsigned char a[32], b[32];
    std::memset(a, 0xa1, sizeof a);
    std::memset(b, 0xb2, sizeof b);
    TrafficKeys keys{tls13::Protection::make(0x1301, a, 32, 0, false),
                     tls13::Protection::make(0x1301, b, 32, channelWriteSeq, true)};
    peerWrite = tls13::Protection::make(0x1301, a, 32, 0, true);
    peerRead = tls13::Protection::make(0x1301, b, 32, 0, false);
    channel.emplace(f.channelFd, std::move(keys), true);
  }
  std::string seal(const std::string& content, unsigned char type) {
    std::string rec(tls13::kHeader + content.size() + 1 + tls13::kTag, '\0');
    auto* p = reinterpret_cast<unsigned char*>(rec.data());
    std::memcpy(p + tls13::kHeader, content.data(), content.size());
    p[tls13::kHeader + content.size()] = type;
    EXPECT_TRUE(peerWrite->seal(p, content.size() + 1));
    return rec;
  }
  void send(const std::string& bytes) {
    ASSERT_EQ(::send(f.peerFd, bytes.data(), bytes.size(), 0), ssize_t(bytes.size()));
  }
  // Reads until data arrives or the channel waits; the calls it took.
  Io readOnce(std::string& got, int& calls) {
    char buf[32768];
    for (calls = 1; calls < 1000; ++calls) {
      size_t n = 0;
      Io io = channel->read(buf, sizeof buf, n);
      got.append(buf, n);
      if (io != Io::kAgain) return io;
    }
    return Io::kAgain;
  }
};

// Work without data is bounded per read, and a peer that asks for many key
// updates while we are silent gets one reply per read, not one per request.
TEST(TlsRecord, RecordsWithoutDataYieldAndShareOneReply) {
  Keyed k;
  std::string flood;
  for (int i = 0; i < 20; ++i) {
    flood += k.seal(HostilePeer::KeyUpdateMessage(true), tls13::kHandshake);
    // Each request is sealed under the current key before the key moves on, so the 20 requests use
    // 20 keys in turn and "after" uses the one that follows.
    k.peerWrite->update();
  }
  k.send(flood + k.seal("after", tls13::kApplicationData));
  std::string got;
  int calls = 0;
  EXPECT_EQ(k.readOnce(got, calls), Io::kDone) << k.channel->error().text;
  EXPECT_EQ(got, "after");
  EXPECT_EQ(calls, 3);  // 8, 8, then 4 and the data
  ASSERT_EQ(k.channel->flush(), Io::kDone);
  std::string out = test::ReadSome(k.f.peerFd);
  // Three KeyUpdate records of 5 + 5 + 1 + 16 bytes.
  EXPECT_EQ(out.size(), 3u * 27);
}

// A partial record holds only its own bytes; an idle channel holds none.
TEST(TlsRecord, InputHeldIsSizedToThePartialRecord) {
  Keyed k;
  std::string rec = k.seal(std::string(10000, 'p'), tls13::kApplicationData);
  // The whole record has 5 + 10000 + 1 + 16 = 10022 bytes. The header is in and announces them,
  // yet the channel may hold no more than the 100 that came.
  k.send(rec.substr(0, 100));
  std::string got;
  int calls = 0;
  EXPECT_EQ(k.readOnce(got, calls), Io::kWantRead);
  EXPECT_EQ(k.channel->inputHeld(), 100u);
  k.send(rec.substr(100));
  EXPECT_EQ(k.readOnce(got, calls), Io::kDone);
  EXPECT_EQ(got, std::string(10000, 'p'));
  EXPECT_EQ(k.channel->inputHeld(), 0u);
}

// A seal that fails leaves nothing of its record, plaintext above all, in
// the output, and the channel refuses to go on.
TEST(TlsRecord, FailedSealQueuesNothing) {
  Keyed k(UINT64_MAX);
  size_t used = 0;
  EXPECT_EQ(k.channel->write("secret", 6, used), Io::kFail);
  EXPECT_FALSE(k.channel->outputPending());
  EXPECT_EQ(k.channel->write("secret", 6, used), Io::kFail);
  unsigned char rec[tls13::kHeader + 7 + tls13::kTag] = {0, 0, 0, 0, 0, 's', 'e', 'c', 'r', 'e', 't', 23};
  unsigned char key[32] = {};
  auto worn = tls13::Protection::make(0x1303, key, 32, UINT64_MAX, true);
  ASSERT_TRUE(worn);
  EXPECT_FALSE(worn->seal(rec, 7));
  EXPECT_EQ(std::count(std::begin(rec), std::end(rec), 0), long(sizeof rec));
}

// Our own key update before a key has protected its share of records.
TEST(TlsRecord, OwnKeyUpdateAfterTheInterval) {
  Keyed k;
  k.channel->setRekeyInterval(4);
  for (int i = 0; i < 10; ++i) {
    size_t used = 0;
    ASSERT_EQ(k.channel->write("r", 1, used), Io::kDone);
  }
  ASSERT_EQ(k.channel->flush(), Io::kDone);
  std::string out = test::ReadSome(k.f.peerFd);
  std::string data;
  int updates = 0;
  for (size_t at = 0; at + tls13::kHeader <= out.size();) {
    auto* h = reinterpret_cast<const unsigned char*>(out.data() + at);
    size_t length = static_cast<size_t>(h[3]) << 8 | h[4];
    // Holds the content and its type byte. The channel's records are taken to be without padding
    // here, so the last byte is the type.
    std::string plain(length - tls13::kTag, '\0');
    ASSERT_TRUE(k.peerRead->open(h, length, reinterpret_cast<unsigned char*>(plain.data()))) << updates;
    // seq() has already moved past the record just opened, so this allows at most 4 records under
    // one key.
    EXPECT_LT(k.peerRead->seq(), 5u);
    if (plain.back() == tls13::kHandshake) {
      ++updates;
      // The records after a key update are under the next key, so the reader must follow before it
      // opens another.
      ASSERT_TRUE(k.peerRead->update());
    } else {
      data += plain.substr(0, plain.size() - 1);
    }
    at += tls13::kHeader + length;
  }
  EXPECT_EQ(data, std::string(10, 'r'));
  // The update is itself the fourth record under its key, so a key carries 3 records of data: 3 +
  // 3 + 3 + 1 = 10 writes need 3 updates.
  EXPECT_EQ(updates, 3);
}

TEST(TlsRecord, OpenSslFreesAreWiped) { EXPECT_TRUE(OpenSslFreesWiped()); }

// The derivation against OpenSSL's own TLS 1.3 KDF, for every length the
// record layer asks for and one beyond a digest's block; twice each, so
// that a context kept from the first derivation cannot change the second.
TEST(TlsRecord, ExpandLabelMatchesOpenSslKdf) {
  struct Derivation {
    const char* digest;
    size_t secretLength;
    const char* label;
    size_t outLength;
  };
  const Derivation cases[] = {{"SHA256", 32, "key", 16},         {"SHA256", 32, "key", 32},
                              {"SHA256", 32, "iv", 12},          {"SHA256", 32, "traffic upd", 32},
                              {"SHA384", 48, "key", 32},         {"SHA384", 48, "iv", 12},
                              {"SHA384", 48, "traffic upd", 48}, {"SHA256", 32, "longer than one block", 80}};
  EVP_KDF* kdf = EVP_KDF_fetch(nullptr, "TLS13-KDF", nullptr);
  ASSERT_NE(kdf, nullptr);
  unsigned char secret[48];
  for (size_t i = 0; i < sizeof secret; ++i) secret[i] = static_cast<unsigned char>(i * 7 + 1);
  for (int round = 0; round < 2; ++round) {
    for (const Derivation& c : cases) {
      SCOPED_TRACE(std::string(c.digest) + " " + c.label + " " + std::to_string(c.outLength));
      secret[0] = static_cast<unsigned char>(round);
      EVP_KDF_CTX* ctx = EVP_KDF_CTX_new(kdf);
      ASSERT_NE(ctx, nullptr);
      int mode = EVP_KDF_HKDF_MODE_EXPAND_ONLY;
      std::string digest = c.digest, label = c.label;
      char prefix[] = "tls13 ";
      OSSL_PARAM params[] = {
          OSSL_PARAM_construct_int(OSSL_KDF_PARAM_MODE, &mode),
          OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, digest.data(), 0),
          OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_KEY, secret, c.secretLength),
          OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_PREFIX, prefix, sizeof prefix - 1),
          OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_LABEL, label.data(), label.size()),
          OSSL_PARAM_construct_end(),
      };
      std::vector<unsigned char> want(c.outLength), got(c.outLength);
      EXPECT_EQ(EVP_KDF_derive(ctx, want.data(), want.size(), params), 1);
      EVP_KDF_CTX_free(ctx);
      EXPECT_TRUE(tls13::ExpandLabel(c.digest, secret, c.secretLength, c.label, got.data(), got.size()));
      EXPECT_EQ(got, want);
    }
  }
  EVP_KDF_free(kdf);
}

}  // namespace
}  // namespace ferrulink

namespace ferrulink {
namespace {

// Moves what one end wrote to the other; returns it.
std::string moveBytes(BIO* from, BIO* to) {
  // An empty memory BIO makes BIO_read() return a value below 1, which ends the loop. Nothing is
  // written to the other end when there was nothing to move.
  std::string bytes;
  char buf[16384];
  int n;
  while ((n = BIO_read(from, buf, sizeof buf)) > 0) bytes.append(buf, static_cast<size_t>(n));
  if (!bytes.empty()) BIO_write(to, bytes.data(), static_cast<int>(bytes.size()));
  return bytes;
}

// The hand-over checks the write count against the records still in the
// output: the server's tickets open under the counted sequence numbers, and
// a record more or less keeps the connection on OpenSSL.
TEST(TlsRecord, TakeoverChecksTheRecordsWrittenUnderTheNewKey) {
  if (!TakeoverTested()) GTEST_SKIP() << "OpenSSL outside the tested range";
  for (int variant = 0; variant < 3; ++variant) {
    SCOPED_TRACE(variant);
    auto server = BuildServerTls(tunnelFor(), true);
    ASSERT_TRUE(server.ok());
    SslPtr s(std::move(NewServerConn(server.value().get()).value()));
    SslCtxPtr clientCtx(SSL_CTX_new(TLS_client_method()));
    SslPtr c(SSL_new(clientCtx.get()));
    BIO *sIn = BIO_new(BIO_s_mem()), *sOut = BIO_new(BIO_s_mem());
    BIO *cIn = BIO_new(BIO_s_mem()), *cOut = BIO_new(BIO_s_mem());
    SSL_set_bio(s.get(), sIn, sOut);
    SSL_set_bio(c.get(), cIn, cOut);
    SSL_set_accept_state(s.get());
    SSL_set_connect_state(c.get());
    WatchHandshake(s.get());
    std::string last;
    bool done = false;
    for (int round = 0; round < 20 && !done; ++round) {
      SSL_do_handshake(c.get());
      moveBytes(cOut, sIn);
      done = SSL_do_handshake(s.get()) == 1;
      last = done ? moveBytes(sOut, cIn) : (moveBytes(sOut, cIn), "");
    }
    ERR_clear_error();
    ASSERT_TRUE(done);
    ASSERT_FALSE(last.empty());  // the tickets
    size_t first =
        static_cast<size_t>(static_cast<unsigned char>(last[3]) << 8 | static_cast<unsigned char>(last[4])) +
        5;
    std::string output = variant == 0   ? last
                         : variant == 1 ? last.substr(first)
                                        : last + last.substr(0, first);
    EXPECT_EQ(TakeKeys(s.get(), output).has_value(), variant == 0);
  }
}

}  // namespace
}  // namespace ferrulink

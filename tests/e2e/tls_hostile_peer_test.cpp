// Hostile TLS 1.3 peers against the built program: the records of their
// making pass through a real relay, on either side of a tunnel.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <functional>
#include <optional>
#include <thread>

#include "support/peers.hpp"
#include "support/process.hpp"
#include "support/tls_hostile_peer.hpp"
#include "support/tls_test_pki.hpp"
#include "support/tunnel_net.hpp"

namespace ferrulink::test {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

// The program on the tunnels, until the test ends.
class Program {
 public:
  Program(const json& tunnels, int port) {
    std::string config = dir_.Write("t.json", ConfigOf(tunnels));
    Command c;
    c.argv = {ProgramPath(), "--foreground", "--mono", "--config", config};
    c.env = CleanEnv(dir_.path());
    c.stdinNull = true;
    child_ = std::make_unique<Child>(c);
    started_ = child_->WaitForErr("Start successfully.") && WaitListening(port);
  }
  bool started() const { return started_; }

 private:
  TempDir dir_;
  std::unique_ptr<Child> child_;
  bool started_ = false;
};

// A TLS 1.3 connection made with OpenSSL over fd, then handed to a
// HostilePeer. server: the peer's role.
struct Hostile {
  SslCtxPtr ctx;
  SslPtr ssl;
  LoggedSecrets secrets;
  std::unique_ptr<HostilePeer> peer;

  bool start(int fd, bool server) {
    ctx.reset(SSL_CTX_new(server ? TLS_server_method() : TLS_client_method()));
    if (server) {
      UseCert(ctx.get(), Pki::Get().Path("self.pem"), Pki::Get().Path("self.key"));
      SSL_CTX_set_num_tickets(ctx.get(), 0);
    }
    SSL_CTX_set_min_proto_version(ctx.get(), TLS1_3_VERSION);
    LogSecrets(ctx.get());
    ssl.reset(SSL_new(ctx.get()));
    SSL_set_app_data(ssl.get(), &secrets);
    SSL_set_fd(ssl.get(), fd);
    bool ok = (server ? SSL_accept(ssl.get()) : SSL_connect(ssl.get())) == 1;
    ERR_clear_error();
    if (!ok) return false;
    peer = std::make_unique<HostilePeer>(fd, ssl.get(), secrets);
    return peer->ok();
  }
};

// A TLS backend that sends a ticket in pieces: the connection goes on.
// After the tunnel passed the client's end of stream on (close_notify), a
// key update that asks for a reply gets none, and the backend's answer
// still reaches the client whole.
TEST(TlsHostileTunnel, BackendTicketInPiecesAndKeyUpdateAfterHalfClose) {
  Fd listener;
  int backendPort = 0;
  listener = ListenLoopback(backendPort);
  int port = FreePort();
  Program program(
      json::array({TunnelOf(Side(port), Side(backendPort, {{"tls", true}, {"server-verify", "skip"}}))}),
      port);
  ASSERT_TRUE(program.started());

  const std::string reply(100000, 'r');
  HostilePeer::Heard heard;
  int replies = -1;
  std::thread backend([&] {
    Fd conn = AcceptWithin(listener.get());
    if (!conn) return;
    BoundWaits(conn.get());
    Hostile h;
    if (!h.start(conn.get(), true)) return;
    std::string ticket = std::string("\4\0\0\x1a", 4) + std::string("\0\0\x1c\x20\1\2\3\4\1\7\0\x0c", 12) +
                         std::string(12, 't') + std::string(2, '\0');
    for (size_t at = 0; at < ticket.size(); at += 10) h.peer->seal(ticket.substr(at, 10), tls13::kHandshake);
    h.peer->send();
    heard = h.peer->listen();  // the request, then close_notify and the end of stream
    h.peer->keyUpdate(true);
    for (size_t at = 0; at < reply.size(); at += 16384) h.peer->data(reply.substr(at, 16384));
    h.peer->alert(tls13::kWarning, tls13::kCloseNotify);
    h.peer->send();
    replies = h.peer->listen().keyUpdates;
  });
  Fd client = Dial(port);
  ASSERT_TRUE(client);
  BoundWaits(client.get());
  ASSERT_TRUE(SendAll(client.get(), "request"));
  ::shutdown(client.get(), SHUT_WR);
  bool eof = false;
  std::string got = ReadToEnd(client.get(), &eof);
  backend.join();
  EXPECT_EQ(heard.data, "request");
  EXPECT_TRUE(heard.closeNotify);
  EXPECT_EQ(heard.alert, -1);
  EXPECT_EQ(got.size(), reply.size());
  EXPECT_TRUE(got == reply);
  EXPECT_TRUE(eof);
  EXPECT_EQ(replies, 0);
}

// Floods of records without (much) data from a client: every byte of data
// comes back, key updates are answered no more often than asked, and no
// alert is sent.
TEST(TlsHostileTunnel, FloodsOfRecordsWithoutDataAreServed) {
  Fd listener;
  int backendPort = 0;
  listener = ListenLoopback(backendPort);
  std::thread echo([&] {
    for (int i = 0; i < 2; ++i) {
      Fd conn = AcceptWithin(listener.get());
      if (!conn) return;
      BoundWaits(conn.get());
      std::thread([c = conn.release()] {
        char buf[16384];
        ssize_t n;
        while ((n = recv(c, buf, sizeof buf, 0)) > 0) {
          if (!SendAll(c, std::string(buf, static_cast<size_t>(n)))) break;
        }
        close(c);
      }).join();
    }
  });
  int port = FreePort();
  const Pki& pki = Pki::Get();
  Program program(
      json::array({TunnelOf(Side(port, {{"certs", json::array({{{"cert", pki.Path("self.pem")},
                                                                {"key", pki.Path("self.key")}}})}}),
                            Side(backendPort))}),
      port);
  ASSERT_TRUE(program.started());
  for (bool keyUpdates : {true, false}) {
    SCOPED_TRACE(keyUpdates ? "key updates" : "empty records");
    Fd conn = Dial(port);
    ASSERT_TRUE(conn);
    BoundWaits(conn.get());
    Hostile h;
    ASSERT_TRUE(h.start(conn.get(), false));
    constexpr int kRounds = 2000;
    for (int i = 0; i < kRounds; ++i) {
      if (keyUpdates) {
        h.peer->keyUpdate(true);
      } else {
        for (int j = 0; j < 31; ++j) h.peer->data("");
      }
      h.peer->data("x");
    }
    h.peer->alert(tls13::kWarning, tls13::kCloseNotify);
    std::thread sender([&] { h.peer->send(); });
    HostilePeer::Heard heard = h.peer->listen();
    sender.join();
    EXPECT_EQ(heard.data, std::string(kRounds, 'x'));
    EXPECT_EQ(heard.alert, -1);
    EXPECT_FALSE(heard.garbled);
    EXPECT_LE(heard.keyUpdates, keyUpdates ? kRounds : 0);
  }
  echo.join();
}

// How a stream ended for the reader of fd: 0 at its end of stream, else
// the errno of the read that failed (ECONNRESET for a reset).
int endOf(int fd) {
  char buf[16384];
  for (int i = 0; i < 100000; ++i) {
    ssize_t n = recv(fd, buf, sizeof buf, 0);
    if (n == 0) return 0;
    if (n < 0) return errno;
  }
  return -1;
}

// Writes until told to stop (or 2 MiB, below what the program drains): as
// a peer does that writes on after its bad record and reads only later.
// The errno of a write that failed, 0 if none did.
class KeepWriting {
 public:
  explicit KeepWriting(int fd)
      : thread_([this, fd] {
          const std::string chunk(16384, 'w');
          for (size_t sent = 0; sent < (2u << 20) && !stop_; sent += chunk.size()) {
            if (!SendAll(fd, chunk)) {
              error_ = errno;
              return;
            }
          }
        }) {}
  int stop() {
    stop_ = true;
    thread_.join();
    return error_;
  }

 private:
  std::atomic<bool> stop_{false};
  int error_ = 0;
  std::thread thread_;
};

// A peer that breaks its stream gets its alert and then the end of stream,
// never a reset: one would destroy the alert before a peer that is still
// writing reads it. A truncation (an end of stream without close_notify)
// is answered with decode_error. The other connection of the relay is
// reset, so that it cannot take the cut stream for a whole one. On both
// sides of a tunnel, every try.
TEST(TlsHostileTunnel, APeerAtFaultReadsItsAlertThenTheEnd) {
  using namespace tls13;
  struct Case {
    const char* name;
    std::function<void(HostilePeer&)> script;
    int alert;
    bool truncates;  // ends its stream instead of writing on
  } cases[] = {
      {"a tag changed",
       [](HostilePeer& p) {
         p.data("e");
         p.queued().back() ^= 1;
       },
       kBadRecordMac, false},
      {"empty alert record", [](HostilePeer& p) { p.seal("", kAlert); }, kUnexpectedMessage, false},
      {"key update with request 2",
       [](HostilePeer& p) { p.seal(std::string("\x18\0\0\1\2", 5), kHandshake); }, kIllegalParameter, false},
      {"a full record and one byte of padding",
       [](HostilePeer& p) { p.seal(std::string(kMaxPlain, 'f'), kApplicationData, 1); }, kRecordOverflow,
       false},
      {"end of stream without close_notify", [](HostilePeer&) {}, kDecodeError, true},
  };
  Fd plainBackend, tlsBackend;
  int plainPort = 0, tlsPort = 0;
  plainBackend = ListenLoopback(plainPort);
  tlsBackend = ListenLoopback(tlsPort);
  const Pki& pki = Pki::Get();
  int tlsListen = FreePort(), plainListen = FreePort();
  Program program(
      json::array({TunnelOf(Side(tlsListen, {{"certs", json::array({{{"cert", pki.Path("self.pem")},
                                                                     {"key", pki.Path("self.key")}}})}}),
                            Side(plainPort)),
                   TunnelOf(Side(plainListen), Side(tlsPort, {{"tls", true}, {"server-verify", "skip"}}))}),
      tlsListen);
  ASSERT_TRUE(program.started());
  ASSERT_TRUE(WaitListening(plainListen));
  constexpr int kTries = 10;
  for (const Case& c : cases) {
    for (bool client : {true, false}) {
      for (int i = 0; i < kTries; ++i) {
        SCOPED_TRACE(std::string(c.name) + (client ? ", client" : ", backend") + ", try " +
                     std::to_string(i));
        // The hostile peer's connection, and the other one of its relay.
        Fd hostile, other;
        Hostile h;
        if (client) {
          hostile = Dial(tlsListen);
          ASSERT_TRUE(hostile);
          BoundWaits(hostile.get());
          ASSERT_TRUE(h.start(hostile.get(), false));
          other = AcceptWithin(plainBackend.get());
        } else {
          other = Dial(plainListen);
          ASSERT_TRUE(other);
          hostile = AcceptWithin(tlsBackend.get());
          ASSERT_TRUE(hostile);
          BoundWaits(hostile.get());
          ASSERT_TRUE(h.start(hostile.get(), true));
        }
        ASSERT_TRUE(other);
        BoundWaits(other.get());
        h.peer->data("before");
        c.script(*h.peer);
        ASSERT_TRUE(h.peer->send());
        std::optional<KeepWriting> writer;
        if (c.truncates) {
          ::shutdown(hostile.get(), SHUT_WR);
        } else {
          writer.emplace(hostile.get());
        }
        HostilePeer::Heard heard = h.peer->listen();
        EXPECT_EQ(writer ? writer->stop() : 0, 0) << "a write of the peer at fault failed";
        EXPECT_EQ(heard.alert, c.alert);
        EXPECT_EQ(heard.error, 0) << std::strerror(heard.error);
        EXPECT_FALSE(heard.garbled);
        EXPECT_FALSE(heard.afterClose);
        EXPECT_EQ(ReadUpTo(other.get(), 6), "before");
        EXPECT_EQ(endOf(other.get()), ECONNRESET);
      }
    }
  }
}

// The orderly close after an alert is bounded: a peer at fault that writes
// on without end, or that neither reads nor closes, is let go (its writes
// fail at last) instead of holding its connection.
TEST(TlsHostileTunnel, APeerAtFaultIsLetGo) {
  Fd backend;
  int backendPort = 0;
  backend = ListenLoopback(backendPort);
  const Pki& pki = Pki::Get();
  int port = FreePort();
  Program program(
      json::array({TunnelOf(Side(port, {{"certs", json::array({{{"cert", pki.Path("self.pem")},
                                                                {"key", pki.Path("self.key")}}})}}),
                            Side(backendPort))}),
      port);
  ASSERT_TRUE(program.started());
  for (bool writesOn : {true, false}) {
    SCOPED_TRACE(writesOn ? "writes on" : "silent");
    Fd conn = Dial(port);
    ASSERT_TRUE(conn);
    BoundWaits(conn.get());
    Hostile h;
    ASSERT_TRUE(h.start(conn.get(), false));
    h.peer->data("e");
    h.peer->queued().back() ^= 1;
    ASSERT_TRUE(h.peer->send());
    const std::string chunk(64 << 10, 'w');
    int error = 0;
    // Without end: far beyond what is read away; silent: a write now and
    // then, which the program answers with a reset once it has let go.
    for (int i = 0; i < (writesOn ? 4096 : 200) && error == 0; ++i) {
      if (!SendAll(conn.get(), writesOn ? chunk : "w")) error = errno;
      if (!writesOn) std::this_thread::sleep_for(100ms);
    }
    EXPECT_TRUE(error == ECONNRESET || error == EPIPE) << std::strerror(error);
  }
}

// A client refused for want of a certificate reads the alert that says
// so, also when it writes its request at once (as curl does, its TLS 1.3
// handshake being over for it) and goes on writing: never a reset.
TEST(TlsHostileTunnel, ARefusedClientReadsCertificateRequired) {
  Fd backend;
  int backendPort = 0;
  backend = ListenLoopback(backendPort);
  const Pki& pki = Pki::Get();
  int port = FreePort();
  Program program(json::array({TunnelOf(Side(port, {{"certs", json::array({{{"cert", pki.Path("self.pem")},
                                                                            {"key", pki.Path("self.key")}}})},
                                                    {"client-auth", "required"},
                                                    {"ca", {pki.Path("root.pem")}}}),
                                        Side(backendPort))}),
                  port);
  ASSERT_TRUE(program.started());
  const std::string upload(1 << 20, 'u');
  constexpr int kTries = 40;
  int refused = 0;
  // TLS 1.2 refuses inside the handshake (handshake_failure), TLS 1.3 once
  // the client has sent its Finished and, for its part, its data.
  for (bool tls12 : {false, true}) {
    SslCtxPtr ctx(SSL_CTX_new(TLS_client_method()));
    if (tls12) SSL_CTX_set_max_proto_version(ctx.get(), TLS1_2_VERSION);
    const int reason = tls12 ? SSL_R_SSLV3_ALERT_HANDSHAKE_FAILURE : SSL_R_TLSV13_ALERT_CERTIFICATE_REQUIRED;
    for (int i = 0; i < kTries; ++i) {
      SCOPED_TRACE(std::string(tls12 ? "TLS 1.2, try " : "TLS 1.3, try ") + std::to_string(i));
      Fd conn = Dial(port);
      ASSERT_TRUE(conn);
      BoundWaits(conn.get());
      SslPtr ssl(SSL_new(ctx.get()));
      SSL_set_fd(ssl.get(), conn.get());
      ERR_clear_error();
      size_t n = 0;
      char c;
      const char* step = "handshake";
      if (SSL_connect(ssl.get()) == 1) {
        step = "write";
        if (SSL_write_ex(ssl.get(), upload.data(), upload.size(), &n) == 1) {
          step = "read";
          SSL_read_ex(ssl.get(), &c, 1, &n);
        }
      }
      unsigned long e = ERR_peek_last_error();
      EXPECT_EQ(ERR_GET_REASON(e), reason)
          << step << ": " << ERR_reason_error_string(e) << ", " << std::strerror(errno);
      refused += ERR_GET_REASON(e) == reason;
      ERR_clear_error();
    }
  }
  // curl, as a user meets it.
  TempDir dir;
  std::string body = dir.Write("body", upload);
  const std::string url = "https://127.0.0.1:" + std::to_string(port) + "/";
  for (int i = 0; i < 20; ++i) {
    Outcome o = RunTool({"curl", "-sS", "-k", "--max-time", "10", "--data-binary", "@" + body, url});
    EXPECT_NE(o.err.find("certificate required"), std::string::npos) << i << ": " << o.err;
  }
  std::printf("[ figure ] %d of %d refused clients read their alert\n", refused, 2 * kTries);
}

// OpenSSL writes a record at a time: without this the peers' small writes
// wait for delayed acknowledgements.
void noDelay(int fd) {
  int one = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}

// A long transfer through a tunnel with TLS on both sides, both peers
// asking for key updates as they go: every byte comes back in order.
TEST(TlsTunnelKeyUpdates, LongTransferThroughTwoTlsLegs) {
  constexpr size_t kTotal = 8 << 20, kChunk = 64 << 10, kEvery = 16;
  const Pki& pki = Pki::Get();
  Fd listener;
  int backendPort = 0;
  listener = ListenLoopback(backendPort);
  bool backendClean = false;
  std::thread backend([&] {
    Fd conn = AcceptWithin(listener.get());
    if (!conn) return;
    BoundWaits(conn.get());
    noDelay(conn.get());
    SslCtxPtr ctx(SSL_CTX_new(TLS_server_method()));
    UseCert(ctx.get(), pki.Path("self.pem"), pki.Path("self.key"));
    SslPtr ssl(SSL_new(ctx.get()));
    SSL_set_fd(ssl.get(), conn.get());
    if (SSL_accept(ssl.get()) != 1) return;
    char buf[16384];
    size_t n = 0, echoed = 0, chunks = 0;
    while (SSL_read_ex(ssl.get(), buf, sizeof buf, &n) == 1) {
      if (echoed / kChunk != (echoed + n) / kChunk && ++chunks % kEvery == 0) {
        SSL_key_update(ssl.get(), SSL_KEY_UPDATE_REQUESTED);
      }
      size_t written = 0;
      if (SSL_write_ex(ssl.get(), buf, n, &written) != 1) return;
      echoed += n;
    }
    backendClean = SSL_get_error(ssl.get(), 0) == SSL_ERROR_ZERO_RETURN && echoed == kTotal;
    SSL_shutdown(ssl.get());
    ERR_clear_error();
  });
  int port = FreePort();
  json listen =
      Side(port, {{"certs", json::array({{{"cert", pki.Path("self.pem")}, {"key", pki.Path("self.key")}}})}});
  Program program(
      json::array({TunnelOf(listen, Side(backendPort, {{"tls", true}, {"server-verify", "skip"}}))}), port);
  ASSERT_TRUE(program.started());
  Fd conn = Dial(port);
  ASSERT_TRUE(conn);
  BoundWaits(conn.get());
  noDelay(conn.get());
  SslCtxPtr ctx(SSL_CTX_new(TLS_client_method()));
  SslPtr ssl(SSL_new(ctx.get()));
  SSL_set_fd(ssl.get(), conn.get());
  ASSERT_EQ(SSL_connect(ssl.get()), 1);
  std::string out(kChunk, '\0'), back;
  char buf[16384];
  bool same = true;
  for (size_t i = 0, sent = 0; sent < kTotal && same; ++i, sent += kChunk) {
    for (size_t j = 0; j < kChunk; ++j) out[j] = static_cast<char>((sent + j) * 131 >> 7);
    if (i % kEvery == kEvery - 1) {
      ASSERT_EQ(SSL_key_update(ssl.get(), SSL_KEY_UPDATE_REQUESTED), 1);
    }
    size_t written = 0;
    ASSERT_EQ(SSL_write_ex(ssl.get(), out.data(), out.size(), &written), 1);
    back.clear();
    while (back.size() < kChunk) {
      size_t n = 0;
      ASSERT_EQ(SSL_read_ex(ssl.get(), buf, std::min(sizeof buf, kChunk - back.size()), &n), 1) << sent;
      back.append(buf, n);
    }
    same = back == out;
  }
  EXPECT_TRUE(same);
  SSL_shutdown(ssl.get());
  char c;
  size_t n = 0;
  SSL_read_ex(ssl.get(), &c, 1, &n);  // the end, however it comes
  ERR_clear_error();
  backend.join();
  EXPECT_TRUE(backendClean);
}

}  // namespace
}  // namespace ferrulink::test

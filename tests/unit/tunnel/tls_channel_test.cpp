#include "tunnel/tls_channel.hpp"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <thread>

#include "support/tls_channel_io.hpp"
#include "support/tls_test_pki.hpp"
#include "tunnel/tls_client.hpp"
#include "tunnel/tls_server.hpp"

namespace ferrulink {
namespace {

using Io = TlsChannel::Io;
using test::FlushAll;
using test::Pki;
using test::WaitFor;

// Echoes through the channel until the peer's close_notify, then closes
// its own direction. Returns how it ended.
Io echo(TlsChannel& c, int fd) {
  char buf[32768];
  for (;;) {
    size_t n = 0;
    Io io = c.read(buf, sizeof buf, n);
    if (c.outputPending() && !FlushAll(c, fd)) return Io::kFail;
    if (io == Io::kDone) {
      size_t used = 0;
      if (c.write(buf, n, used) != Io::kDone || used != n || !FlushAll(c, fd)) return Io::kFail;
    } else if (io == Io::kWantRead) {
      if (!WaitFor(fd, io)) return Io::kFail;
    } else if (io != Io::kAgain) {
      if (io == Io::kEnd && (c.shutdown() != Io::kDone || !FlushAll(c, fd))) return Io::kFail;
      return io;
    }
  }
}

// Owns both descriptors. The tests declare it before the channel and the peer's SSL, so it is
// destroyed after them; SSL_set_fd leaves closing the descriptor to this struct.
struct Pair {
  int channelFd, peerFd;
  Pair() {
    int sv[2];
    socketpair(AF_UNIX, SOCK_STREAM, 0, sv);
    channelFd = sv[0];
    peerFd = sv[1];
    timeval tv{10, 0};
    // Bounds the peer's blocking reads: if the channel goes silent, the read fails after ten
    // seconds, the peer thread returns and the join can finish.
    setsockopt(peerFd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  }
  ~Pair() {
    close(channelFd);
    close(peerFd);
  }
};

// Serves both roles: the Listen half gives a server with a self-signed certificate, and the
// Connect half, with "skip", gives a client that accepts such a server.
Tunnel serverTunnel(const std::string& custom) {
  const Pki& pki = Pki::Get();
  Tunnel t;
  t.Listen.Addr = "127.0.0.1";
  t.Listen.Certs = std::vector<CertKeyPair>{{"s", "k", pki.Pem("self"), pki.Key("self"), ""}};
  t.Listen.Custom = custom;
  t.Connect.Addr = "127.0.0.1";
  t.Connect.ServerVerify = "skip";
  return t;
}

// An OpenSSL client over the blocking end: sends chunks (a key update
// asked for between them when wanted), reads each back, then closes.
struct PeerRun {
  // Set only at the end of talk, once the handshake and every echo have succeeded.
  bool ok = false;
  // True when the peer read a close_notify rather than a cut connection.
  bool cleanEnd = false;
  // Encrypted lengths, taken from the record headers, of the application data records received.
  std::vector<size_t> dataRecords;
};

// Collects record lengths through OpenSSL's message callback. In TLS 1.3 the outer header shows
// encrypted records as application data, so the length is held back until the inner content type
// tells the real kind. In TLS 1.2 the header type is enough. The vector must outlive the reads on
// this SSL.
void recordDataRecords(SSL* ssl, std::vector<size_t>* records) {
  SSL_set_msg_callback_arg(ssl, records);
  SSL_set_msg_callback(ssl, [](int write, int, int type, const void* buf, size_t len, SSL* s, void* arg) {
    // Carries the length from the header call to the later inner type call. The lambda cannot
    // capture, as it is passed as a plain function pointer, and thread_local keeps peers on
    // different threads apart.
    static thread_local size_t pending = 0;
    auto* h = static_cast<const unsigned char*>(buf);
    if (write) return;
    if (type == SSL3_RT_HEADER && len == 5) {
      // The length is big-endian in bytes 3 and 4: 0x40 and 0x11 give 0x4011, or 16401.
      pending = static_cast<size_t>(h[3] << 8 | h[4]);
      if (SSL_version(s) != TLS1_3_VERSION && h[0] == SSL3_RT_APPLICATION_DATA) {
        static_cast<std::vector<size_t>*>(arg)->push_back(pending);
      }
    } else if (type == SSL3_RT_INNER_CONTENT_TYPE && len == 1 && h[0] == SSL3_RT_APPLICATION_DATA) {
      static_cast<std::vector<size_t>*>(arg)->push_back(pending);
    }
  });
}

PeerRun talk(SSL* ssl, const std::vector<std::string>& chunks, bool keyUpdate) {
  PeerRun run;
  recordDataRecords(ssl, &run.dataRecords);
  if (SSL_do_handshake(ssl) != 1) return run;
  for (size_t i = 0; i < chunks.size(); ++i) {
    // Only the second chunk is preceded by a key update. The call just schedules it, the next
    // write sends it, and the requested form makes the channel change its sending keys as well.
    if (keyUpdate && i == 1 && SSL_key_update(ssl, SSL_KEY_UPDATE_REQUESTED) != 1) return run;
    size_t written = 0;
    if (SSL_write_ex(ssl, chunks[i].data(), chunks[i].size(), &written) != 1) return run;
    std::string back;
    char buf[16384];
    // An echo may arrive in several reads: a record holds at most 16384 bytes, so 70000 bytes need
    // at least five.
    while (back.size() < chunks[i].size()) {
      size_t n = 0;
      if (SSL_read_ex(ssl, buf, sizeof buf, &n) != 1) return run;
      back.append(buf, n);
    }
    if (back != chunks[i]) return run;
  }
  SSL_shutdown(ssl);
  char c;
  size_t n = 0;
  // SSL_shutdown above has sent this side's close_notify. A read that returns 0 with
  // SSL_ERROR_ZERO_RETURN means that the channel answered with its own and sent no stray data
  // before it.
  run.cleanEnd = SSL_read_ex(ssl, &c, 1, &n) == 0 && SSL_get_error(ssl, 0) == SSL_ERROR_ZERO_RETURN;
  run.ok = true;
  ERR_clear_error();
  return run;
}

std::vector<std::string> chunks() {
  // The sizes fall on both sides of the 16384-byte record limit and of the 32768-byte buffer in
  // echo.
  return {std::string(100, 'a'), std::string(70000, 'b'), std::string(5, 'c'), std::string(40000, 'd')};
}

TEST(TlsChannel, ServesOpenSslClients) {
  struct Case {
    const char* name;
    std::string custom, clientSuites;
    int clientMax;
    bool keyUpdate, takenOver;
  } cases[] = {
      {"TLS 1.3, AES-128-GCM", "", "TLS_AES_128_GCM_SHA256", 0, false, true},
      {"TLS 1.3, AES-256-GCM, key update", "", "TLS_AES_256_GCM_SHA384", 0, true, true},
      {"TLS 1.3, ChaCha20-Poly1305, key update", "", "TLS_CHACHA20_POLY1305_SHA256", 0, true, true},
      {"TLS 1.3 without tickets", "sessionticketsdisabled: true", "TLS_AES_128_GCM_SHA256", 0, false, true},
      {"TLS 1.2 stays with OpenSSL", "", "TLS_AES_128_GCM_SHA256", TLS1_2_VERSION, false, false},
  };
  for (const Case& c : cases) {
    auto server = BuildServerTls(serverTunnel(c.custom), true);
    ASSERT_TRUE(server.ok());
    SslCtxPtr clientCtx(SSL_CTX_new(TLS_client_method()));
    SSL_CTX_set_ciphersuites(clientCtx.get(), c.clientSuites.c_str());
    if (c.clientMax) SSL_CTX_set_max_proto_version(clientCtx.get(), c.clientMax);
    Pair p;
    TlsChannel channel(p.channelFd, std::move(NewServerConn(server.value().get()).value()));
    SslPtr peer(SSL_new(clientCtx.get()));
    SSL_set_fd(peer.get(), p.peerFd);
    SSL_set_connect_state(peer.get());
    PeerRun run;
    std::thread client([&] { run = talk(peer.get(), chunks(), c.keyUpdate); });
    Io end = echo(channel, p.channelFd);
    client.join();
    EXPECT_EQ(end, Io::kEnd) << c.name << ": " << channel.error().text;
    EXPECT_TRUE(run.ok) << c.name;
    EXPECT_TRUE(run.cleanEnd) << c.name;
    EXPECT_EQ(channel.ssl() == nullptr, c.takenOver) << c.name;
  }
}

// An OpenSSL client over memory BIOs that sends its last flight and its
// first data in one write, as a client that talks at once does: the
// channel reads them in one go and must not lose the data to its
// handshake. True when the data came back and the channel closed cleanly.
bool finishedWithData(SSL_CTX* ctx, int fd, const std::string& data) {
  SslPtr ssl(SSL_new(ctx));
  BIO* in = BIO_new(BIO_s_mem());
  BIO* out = BIO_new(BIO_s_mem());
  SSL_set_bio(ssl.get(), in, out);
  SSL_set_connect_state(ssl.get());
  auto sendAll = [&] {
    char* p = nullptr;
    long n = BIO_get_mem_data(out, &p);
    bool ok = n <= 0 || send(fd, p, static_cast<size_t>(n), 0) == n;
    (void)BIO_reset(out);
    return ok;
  };
  auto receive = [&] {
    char buf[16384];
    ssize_t n = recv(fd, buf, sizeof buf, 0);
    return n > 0 && BIO_write(in, buf, static_cast<int>(n)) == n;
  };
  int r;
  while ((r = SSL_do_handshake(ssl.get())) != 1) {
    if (SSL_get_error(ssl.get(), r) != SSL_ERROR_WANT_READ || !sendAll() || !receive()) return false;
  }
  size_t written = 0;
  if (SSL_write_ex(ssl.get(), data.data(), data.size(), &written) != 1 || !sendAll()) return false;
  std::string back;
  char buf[16384];
  while (back.size() < data.size()) {
    size_t n = 0;
    if (SSL_read_ex(ssl.get(), buf, sizeof buf, &n) == 1) {
      back.append(buf, n);
    } else if (SSL_get_error(ssl.get(), 0) != SSL_ERROR_WANT_READ || !receive()) {
      return false;
    }
  }
  SSL_shutdown(ssl.get());
  if (!sendAll()) return false;
  for (int i = 0; i < 100; ++i) {
    size_t n = 0;
    if (SSL_read_ex(ssl.get(), buf, sizeof buf, &n) == 1) continue;
    if (SSL_get_error(ssl.get(), 0) == SSL_ERROR_ZERO_RETURN) return back == data;
    if (!receive()) return false;
  }
  return false;
}

TEST(TlsChannel, DataThatCameWithTheClientsLastFlightIsRead) {
  for (int max : {0, TLS1_2_VERSION}) {
    auto server = BuildServerTls(serverTunnel(""), true);
    ASSERT_TRUE(server.ok());
    SslCtxPtr clientCtx(SSL_CTX_new(TLS_client_method()));
    if (max) SSL_CTX_set_max_proto_version(clientCtx.get(), max);
    Pair p;
    TlsChannel channel(p.channelFd, std::move(NewServerConn(server.value().get()).value()));
    bool ok = false;
    std::thread client([&] { ok = finishedWithData(clientCtx.get(), p.peerFd, std::string(3000, 'q')); });
    Io end = echo(channel, p.channelFd);
    client.join();
    EXPECT_EQ(end, Io::kEnd) << max << ": " << channel.error().text;
    EXPECT_TRUE(ok) << max;
    EXPECT_EQ(channel.ssl() == nullptr, max == 0) << max;
    EXPECT_EQ(channel.inputHeld(), 0u) << max;
  }
}

TEST(TlsChannel, DialsOpenSslServers) {
  const Pki& pki = Pki::Get();
  for (bool keyUpdate : {false, true}) {
    SslCtxPtr serverCtx(SSL_CTX_new(TLS_server_method()));
    test::UseCert(serverCtx.get(), pki.Path("self.pem"), pki.Path("self.key"));
    Tunnel t = serverTunnel("");
    auto tls = BuildClientTls(t, true);
    ASSERT_TRUE(tls.ok());
    Pair p;
    TlsChannel channel(p.channelFd, std::move(NewClientConn(tls.value(), t, true).value()));
    SslPtr peer(SSL_new(serverCtx.get()));
    SSL_set_fd(peer.get(), p.peerFd);
    SSL_set_accept_state(peer.get());
    PeerRun run;
    // The OpenSSL server talks first here: tickets, then its chunks.
    std::thread server([&] { run = talk(peer.get(), chunks(), keyUpdate); });
    Io io;
    while ((io = channel.handshake()) == Io::kWantRead) {
      if (!FlushAll(channel, p.channelFd) || !WaitFor(p.channelFd, io)) break;
    }
    Io end = io == Io::kDone && FlushAll(channel, p.channelFd) ? echo(channel, p.channelFd) : Io::kFail;
    if (end == Io::kFail) ::shutdown(p.channelFd, SHUT_RDWR);  // the peer then ends too
    server.join();
    EXPECT_EQ(end, Io::kEnd) << channel.error().text;
    EXPECT_TRUE(run.ok) << keyUpdate;
    EXPECT_TRUE(run.cleanEnd) << keyUpdate;
    EXPECT_EQ(channel.ssl(), nullptr);
  }
}

// Sends `total` bytes in chunks and checks each echo, asking for a key
// update every `every` chunks; true when all came back byte for byte and
// the channel closed cleanly.
bool talkLong(SSL* ssl, size_t total, size_t chunk, size_t every) {
  if (SSL_do_handshake(ssl) != 1) return false;
  std::string out(chunk, '\0'), back;
  char buf[16384];
  // Sends whole chunks only, so total should be a multiple of chunk; otherwise the last one runs
  // past it.
  for (size_t i = 0, sent = 0; sent < total; ++i, sent += chunk) {
    // The value runs slightly faster than the position: from offset 0, byte 42 is 42, byte 43 is
    // 44 and byte 256 is 262, stored as 6. The pattern therefore does not repeat every 256 bytes,
    // and shifted data shows up.
    for (size_t j = 0; j < chunk; ++j) out[j] = static_cast<char>((sent + j) * 131 >> 7);
    if (i % every == every - 1 && SSL_key_update(ssl, SSL_KEY_UPDATE_REQUESTED) != 1) return false;
    size_t written = 0;
    if (SSL_write_ex(ssl, out.data(), out.size(), &written) != 1) return false;
    back.clear();
    while (back.size() < chunk) {
      size_t n = 0;
      if (SSL_read_ex(ssl, buf, std::min(sizeof buf, chunk - back.size()), &n) != 1) return false;
      back.append(buf, n);
    }
    if (back != out) return false;
  }
  SSL_shutdown(ssl);
  char c;
  size_t n = 0;
  bool clean = SSL_read_ex(ssl, &c, 1, &n) == 0 && SSL_get_error(ssl, 0) == SSL_ERROR_ZERO_RETURN;
  ERR_clear_error();
  return clean;
}

// Both ends change keys many times over a long transfer: the OpenSSL peer
// on request, the channel by its own count of records.
TEST(TlsChannel, LongTransfersWithKeyUpdatesFromBothEnds) {
  constexpr size_t kTotal = 16 << 20, kChunk = 64 << 10;
  const Pki& pki = Pki::Get();
  for (bool channelServer : {true, false}) {
    SCOPED_TRACE(channelServer ? "channel as server" : "channel as client");
    Tunnel t = serverTunnel("");
    SslCtxPtr peerCtx(SSL_CTX_new(channelServer ? TLS_client_method() : TLS_server_method()));
    SslPtr mine;
    SslCtxPtr serverCtx;
    if (channelServer) {
      auto server = BuildServerTls(t, true);
      ASSERT_TRUE(server.ok());
      serverCtx = std::move(server.value());
      mine = std::move(NewServerConn(serverCtx.get()).value());
    } else {
      test::UseCert(peerCtx.get(), pki.Path("self.pem"), pki.Path("self.key"));
      auto tls = BuildClientTls(t, true);
      ASSERT_TRUE(tls.ok());
      mine = std::move(NewClientConn(tls.value(), t, true).value());
    }
    Pair p;
    TlsChannel channel(p.channelFd, std::move(mine));
    channel.setRekeyInterval(100);
    SslPtr peer(SSL_new(peerCtx.get()));
    SSL_set_fd(peer.get(), p.peerFd);
    if (channelServer) {
      SSL_set_connect_state(peer.get());
    } else {
      SSL_set_accept_state(peer.get());
    }
    bool ok = false;
    std::thread other([&] { ok = talkLong(peer.get(), kTotal, kChunk, 16); });
    Io end = echo(channel, p.channelFd);
    if (end != Io::kEnd) ::shutdown(p.channelFd, SHUT_RDWR);
    other.join();
    EXPECT_EQ(end, Io::kEnd) << channel.error().text;
    EXPECT_TRUE(ok);
    EXPECT_EQ(channel.ssl(), nullptr);
  }
}

TEST(TlsChannel, RecordSizesFollowTheSizer) {
  constexpr size_t kBurst = 128 * 1024;
  for (auto [custom, dynamic] :
       {std::pair{"", true}, std::pair{"dynamicrecordsizingdisabled: true", false}}) {
    auto server = BuildServerTls(serverTunnel(custom), true);
    ASSERT_TRUE(server.ok());
    SslCtxPtr clientCtx(SSL_CTX_new(TLS_client_method()));
    Pair p;
    TlsChannel channel(p.channelFd, std::move(NewServerConn(server.value().get()).value()));
    SslPtr peer(SSL_new(clientCtx.get()));
    SSL_set_fd(peer.get(), p.peerFd);
    SSL_set_connect_state(peer.get());
    std::vector<size_t> records;
    size_t received = 0;
    std::thread client([&] {
      recordDataRecords(peer.get(), &records);
      size_t n = 0;
      if (SSL_do_handshake(peer.get()) != 1 || SSL_write_ex(peer.get(), "go", 2, &n) != 1) return;
      char buf[16384];
      while (received < kBurst && SSL_read_ex(peer.get(), buf, sizeof buf, &n) == 1) received += n;
      SSL_shutdown(peer.get());
    });
    char buf[2];
    size_t n = 0, got = 0;
    while (got < 2) {
      Io io = channel.read(buf, sizeof buf - got, n);
      if (channel.outputPending()) {
        ASSERT_TRUE(FlushAll(channel, p.channelFd));
      }
      if (io == Io::kDone) {
        got += n;
      } else {
        ASSERT_EQ(io, Io::kWantRead) << channel.error().text;
        ASSERT_TRUE(WaitFor(p.channelFd, io));
      }
    }
    std::string burst(kBurst, 'x');
    size_t used = 0;
    ASSERT_EQ(channel.write(burst.data(), burst.size(), used), Io::kDone);
    ASSERT_TRUE(FlushAll(channel, p.channelFd));
    EXPECT_EQ(echo(channel, p.channelFd), Io::kEnd);
    client.join();
    ASSERT_EQ(received, kBurst);
    ASSERT_FALSE(records.empty());
    // Each record carries its inner content type and a 16-byte tag.
    std::vector<size_t> payloads;
    for (size_t r : records) payloads.push_back(r - 17);
    if (dynamic) {
      ASSERT_GT(payloads.size(), 11u);
      std::vector<size_t> start(payloads.begin(), payloads.begin() + 3);
      EXPECT_EQ(start, (std::vector<size_t>{RecordSizer::kSegmentPayload, 2 * RecordSizer::kSegmentPayload,
                                            3 * RecordSizer::kSegmentPayload}));
      EXPECT_EQ(payloads[11], RecordSizer::kFullRecord);
    } else {
      EXPECT_EQ(payloads, std::vector<size_t>(8, 16384));
    }
  }
}

}  // namespace
}  // namespace ferrulink

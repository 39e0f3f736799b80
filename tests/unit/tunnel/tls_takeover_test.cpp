// Connections that the takeover leaves on OpenSSL's record layer.
#include "tunnel/tls_takeover.hpp"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <thread>
#include <vector>

#include "support/tls_channel_io.hpp"
#include "support/tls_hostile_peer.hpp"
#include "support/tls_test_pki.hpp"
#include "tunnel/tls_channel.hpp"
#include "tunnel/tls_client.hpp"
#include "tunnel/tls_server.hpp"

namespace ferrulink {
namespace {

using Io = TlsChannel::Io;
using test::FlushAll;
using test::Pki;
using test::WaitFor;

constexpr size_t kFragment = 512;

struct ChannelRun {
  Io end = Io::kFail;
  bool tookOver = false;
  std::string error;
};

// Echoes through the channel until it ends; answers close_notify.
ChannelRun echo(TlsChannel& c, int fd) {
  ChannelRun run;
  char buf[32768];
  for (int round = 0; round < 100000; ++round) {
    size_t n = 0;
    Io io = c.read(buf, sizeof buf, n);
    if (c.outputPending() && !FlushAll(c, fd)) break;
    if (c.handshakeDone()) run.tookOver = c.ssl() == nullptr;
    if (io == Io::kDone) {
      size_t used = 0;
      if (c.write(buf, n, used) != Io::kDone || !FlushAll(c, fd)) break;
    } else if (io == Io::kWantRead) {
      if (!WaitFor(fd, POLLIN)) break;
    } else if (io != Io::kAgain) {
      run.end = io;
      if (io == Io::kEnd && (c.shutdown() != Io::kDone || !FlushAll(c, fd))) run.end = Io::kFail;
      break;
    }
  }
  run.error = c.error().text;
  ::shutdown(fd, SHUT_WR);
  return run;
}

struct Fixture {
  int channelFd = -1, peerFd = -1;
  SslCtxPtr channelCtx, peerCtx;
  SslPtr channelSsl, peer;
  test::LoggedSecrets secrets;

  // A TLS 1.3 connection whose client asks for records of at most
  // kFragment bytes: the OpenSSL peer, or the channel's own SSL (the
  // tunnel's dials never ask, and RFC 6066 gives a server no say, so this
  // stands for any client that does).
  explicit Fixture(bool channelServer) {
    int sv[2];
    if (socketpair(AF_UNIX, SOCK_STREAM, 0, sv) != 0) return;
    channelFd = sv[0];
    peerFd = sv[1];
    timeval tv{10, 0};
    setsockopt(peerFd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    setsockopt(peerFd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    const Pki& pki = Pki::Get();
    Tunnel t;
    t.Listen.Addr = "127.0.0.1";
    t.Listen.Certs = std::vector<CertKeyPair>{{"s", "k", pki.Pem("self"), pki.Key("self"), ""}};
    t.Connect.Addr = "127.0.0.1";
    t.Connect.ServerVerify = "skip";
    if (channelServer) {
      channelCtx = std::move(BuildServerTls(t, true).value());
      channelSsl = std::move(NewServerConn(channelCtx.get()).value());
      peerCtx.reset(SSL_CTX_new(TLS_client_method()));
      SSL_CTX_set_tlsext_max_fragment_length(peerCtx.get(), TLSEXT_max_fragment_length_512);
    } else {
      ClientTls tls = std::move(BuildClientTls(t, true).value());
      channelSsl = std::move(NewClientConn(tls, t, true).value());
      channelCtx = std::move(tls.ctx);
      SSL_set_tlsext_max_fragment_length(channelSsl.get(), TLSEXT_max_fragment_length_512);
      peerCtx.reset(SSL_CTX_new(TLS_server_method()));
      test::UseCert(peerCtx.get(), pki.Path("self.pem"), pki.Path("self.key"));
      SSL_CTX_set_num_tickets(peerCtx.get(), 0);  // nothing under its new keys
    }
    SSL_CTX_set_min_proto_version(peerCtx.get(), TLS1_3_VERSION);
    test::LogSecrets(peerCtx.get());
    peer.reset(SSL_new(peerCtx.get()));
    SSL_set_app_data(peer.get(), &secrets);
    SSL_set_fd(peer.get(), peerFd);
    if (channelServer) {
      SSL_set_connect_state(peer.get());
    } else {
      SSL_set_accept_state(peer.get());
    }
  }
  ~Fixture() {
    close(channelFd);
    close(peerFd);
  }
};

// The lengths of the records the peer reads.
void countRecords(SSL* ssl, std::vector<size_t>* lengths) {
  SSL_set_msg_callback_arg(ssl, lengths);
  SSL_set_msg_callback(ssl, [](int write, int, int type, const void* buf, size_t len, SSL*, void* arg) {
    auto* h = static_cast<const unsigned char*>(buf);
    if (!write && type == SSL3_RT_HEADER && len == 5) {
      static_cast<std::vector<size_t>*>(arg)->push_back(static_cast<size_t>(h[3] << 8 | h[4]));
    }
  });
}

// A negotiated maximum fragment length holds for every record both ways,
// which OpenSSL's record layer keeps to: such a connection is not taken
// over, in either role. It relays in small records and refuses a larger
// one as OpenSSL does (the peer's OpenSSL refuses one too).
TEST(TlsTakeover, MaxFragmentLengthStaysOnOpenSsl) {
  for (bool channelServer : {true, false}) {
    SCOPED_TRACE(channelServer ? "channel as server" : "channel as client");
    {
      Fixture f(channelServer);
      TlsChannel channel(f.channelFd, std::move(f.channelSsl));
      ChannelRun run;
      std::thread side([&] { run = echo(channel, f.channelFd); });
      std::vector<size_t> lengths;
      std::string data(70000, '\0'), back;
      for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 131 >> 7);
      bool ok = SSL_do_handshake(f.peer.get()) == 1;
      EXPECT_EQ(SSL_SESSION_get_max_fragment_length(SSL_get_session(f.peer.get())),
                TLSEXT_max_fragment_length_512);
      countRecords(f.peer.get(), &lengths);
      size_t n = 0;
      ok = ok && SSL_write_ex(f.peer.get(), data.data(), data.size(), &n) == 1;
      char buf[16384];
      while (ok && back.size() < data.size()) {
        ok = SSL_read_ex(f.peer.get(), buf, sizeof buf, &n) == 1;
        if (ok) back.append(buf, n);
      }
      SSL_shutdown(f.peer.get());
      char c;
      bool clean = SSL_read_ex(f.peer.get(), &c, 1, &n) == 0 &&
                   SSL_get_error(f.peer.get(), 0) == SSL_ERROR_ZERO_RETURN;
      ERR_clear_error();
      ::shutdown(f.peerFd, SHUT_WR);
      side.join();
      EXPECT_TRUE(ok);
      EXPECT_TRUE(back == data);
      EXPECT_TRUE(clean);
      EXPECT_EQ(run.end, Io::kEnd) << run.error;
      EXPECT_FALSE(run.tookOver);
      ASSERT_FALSE(lengths.empty());
      // Each record: at most kFragment bytes, its inner type, a 16-byte tag.
      EXPECT_LE(*std::max_element(lengths.begin(), lengths.end()), kFragment + 17);
      EXPECT_GE(lengths.size(), data.size() / kFragment);
    }
    for (size_t size : {kFragment, kFragment + 1}) {
      Fixture f(channelServer);
      TlsChannel channel(f.channelFd, std::move(f.channelSsl));
      ChannelRun run;
      std::thread side([&] { run = echo(channel, f.channelFd); });
      ASSERT_EQ(SSL_do_handshake(f.peer.get()), 1);
      ERR_clear_error();
      test::HostilePeer p(f.peerFd, f.peer.get(), f.secrets);
      ASSERT_TRUE(p.ok());
      const std::string data(size, 'm');
      p.data(data);
      p.finish();
      p.send();
      ::shutdown(f.peerFd, SHUT_WR);
      test::HostilePeer::Heard heard = p.listen();
      side.join();
      EXPECT_FALSE(run.tookOver);
      EXPECT_FALSE(heard.garbled);
      if (size == kFragment) {
        EXPECT_EQ(run.end, Io::kEnd) << run.error;
        EXPECT_EQ(heard.data, data + "probe");
        EXPECT_TRUE(heard.closeNotify);
      } else {
        EXPECT_EQ(run.end, Io::kFail);
        EXPECT_EQ(heard.data, "");
        EXPECT_EQ(heard.alert, tls13::kRecordOverflow);
      }
    }
  }
}

}  // namespace
}  // namespace ferrulink

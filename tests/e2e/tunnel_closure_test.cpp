// How relays end, end to end: long TLS transfers with key updates from both
// peers, closed in every order, arrive byte for byte, each peer gets the
// close_notify it is owed, and a cut stream never looks whole on the other
// side (a fatal alert or a reset instead of close_notify or a FIN).
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <memory>
#include <thread>

#include "support/foreground.hpp"
#include "support/peers.hpp"
#include "support/tls_test_pki.hpp"

namespace ferrulink::test {
namespace {

using nlohmann::json;

// How a peer saw its stream end after the data.
enum class Ending { kCloseNotify, kFin, kCut, kTimedOut };
const char* Name(Ending e) {
  switch (e) {
    case Ending::kCloseNotify:
      return "close_notify";
    case Ending::kFin:
      return "end of stream";
    case Ending::kCut:
      return "cut (alert, reset or end without close_notify)";
    case Ending::kTimedOut:
      return "still open";
  }
  return "";
}

// Reads everything up to the end and says how it ended.
Ending ReadToEnding(End& e, std::string& got) {
  char buf[65536];
  for (;;) {
    if (e.ssl) {
      int r = SSL_read(e.ssl.get(), buf, sizeof buf);
      if (r > 0) {
        got.append(buf, static_cast<size_t>(r));
        continue;
      }
      int err = SSL_get_error(e.ssl.get(), r);
      ERR_clear_error();
      if (err == SSL_ERROR_ZERO_RETURN) return Ending::kCloseNotify;
      if (err == SSL_ERROR_WANT_READ) return Ending::kTimedOut;
      return Ending::kCut;
    }
    ssize_t r = recv(e.fd.get(), buf, sizeof buf, 0);
    if (r > 0) {
      got.append(buf, static_cast<size_t>(r));
      continue;
    }
    if (r == 0) return Ending::kFin;
    return errno == EAGAIN || errno == EWOULDBLOCK ? Ending::kTimedOut : Ending::kCut;
  }
}

// Sends data in pieces with new keys every keyUpdate bytes (TLS 1.3), so
// that both directions change keys many times; requested: the peer is asked
// to change its keys too. (A peer that has sent close_notify must not be
// asked: the relay's leg that passed it on cannot answer.)
bool SendWithKeyUpdates(End& e, const std::string& data, bool requested = true, size_t keyUpdate = 1 << 20) {
  const size_t piece = 60000;
  for (size_t off = 0; off < data.size(); off += piece) {
    if (e.ssl && off > 0 && off % keyUpdate < piece && SSL_version(e.ssl.get()) == TLS1_3_VERSION) {
      int how = requested ? SSL_KEY_UPDATE_REQUESTED : SSL_KEY_UPDATE_NOT_REQUESTED;
      if (SSL_key_update(e.ssl.get(), how) != 1) return false;
    }
    if (!e.Send(data.substr(off, piece))) return false;
  }
  return true;
}

// Ends the sending side: close_notify and the TCP end of stream.
void SendEnd(End& e) {
  if (e.ssl) SSL_shutdown(e.ssl.get());
  ERR_clear_error();
  shutdown(e.fd.get(), SHUT_WR);
}

// Closes without close_notify: a reset, or a bare TCP close.
void Truncate(End& e, bool reset) {
  e.ssl.reset();
  if (reset) {
    e.Reset();
  } else {
    e.fd.reset();
  }
}

// On IPv4 and on IPv6 (the parameter).
class TunnelClosure : public ForegroundTest, public testing::WithParamInterface<bool> {
 protected:
  static constexpr int kTlsBoth = 0, kTlsToPlain = 1;

  void SetUp() override {
    v6_ = GetParam();
    const json host = {{"address", v6_ ? "::1" : "127.0.0.1"}};
    const Pki& pki = Pki::Get();
    chain_ = dir_.Write("server-chain.pem", pki.Chain("server"));
    serverCtx_ = ServerWith(chain_, pki.Path("server.key"));
    ASSERT_TRUE(serverCtx_);
    json certs = json::array({{{"cert", chain_}, {"key", pki.Path("server.key")}}});
    json tunnels = json::array();
    for (int k : {kTlsBoth, kTlsToPlain}) {
      backend_[k] = ListenLoopback(backendPort_[k], v6_);
      ASSERT_TRUE(backend_[k]);
      port_[k] = FreePort();
      json connect = Side(backendPort_[k], host);
      if (k == kTlsBoth)
        connect.update({{"tls", true}, {"ca", {pki.Path("root.pem")}}, {"server-name", "localhost"}});
      json listen = Side(port_[k], host);
      listen["certs"] = certs;
      tunnels.push_back(TunnelOf(listen, connect));
    }
    StartProgram(ConfigOf(tunnels));
    if (HasFatalFailure()) return;
  }

  void TearDown() override {
    ForegroundTest::TearDown();
    if (child_) {
      EXPECT_EQ(child_->err().find("WARNING"), std::string::npos) << child_->err();
    }
  }

  // A client through tunnel k and the backend's end of it, TLS 1.2 on both
  // TLS legs when tls12.
  bool Open(int k, bool tls12, End& client, End& backend) {
    SslCtxPtr clientCtx = TrustingClient();
    if (tls12) {
      SSL_CTX_set_max_proto_version(clientCtx.get(), TLS1_2_VERSION);
      SSL_CTX_set_max_proto_version(serverCtx_.get(), TLS1_2_VERSION);
    } else {
      SSL_CTX_set_max_proto_version(serverCtx_.get(), 0);
    }
    // The program dials the backend, TLS included, before its handshake
    // with the client.
    bool backendOk = false;
    std::thread accept([&] {
      backend.fd = AcceptWithin(backend_[k].get());
      backendOk = backend && (k != kTlsBoth || Secure(backend, serverCtx_.get(), true));
    });
    client.fd = Dial(port_[k], v6_);
    bool clientOk = client && Secure(client, clientCtx.get(), false);
    accept.join();
    return clientOk && backendOk;
  }

  bool v6_ = false;
  std::string chain_;
  SslCtxPtr serverCtx_;
  Fd backend_[2];
  int backendPort_[2] = {}, port_[2] = {};
};

INSTANTIATE_TEST_SUITE_P(IpVersions, TunnelClosure, testing::Bool(),
                         [](const testing::TestParamInfo<bool>& i) { return i.param ? "IPv6" : "IPv4"; });

TEST_P(TunnelClosure, EveryOrderEndsByteForByteWithTheCloseNotifyOwed) {
  enum Order { kClientFirst, kBackendFirst, kBoth, kClientTruncates, kBackendTruncates };
  const char* const names[] = {"client first", "backend first", "both at once", "client truncates",
                               "backend truncates"};
  const std::string up = RandomBytes(12 << 20, 21), down = RandomBytes(12 << 20, 22);
  for (bool tls12 : {false, true}) {
    for (Order order : {kClientFirst, kBackendFirst, kBoth, kClientTruncates, kBackendTruncates}) {
      SCOPED_TRACE(std::string(names[order]) + (tls12 ? ", TLS 1.2" : ", TLS 1.3"));
      End client, backend;
      ASSERT_TRUE(Open(kTlsBoth, tls12, client, backend));
      // Whoever goes first sends everything and ends; then the other.
      bool clientFirst = order != kBackendFirst && order != kBackendTruncates;
      End& first = clientFirst ? client : backend;
      End& second = clientFirst ? backend : client;
      const std::string& firstData = clientFirst ? up : down;
      const std::string& secondData = clientFirst ? down : up;
      bool truncates = order == kClientTruncates || order == kBackendTruncates;
      std::string gotFirst, gotSecond;
      Ending endFirst = Ending::kTimedOut, endSecond = Ending::kTimedOut;
      if (truncates) {
        std::thread reader([&] { endFirst = ReadToEnding(second, gotFirst); });
        EXPECT_TRUE(SendWithKeyUpdates(first, firstData.substr(0, firstData.size() / 2)));
        Truncate(first, tls12);  // a reset on one, a bare close on the other
        reader.join();
        EXPECT_EQ(endFirst, Ending::kCut) << Name(endFirst);
        EXPECT_TRUE(firstData.compare(0, gotFirst.size(), gotFirst) == 0) << "not a prefix of what was sent";
        std::printf("[ figure ] %s: %zu of %zu bytes before the cut, then %s\n", names[order],
                    gotFirst.size(), firstData.size() / 2, Name(endFirst));
        continue;
      }
      if (order == kBoth) {
        // Both directions carry their data, then both ends are sent at once.
        std::thread reader([&] { gotFirst = second.Recv(firstData.size()); });
        EXPECT_TRUE(SendWithKeyUpdates(first, firstData));
        reader.join();
        std::thread readerBack([&] { gotSecond = first.Recv(secondData.size()); });
        EXPECT_TRUE(SendWithKeyUpdates(second, secondData));
        readerBack.join();
        std::thread other([&] {
          SendEnd(second);
          endFirst = ReadToEnding(second, gotFirst);
        });
        SendEnd(first);
        endSecond = ReadToEnding(first, gotSecond);
        other.join();
      } else {
        // The first ends; the half-close keeps the other direction open.
        std::thread reader([&] { endFirst = ReadToEnding(second, gotFirst); });
        EXPECT_TRUE(SendWithKeyUpdates(first, firstData));
        SendEnd(first);
        reader.join();
        std::thread readerBack([&] { endSecond = ReadToEnding(first, gotSecond); });
        EXPECT_TRUE(SendWithKeyUpdates(second, secondData, false));
        SendEnd(second);
        readerBack.join();
      }
      EXPECT_EQ(endFirst, Ending::kCloseNotify) << Name(endFirst);
      EXPECT_TRUE(gotFirst == firstData) << gotFirst.size() << " of " << firstData.size();
      EXPECT_EQ(endSecond, Ending::kCloseNotify) << Name(endSecond);
      EXPECT_TRUE(gotSecond == secondData) << gotSecond.size() << " of " << secondData.size();
    }
  }
}

// A backend that has had the client's close_notify may close without its
// own (nginx does): its reply is whole, and the client is owed close_notify,
// not a fatal alert.
TEST_P(TunnelClosure, ABackendClosingWithoutCloseNotifyAfterTheClientsEndsWhole) {
  const std::string reply = RandomBytes(1 << 20, 25);
  for (bool tls12 : {false, true}) {
    SCOPED_TRACE(tls12 ? "TLS 1.2" : "TLS 1.3");
    End client, backend;
    ASSERT_TRUE(Open(kTlsBoth, tls12, client, backend));
    ASSERT_TRUE(client.Send("request"));
    SendEnd(client);
    std::string got;
    EXPECT_EQ(ReadToEnding(backend, got), Ending::kCloseNotify);
    EXPECT_EQ(got, "request");
    std::string gotReply;
    Ending end = Ending::kTimedOut;
    std::thread back([&] { end = ReadToEnding(client, gotReply); });
    EXPECT_TRUE(backend.Send(reply));
    Truncate(backend, false);
    back.join();
    EXPECT_EQ(end, Ending::kCloseNotify) << Name(end);
    EXPECT_TRUE(gotReply == reply) << gotReply.size() << " of " << reply.size();
  }
}

TEST_P(TunnelClosure, TlsClientToPlainBackend) {
  const std::string up = RandomBytes(4 << 20, 23), down = RandomBytes(4 << 20, 24);
  {
    SCOPED_TRACE("clean: close_notify becomes a FIN, the reply ends with close_notify");
    End client, backend;
    ASSERT_TRUE(Open(kTlsToPlain, false, client, backend));
    std::string got;
    Ending end = Ending::kTimedOut;
    std::thread reader([&] { end = ReadToEnding(backend, got); });
    ASSERT_TRUE(SendWithKeyUpdates(client, up));
    SendEnd(client);
    reader.join();
    EXPECT_EQ(end, Ending::kFin) << Name(end);
    EXPECT_TRUE(got == up);
    ASSERT_TRUE(SendAll(backend.fd.get(), down));
    backend.fd.reset();
    got.clear();
    end = ReadToEnding(client, got);
    EXPECT_EQ(end, Ending::kCloseNotify) << Name(end);
    EXPECT_TRUE(got == down);
  }
  for (bool reset : {false, true}) {
    SCOPED_TRACE(reset ? "the client resets" : "the client closes without close_notify");
    End client, backend;
    ASSERT_TRUE(Open(kTlsToPlain, false, client, backend));
    ASSERT_TRUE(client.Send("part of an upload"));
    ASSERT_EQ(backend.Recv(17), "part of an upload");
    Truncate(client, reset);
    std::string got;
    Ending end = ReadToEnding(backend, got);
    EXPECT_EQ(end, Ending::kCut) << Name(end);
  }
  {
    SCOPED_TRACE("the backend resets: the client gets no close_notify");
    End client, backend;
    ASSERT_TRUE(Open(kTlsToPlain, false, client, backend));
    ASSERT_TRUE(SendAll(backend.fd.get(), "part of a download"));
    ASSERT_EQ(client.Recv(18), "part of a download");
    backend.Reset();
    std::string got;
    Ending end = ReadToEnding(client, got);
    EXPECT_EQ(end, Ending::kCut) << Name(end);
  }
}

}  // namespace
}  // namespace ferrulink::test

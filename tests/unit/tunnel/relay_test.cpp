// The relay on connected loopback sockets, without the program around it:
// the splice path, its read/write fallback, and the buffered path that
// legs other than plain TCP (TLS) take.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/post.hpp>

#include <cstring>
#include <future>
#include <thread>

#include "support/tunnel_net.hpp"
#include "tunnel/pump.hpp"
#include "tunnel/relay.hpp"
#include "tunnel/tls_leg.hpp"
#include "tunnel/tls_settings.hpp"
#include "tunnel/workers.hpp"

namespace ferrulink {
namespace {

using namespace test;

// Two ends of one loopback connection.
std::pair<Fd, Fd> connectedPair() {
  int port = 0;
  Fd listener = ListenLoopback(port);
  Fd a = Dial(port);
  Fd b = AcceptWithin(listener.get());
  return {std::move(a), std::move(b)};
}

void nonBlocking(int fd) { fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK); }

TEST(Pump, MovesEverythingThenReportsTheEnd) {
  // Small pieces take the first-read copy, whole writes the splice after
  // it; a destination filled beforehand refuses the first copy, which must
  // then be held and sent later.
  struct Case {
    const char* name;
    bool noSplice;
    size_t piece;
    bool fullDestination;
  };
  const Case cases[] = {{"splice", false, 0, false},
                        {"read and write", true, 0, false},
                        {"small pieces", false, 300, false},
                        {"small pieces, full destination", false, 300, true},
                        {"whole writes, full destination", false, 0, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto [in, src] = connectedPair();
    auto [dst, out] = connectedPair();
    nonBlocking(src.get());
    nonBlocking(dst.get());
    std::string expected;
    if (c.fullDestination) {
      // Fixed buffer sizes: the kernel grows neither side's buffer later,
      // which would let the first copy through after all.
      int size = 64 * 1024;
      setsockopt(dst.get(), SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
      setsockopt(out.get(), SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
      const std::string fill(64 * 1024, 'f');
      for (int i = 0; i < 1000; ++i) {
        ssize_t n = send(dst.get(), fill.data(), fill.size(), MSG_NOSIGNAL);
        if (n <= 0) break;
        expected.append(fill, 0, static_cast<size_t>(n));
      }
    }
    const std::string data = RandomBytes(c.piece ? 300 * 300 : 2 << 20, 7);
    expected += data;
    std::thread writer([&, fd = in.get()] {
      for (size_t at = 0; at < data.size(); at += c.piece ? c.piece : data.size()) {
        SendAll(fd, data.substr(at, c.piece ? c.piece : data.size()));
      }
      shutdown(fd, SHUT_WR);
    });
    // The reader starts after the first call, so that a full destination
    // is still full when that call sends.
    std::future<std::string> got;
    Worker w;
    Flow flow;
    flow.noSplice = c.noSplice;
    Step step = Step::kFail;
    pollfd first{src.get(), POLLIN, 0};
    ASSERT_EQ(poll(&first, 1, 10000), 1);
    for (int rounds = 0; rounds < 1000000; ++rounds) {
      step = Pump(w, src.get(), dst.get(), flow);
      if (!got.valid()) {
        if (c.fullDestination) {
          EXPECT_EQ(step, Step::kBlocked);
        }
        got = std::async(std::launch::async, [fd = out.get()] { return ReadToEnd(fd); });
      }
      if (step == Step::kDrained) {
        EXPECT_FALSE(flow.pipe);
        EXPECT_FALSE(flow.buffer);
        pollfd p{src.get(), POLLIN, 0};
        ASSERT_EQ(poll(&p, 1, 10000), 1);
      } else if (step == Step::kBlocked) {
        pollfd p{dst.get(), POLLOUT, 0};
        ASSERT_EQ(poll(&p, 1, 10000), 1);
      } else if (step != Step::kYield) {
        break;
      }
    }
    EXPECT_EQ(step, Step::kEnd);
    EXPECT_FALSE(flow.pipe);
    EXPECT_FALSE(flow.buffer);
    dst.reset();
    writer.join();
    EXPECT_TRUE(got.get() == expected);
  }
}

// A TLS leg closed by one direction may still be resumed by the other
// (after a yield to the worker's other connections, say). Its descriptor
// number can by then name another connection, accepted meanwhile: the leg
// must neither send into it nor read from it.
TEST(TlsLegClose, LeavesAReusedDescriptorAlone) {
  for (Close how : {Close::kGraceful, Close::kAbort}) {
    asio::io_context io;
    auto [leg, peer] = connectedPair();
    const int number = leg.get();
    auto ctx = NewTlsContext(false);
    ASSERT_TRUE(ctx.ok());
    SslPtr ssl(SSL_new(ctx.value().get()));
    SSL_set_connect_state(ssl.get());
    TlsLeg tls(TcpSocket(io, asio::ip::tcp::v4(), leg.release()), std::move(ssl));
    CloseLeg(tls, how, false);
    auto [stranger, strangerPeer] = connectedPair();
    ASSERT_EQ(dup2(stranger.get(), number), number);  // the number is another connection's now
    Fd reused(number);
    ASSERT_EQ(send(strangerPeer.get(), "mine", 4, 0), 4);
    tls.channel.handshake();
    tls.channel.flush();
    char buf[64];
    size_t n = 0;
    tls.channel.read(buf, sizeof buf, n);
    EXPECT_EQ(n, 0u);
    pollfd p{strangerPeer.get(), POLLIN, 0};
    EXPECT_EQ(poll(&p, 1, 100), 0) << "bytes sent into another connection";
    EXPECT_EQ(recv(reused.get(), buf, sizeof buf, MSG_DONTWAIT), 4) << "another connection's bytes taken";
  }
}

// A read that finds nothing while the leg's output waits for room flushes
// first. Bytes that arrive during that flush raise the socket's one
// readiness event while nothing waits to read: the read must look again
// once the flush is done rather than report that it would block, or the
// wait that follows lasts until the peer sends something more.
TEST(TlsLegRead, BytesThatCameDuringItsFlushAreRead) {
  asio::io_context io;
  auto [leg, peer] = connectedPair();
  int small = 64 * 1024;
  setsockopt(leg.get(), SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
  setsockopt(peer.get(), SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
  nonBlocking(leg.get());
  nonBlocking(peer.get());
  auto ctx = NewTlsContext(false);
  ASSERT_TRUE(ctx.ok());
  SslPtr ssl(SSL_new(ctx.value().get()));
  TlsLeg tls(TcpSocket(io, asio::ip::tcp::v4(), leg.release()), std::move(ssl));
  // TLS_AES_128_GCM_SHA256 with two made-up traffic secrets, one each way.
  const unsigned char up[32] = {1}, down[32] = {2};
  auto keys = [&](const unsigned char* rd, const unsigned char* wr) {
    TrafficKeys k;
    k.read = tls13::Protection::make(0x1301, rd, 32, 0, false);
    k.write = tls13::Protection::make(0x1301, wr, 32, 0, true);
    return k;
  };
  tls.channel = TlsChannel(tls.socket.native_handle(), keys(up, down), false);
  TlsChannel other(peer.get(), keys(down, up), true);

  const std::string backlog(4 << 20, 'x');
  size_t used = 0;
  ASSERT_EQ(tls.channel.write(backlog.data(), backlog.size(), used), TlsChannel::Io::kDone);
  char buf[64];
  size_t n = 0;
  asio::error_code ec;
  bool done = false;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        n = co_await tls.readSome(asio::buffer(buf), ec);
        done = true;
      },
      asio::detached);
  for (int i = 0; i < 5; ++i) io.poll();
  ASSERT_FALSE(done) << "the backlog did not fill the socket";

  ASSERT_EQ(other.write("late", 4, used), TlsChannel::Io::kDone);
  ASSERT_EQ(other.flush(), TlsChannel::Io::kDone);
  for (int i = 0; i < 5; ++i) io.poll();  // the readiness event comes and goes
  char sink[65536];
  for (int i = 0; i < 100000 && !done; ++i) {
    while (recv(peer.get(), sink, sizeof sink, MSG_DONTWAIT) > 0) {
    }
    io.poll();
  }
  ASSERT_TRUE(done);
  EXPECT_FALSE(ec) << ec.message();
  EXPECT_EQ(std::string(buf, n), "late");
}

// Takes the buffered path although both sides are TCP.
struct BufferedLeg : TcpLeg {};

// Starts a relay between the inner ends on the first worker.
template <class Leg>
void relay(Fd client, Fd backend) {
  StartWorkers(true);
  Worker& w = WorkerAt(0);
  std::promise<void> started;
  asio::post(w.executor(), [&, c = client.get(), b = backend.get()] {
    TcpSocket cs(w.context(), asio::ip::tcp::v4(), c), bs(w.context(), asio::ip::tcp::v4(), b);
    cs.non_blocking(true);
    bs.non_blocking(true);
    pipeAndClose(Leg{{std::move(cs)}}, Leg{{std::move(bs)}});
    started.set_value();
  });
  started.get_future().wait();
  // The sockets own the descriptors now.
  (void)client.release();
  (void)backend.release();
}

// Each test waits for its relays to end on the worker, so that none is
// still closing when the next test starts or the process exits.
template <class Leg>
class RelayTest : public ::testing::Test {
 protected:
  void TearDown() override {
    Worker& w = WorkerAt(0);
    for (int i = 0; i < 500; ++i) {
      std::promise<size_t> live;
      asio::post(w.executor(), [&] { live.set_value(w.connections()); });
      if (live.get_future().get() == 0) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ADD_FAILURE() << "a relay is still running";
  }
};
using Legs = ::testing::Types<TcpLeg, BufferedLeg>;
TYPED_TEST_SUITE(RelayTest, Legs);

TYPED_TEST(RelayTest, HalfCloseThenTheWholeReply) {
  auto [client, clientInner] = connectedPair();
  auto [backendInner, backend] = connectedPair();
  relay<TypeParam>(std::move(clientInner), std::move(backendInner));
  const std::string request = RandomBytes(300000, 8), reply = RandomBytes(3 << 20, 9);
  std::thread writer([&, fd = client.get()] {
    SendAll(fd, request);
    shutdown(fd, SHUT_WR);
  });
  bool ended = false;
  EXPECT_TRUE(ReadToEnd(backend.get(), &ended) == request);
  EXPECT_TRUE(ended);
  writer.join();
  ASSERT_TRUE(SendAll(backend.get(), reply));
  backend.reset();
  EXPECT_TRUE(ReadToEnd(client.get(), &ended) == reply);
  EXPECT_TRUE(ended);
}

TYPED_TEST(RelayTest, ResetClosesTheOtherSide) {
  auto [client, clientInner] = connectedPair();
  auto [backendInner, backend] = connectedPair();
  relay<TypeParam>(std::move(clientInner), std::move(backendInner));
  ASSERT_TRUE(SendAll(backend.get(), "hello"));
  ASSERT_EQ(ReadUpTo(client.get(), 5), "hello");
  linger hard{1, 0};
  setsockopt(backend.get(), SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
  backend.reset();
  // Cut, not ended: the client must not take it for a whole stream.
  char c;
  ssize_t n = recv(client.get(), &c, 1, 0);
  EXPECT_TRUE(n < 0 && errno == ECONNRESET) << n << " " << std::strerror(errno);
}

// The backend reads nothing, so the client-to-backend copy waits to write;
// the client's reset must still end the relay, and reach the backend.
TYPED_TEST(RelayTest, ResetEndsARelayBlockedOnWriting) {
  auto [client, clientInner] = connectedPair();
  auto [backendInner, backend] = connectedPair();
  relay<TypeParam>(std::move(clientInner), std::move(backendInner));
  const std::string chunk = RandomBytes(1 << 20, 10);
  timeval brief{0, 200000};
  setsockopt(client.get(), SOL_SOCKET, SO_SNDTIMEO, &brief, sizeof brief);
  for (int i = 0; i < 64 && SendAll(client.get(), chunk); ++i) {
  }
  linger hard{1, 0};
  setsockopt(client.get(), SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
  client.reset();
  pollfd p{backend.get(), POLLRDHUP, 0};
  ASSERT_EQ(poll(&p, 1, 10000), 1) << "the relay stays blocked";
  EXPECT_TRUE(p.revents & (POLLERR | POLLHUP)) << p.revents;
}

}  // namespace
}  // namespace ferrulink

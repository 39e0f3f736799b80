// Watching the traffic, end to end: the connection log's line for every way
// a connection ends, parsed back field by field; the log file moved away
// under load; a log that cannot keep up; syslog through a /dev/log of the
// test's own; and the metrics listener, scraped by hand, by promtool and by
// a real Prometheus server.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <syslog.h>

#include <atomic>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <thread>

#include "support/peers.hpp"
#include "support/tls_test_pki.hpp"

namespace ferrulink::test {
namespace {

using nlohmann::json;
using Fields = std::map<std::string, std::string>;

// One key=value line back into its fields; quoted values unescaped.
Fields ParseLine(const std::string& line) {
  Fields f;
  size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && line[i] == ' ') ++i;
    size_t eq = line.find('=', i);
    if (eq == std::string::npos) break;
    std::string key = line.substr(i, eq - i), value;
    i = eq + 1;
    if (i < line.size() && line[i] == '"') {
      for (++i; i < line.size() && line[i] != '"'; ++i) {
        if (line[i] == '\\' && i + 1 < line.size()) {
          char c = line[++i];
          if (c == 'x' && i + 2 < line.size()) {
            value += static_cast<char>(std::stoi(line.substr(i + 1, 2), nullptr, 16));
            i += 2;
          } else {
            value += c == 'n' ? '\n' : c == 'r' ? '\r' : c == 't' ? '\t' : c;
          }
        } else {
          value += line[i];
        }
      }
      ++i;
    } else {
      size_t end = line.find(' ', i);
      if (end == std::string::npos) end = line.size();
      value = line.substr(i, end - i);
      i = end;
    }
    f[key] = value;
  }
  return f;
}

std::vector<std::string> Lines(const std::string& path) {
  std::ifstream in(path);
  std::vector<std::string> out;
  for (std::string l; std::getline(in, l);) out.push_back(l);
  return out;
}

std::string LocalAddr(int fd) {
  sockaddr_in a{};
  socklen_t len = sizeof a;
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  return "127.0.0.1:" + std::to_string(ntohs(a.sin_port));
}

// The line whose client= is client, waited for in the file; with tunnel,
// only that tunnel's: clients of different tunnels may have the same
// address and port at once.
Fields WaitForLine(const std::string& path, const std::string& client, const std::string& tunnel = "") {
  auto deadline = std::chrono::steady_clock::now() + 10s;
  while (std::chrono::steady_clock::now() < deadline) {
    for (const std::string& l : Lines(path)) {
      Fields f = ParseLine(l);
      if (f["client"] == client && (tunnel.empty() || f["tunnel"] == tunnel)) return f;
    }
    std::this_thread::sleep_for(20ms);
  }
  return {};
}

// A raw HTTP exchange with the metrics listener: the whole reply.
std::string Http(int port, const std::string& request) {
  Fd fd = Dial(port);
  if (!fd || !SendAll(fd.get(), request)) return "";
  return ReadToEnd(fd.get());
}

std::string Scrape(int port) {
  std::string reply = Http(port, "GET /metrics HTTP/1.1\r\nHost: x\r\n\r\n");
  size_t body = reply.find("\r\n\r\n");
  return body == std::string::npos ? "" : reply.substr(body + 4);
}

// The value of one sample line (name with its labels, as written).
std::string Sample(const std::string& text, const std::string& series) {
  std::istringstream in(text);
  for (std::string l; std::getline(in, l);) {
    if (l.rfind(series + " ", 0) == 0) return l.substr(series.size() + 1);
  }
  return "";
}

class Observe : public testing::Test {
 protected:
  // Starts the program on tunnels with the log at logPath and the metrics
  // on a port of their own.
  // wrap: changes the command (to run it in a namespace of its own).
  void Start(const json& tunnels, const std::string& logPath, bool starts = false,
             const std::function<Command(Command)>& wrap = {}) {
    metricsPort_ = FreePort();
    json config = {{"tunnels", tunnels},
                   {"connection-log", logPath},
                   {"metrics", "127.0.0.1:" + std::to_string(metricsPort_)}};
    if (starts) config["connection-log-start"] = true;
    Command cmd = ForegroundCommand(dir_, config.dump(2));
    child_ = std::make_unique<Child>(wrap ? wrap(cmd) : cmd);
    ASSERT_TRUE(child_->WaitForErr("Start successfully.")) << child_->err();
  }

  void TearDown() override {
    if (!child_) return;
    child_->Signal(SIGTERM);
    EXPECT_EQ(child_->Wait(10s).exitCode, 0);
  }

  TempDir dir_;
  int metricsPort_ = 0;
  std::unique_ptr<Child> child_;
};

TEST_F(Observe, EveryEndingIsOneLineWithItsFieldsAndItsCounter) {
  const Pki& pki = Pki::Get();
  std::string chain = dir_.Write("server-chain.pem", pki.Chain("server"));
  int plainBackend = 0, tlsBackend = 0, silentBackend = 0;
  Fd plain = ListenLoopback(plainBackend), tls = ListenLoopback(tlsBackend),
     silent = ListenLoopback(silentBackend);
  ASSERT_TRUE(plain && tls && silent);
  int deadPort = 0;
  { Fd gone = ListenLoopback(deadPort); }  // nothing listens there any more
  int p[4] = {FreePort(), FreePort(), FreePort(), FreePort()};
  json certs = json::array({{{"cert", chain}, {"key", pki.Path("server.key")}}});
  json tunnels = json::array(
      {TunnelOf(Side(p[0]), Side(plainBackend)),
       TunnelOf(Side(p[1], {{"certs", certs}, {"client-auth", "required"}, {"ca", {pki.Path("root.pem")}}}),
                Side(tlsBackend)),
       TunnelOf(Side(p[2]), Side(deadPort)),
       TunnelOf(Side(p[3]), Side(silentBackend, {{"tls", true},
                                                 {"timeout", 1},
                                                 {"ca", {pki.Path("root.pem")}},
                                                 {"server-name", "localhost"}}))});
  std::string log = dir_ / "conn.log";
  Start(tunnels, log);

  struct Case {
    const char* name;
    int tunnel;
    std::string end;
    std::string reasonHas;
  };
  std::map<std::string, int> ends;
  auto check = [&](const Case& c, const std::string& client, size_t up, size_t down) {
    SCOPED_TRACE(c.name);
    int backendPort[] = {plainBackend, tlsBackend, deadPort, silentBackend};
    Fields f = WaitForLine(log, client, Label(p[c.tunnel], backendPort[c.tunnel]));
    ASSERT_FALSE(f.empty()) << "no line for " << client;
    EXPECT_EQ(f["backend"], "127.0.0.1:" + std::to_string(backendPort[c.tunnel]));
    EXPECT_EQ(f["end"], c.end);
    EXPECT_EQ(f["up"], std::to_string(up));
    EXPECT_EQ(f["down"], std::to_string(down));
    EXPECT_NE(f["time"].find('T'), std::string::npos);
    EXPECT_GE(std::stod(f["duration"]), 0.0);
    EXPECT_NE(f["reason"].find(c.reasonHas), std::string::npos) << f["reason"];
    ++ends[c.end];
  };

  // Plain, ended by the client: its end of stream passed on, then the backend's.
  {
    Fd client = Dial(p[0]);
    Fd backend = AcceptWithin(plain.get());
    ASSERT_TRUE(client && backend);
    ASSERT_TRUE(SendAll(client.get(), "hello"));
    shutdown(client.get(), SHUT_WR);
    EXPECT_EQ(ReadToEnd(backend.get()), "hello");
    ASSERT_TRUE(SendAll(backend.get(), "bye!"));
    shutdown(backend.get(), SHUT_WR);
    EXPECT_EQ(ReadToEnd(client.get()), "bye!");
    check({"closed by client", 0, "client", ""}, LocalAddr(client.get()), 5, 4);
  }
  // Plain, ended by the backend.
  {
    Fd client = Dial(p[0]);
    Fd backend = AcceptWithin(plain.get());
    ASSERT_TRUE(client && backend);
    ASSERT_TRUE(SendAll(backend.get(), "0123456789"));
    backend.reset();
    EXPECT_EQ(ReadToEnd(client.get()), "0123456789");
    std::string addr = LocalAddr(client.get());
    client.reset();
    check({"closed by backend", 0, "backend", ""}, addr, 0, 10);
  }
  // Plain, reset by the client.
  {
    End client{Dial(p[0]), nullptr};
    Fd backend = AcceptWithin(plain.get());
    ASSERT_TRUE(client && backend);
    ASSERT_TRUE(client.Send("abc"));
    EXPECT_EQ(ReadUpTo(backend.get(), 3), "abc");
    std::string addr = LocalAddr(client.fd.get());
    client.Reset();
    ReadToEnd(backend.get());
    check({"reset", 0, "reset", ""}, addr, 3, 0);
  }
  // TLS with a verified client certificate: the facts of the handshake.
  {
    SslCtxPtr ctx = TrustingClient();
    UseCert(ctx.get(), dir_.Write("client-chain.pem", pki.Chain("client")), pki.Path("client.key"));
    End client{Dial(p[1]), nullptr};
    ASSERT_TRUE(client);
    std::string addr = LocalAddr(client.fd.get());
    client.ssl.reset(SSL_new(ctx.get()));
    SSL_set_tlsext_host_name(client.ssl.get(), "localhost");
    SSL_set_fd(client.ssl.get(), client.fd.get());
    ASSERT_EQ(SSL_connect(client.ssl.get()), 1);
    Fd backend = AcceptWithin(tls.get());
    ASSERT_TRUE(backend);
    ASSERT_TRUE(client.Send("secret"));
    EXPECT_EQ(ReadUpTo(backend.get(), 6), "secret");
    backend.reset();
    client.Ends();
    client.ssl.reset();
    client.fd.reset();
    check({"TLS, closed by backend", 1, "backend", ""}, addr, 6, 0);
    Fields f = WaitForLine(log, addr, Label(p[1], tlsBackend));
    EXPECT_EQ(f["listen_tls"], "TLSv1.3");
    EXPECT_FALSE(f["listen_cipher"].empty());
    EXPECT_EQ(f["listen_sni"], "localhost");
    EXPECT_EQ(f["listen_peer"], "/CN=client");
    EXPECT_EQ(f.count("connect_tls"), 0u);
  }
  // TLS with a certificate of another CA: refused in the handshake.
  {
    SslCtxPtr ctx = TrustingClient();
    UseCert(ctx.get(), pki.Path("stranger.pem"), pki.Path("stranger.key"));
    End client{Dial(p[1]), nullptr};
    ASSERT_TRUE(client);
    std::string addr = LocalAddr(client.fd.get());
    client.ssl.reset(SSL_new(ctx.get()));
    SSL_set_fd(client.ssl.get(), client.fd.get());
    SSL_connect(client.ssl.get());
    client.Ends();  // TLS 1.3: the refusal comes after the client's Finished
    Fd backend = AcceptWithin(tls.get());
    check({"handshake failure", 1, "handshake", "certificate"}, addr, 0, 0);
  }
  // No backend listening.
  {
    Fd client = Dial(p[2]);
    ASSERT_TRUE(client);
    ReadToEnd(client.get());
    check({"dial failure", 2, "dial", "refused"}, LocalAddr(client.get()), 0, 0);
  }
  // A TLS backend that never answers its handshake, within a 1 s limit.
  {
    Fd client = Dial(p[3]);
    ASSERT_TRUE(client);
    ReadToEnd(client.get());
    check({"time-out", 3, "timeout", "timeout"}, LocalAddr(client.get()), 0, 0);
  }

  std::string text = Scrape(metricsPort_);
  for (const auto& [end, n] : ends) {
    uint64_t sum = 0;
    for (int t = 0; t < 4; ++t) {
      int backendPort[] = {plainBackend, tlsBackend, deadPort, silentBackend};
      std::string v = Sample(text, "ferrulink_connections_ended_total{tunnel=\"" +
                                       Label(p[t], backendPort[t]) + "\",end=\"" + end + "\"}");
      if (!v.empty()) sum += std::stoull(v);
    }
    EXPECT_EQ(sum, static_cast<uint64_t>(n)) << end << "\n" << text;
  }
  EXPECT_EQ(
      Sample(text, "ferrulink_connections_accepted_total{tunnel=\"" + Label(p[0], plainBackend) + "\"}"),
      "3");
  EXPECT_EQ(
      Sample(text, "ferrulink_bytes_total{tunnel=\"" + Label(p[0], plainBackend) + "\",direction=\"up\"}"),
      "8");
  EXPECT_EQ(Sample(text, "ferrulink_handshake_failures_total{tunnel=\"" + Label(p[1], tlsBackend) +
                             "\",reason=\"certificate\"}"),
            "1");
  EXPECT_EQ(Sample(text, "ferrulink_dial_failures_total{tunnel=\"" + Label(p[2], deadPort) + "\"}"), "1");

  // Anything but GET of the path is a 404; a request that never ends is cut.
  EXPECT_EQ(Http(metricsPort_, "GET / HTTP/1.0\r\n\r\n").rfind("HTTP/1.1 404", 0), 0u);
  EXPECT_EQ(Http(metricsPort_, "POST /metrics HTTP/1.0\r\n\r\n").rfind("HTTP/1.1 404", 0), 0u);
  EXPECT_EQ(Http(metricsPort_, "GET /metrics HTTP/1.0\r\n" + std::string(20000, 'x')), "");
  {
    Fd slow = Dial(metricsPort_);
    ASSERT_TRUE(SendAll(slow.get(), "GET /metr"));
    auto began = std::chrono::steady_clock::now();
    EXPECT_EQ(ReadToEnd(slow.get()), "");
    EXPECT_LT(std::chrono::steady_clock::now() - began, 8s);
  }
  EXPECT_FALSE(Scrape(metricsPort_).empty());
}

// A plain tunnel whose backend answers each connection with one byte and
// closes; n connections through it, their client addresses in order.
std::vector<std::string> Churn(int port, int n, const std::function<void(int)>& at = {}) {
  std::vector<std::string> clients;
  for (int i = 0; i < n; ++i) {
    if (at) at(i);
    Fd c = Dial(port);
    if (!c) break;
    clients.push_back(LocalAddr(c.get()));
    ReadToEnd(c.get());
  }
  return clients;
}

// A backend that answers every connection with one byte, on a thread of
// its own for as long as it is in scope (also when an assertion returns
// early).
class ByteBackend {
 public:
  ByteBackend() : listener_(ListenLoopback(port_)), thread_([this] { serve(); }) {}
  ~ByteBackend() {
    stop_ = true;
    thread_.join();
  }
  int port() const { return port_; }

 private:
  void serve() {
    while (!stop_) {
      Fd c = AcceptWithin(listener_.get(), 100);
      if (c) SendAll(c.get(), "x");
    }
  }
  int port_ = 0;
  Fd listener_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

TEST_F(Observe, MovingTheFileUnderLoadLosesAndRepeatsNoLine) {
  ByteBackend backend;
  const int backendPort = backend.port();
  int port = FreePort();
  std::string log = dir_ / "conn.log";
  Start(json::array({TunnelOf(Side(port), Side(backendPort))}), log);
  const int n = 1500;
  std::vector<std::string> clients = Churn(port, n, [&](int i) {
    if (i == n / 3) {
      EXPECT_EQ(rename(log.c_str(), (log + ".1").c_str()), 0);
    } else if (i == 2 * n / 3) {
      EXPECT_EQ(rename(log.c_str(), (log + ".2").c_str()), 0);
    }
  });
  ASSERT_EQ(clients.size(), static_cast<size_t>(n));
  std::multiset<std::string> want(clients.begin(), clients.end()), got;
  auto deadline = std::chrono::steady_clock::now() + 10s;
  size_t lines[3] = {};
  while (std::chrono::steady_clock::now() < deadline) {
    got.clear();
    int k = 0;
    for (const std::string& f : {log + ".1", log + ".2", log}) {
      std::vector<std::string> ls = Lines(f);
      lines[k++] = ls.size();
      for (const std::string& l : ls) got.insert(ParseLine(l)["client"]);
    }
    if (got.size() >= want.size()) break;
    std::this_thread::sleep_for(50ms);
  }
  EXPECT_EQ(got, want);
  // Each file took a share: the moves were seen while the load went on.
  for (size_t l : lines) EXPECT_GT(l, 0u);
}

// With start lines, each connection has two lines, the start first.
TEST_F(Observe, StartLinesComeBeforeTheirEnds) {
  ByteBackend backend;
  const int backendPort = backend.port();
  int port = FreePort();
  std::string log = dir_ / "conn.log";
  Start(json::array({TunnelOf(Side(port), Side(backendPort))}), log, true);
  std::vector<std::string> clients = Churn(port, 20);
  ASSERT_EQ(clients.size(), 20u);
  auto deadline = std::chrono::steady_clock::now() + 10s;
  while (Lines(log).size() < 40 && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(20ms);
  std::map<std::string, std::vector<std::string>> seen;  // client: events in order
  for (const std::string& l : Lines(log)) {
    Fields f = ParseLine(l);
    seen[f["client"]].push_back(f.count("event") ? f["event"] : "end=" + f["end"]);
  }
  for (const std::string& c : clients) {
    EXPECT_EQ(seen[c], (std::vector<std::string>{"start", "end=backend"})) << c;
  }
}

TEST_F(Observe, ALogThatCannotKeepUpDropsLinesAndHoldsUpNoRelay) {
  ByteBackend backend;
  const int backendPort = backend.port();
  int port = FreePort();
  // A pipe that nobody reads yet: the writer blocks on it once it is full.
  std::string fifo = dir_ / "conn.fifo";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  Fd reader(open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
  ASSERT_TRUE(reader);
  Start(json::array({TunnelOf(Side(port), Side(backendPort))}), fifo);
  std::vector<std::thread> flood;
  std::atomic<int> relayed{0};
  for (int t = 0; t < 4; ++t) {
    flood.emplace_back([&] { relayed += static_cast<int>(Churn(port, 2500).size()); });
  }
  for (auto& t : flood) t.join();
  EXPECT_EQ(relayed.load(), 10000);  // every relay went through while the log was stuck
  std::string text = Scrape(metricsPort_);
  std::string dropped = Sample(text, "ferrulink_dropped_log_lines_total");
  ASSERT_FALSE(dropped.empty());
  EXPECT_GT(std::stoull(dropped), 0u);
  // Read again: the count of what was dropped comes with the lines.
  std::string all;
  auto deadline = std::chrono::steady_clock::now() + 10s;
  while (all.find("event=dropped lines=") == std::string::npos &&
         std::chrono::steady_clock::now() < deadline) {
    char buf[65536];
    ssize_t r = read(reader.get(), buf, sizeof buf);
    if (r > 0) {
      all.append(buf, static_cast<size_t>(r));
    } else {
      std::this_thread::sleep_for(10ms);
    }
  }
  size_t at = all.find("event=dropped lines=");
  ASSERT_NE(at, std::string::npos);
  EXPECT_GT(std::stoull(all.substr(at + 20)), 0u);
}

// syslog(3) writes to /dev/log, which this machine may not have and must
// not be changed: the program runs in a mount namespace of its own whose
// /dev is a folder of the test's, holding the usual devices and, as the
// test chooses, its datagram socket "log".
class Syslog : public Observe {
 protected:
  void SetUp() override {
    Command probe;
    probe.argv = {"unshare", "-m", "--propagation", "private", "true"};
    probe.inheritEnv = true;
    if (geteuid() != 0 || test::Run(probe).exitCode != 0) {
      GTEST_SKIP() << "needs root and unshare -m, to give the program a /dev/log of the test's own";
    }
    ASSERT_EQ(mkdir(dev_.c_str(), 0755), 0);
    for (const char* n : {"null", "zero", "full", "random", "urandom"})
      dir_.Write(std::string("dev/") + n, "");
    ASSERT_EQ(symlink("/proc/self/fd", (dev_ + "/fd").c_str()), 0);
  }

  // The command in its namespace, /dev bound to the test's folder.
  Command InOwnDev(Command cmd) const {
    static constexpr const char* kBindDev =
        "for n in null zero full random urandom; do mount --bind /dev/$n \"$0/$n\"; done\n"
        "mount --rbind \"$0\" /dev\n"
        "exec \"$@\"";
    std::vector<std::string> argv = {"unshare", "-m",   "--propagation", "private",
                                     "sh",      "-euc", kBindDev,        dev_};
    argv.insert(argv.end(), cmd.argv.begin(), cmd.argv.end());
    cmd.argv = argv;
    return cmd;
  }

  void StartLogging(const json& tunnels, const std::string& target) {
    Start(tunnels, target, false, [this](Command c) { return InOwnDev(std::move(c)); });
  }

  // Binds the socket that the program's /dev/log then is.
  Fd Listen() const {
    Fd fd(socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::string path = dev_ + "/log";
    std::snprintf(a.sun_path, sizeof a.sun_path, "%s", path.c_str());
    if (!fd || bind(fd.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return {};
    return fd;
  }

  struct Message {
    int pri = -1;  // the datagram's <PRI>: facility | priority
    std::string ident;
    Fields fields;
  };

  // The next message whose line has key=value, read within 10 s. A
  // datagram is "<PRI>TIME IDENT: LINE".
  static Message Await(int fd, const std::string& key, const std::string& value) {
    auto deadline = std::chrono::steady_clock::now() + 10s;
    while (std::chrono::steady_clock::now() < deadline) {
      pollfd p{fd, POLLIN, 0};
      if (poll(&p, 1, 100) != 1) continue;
      char buf[8192];
      ssize_t n = recv(fd, buf, sizeof buf, 0);
      if (n <= 0) continue;
      std::string d(buf, static_cast<size_t>(n));
      size_t close = d.find('>'), colon = d.find(": ");
      if (d[0] != '<' || close == std::string::npos || colon == std::string::npos) continue;
      Message m;
      m.pri = std::stoi(d.substr(1, close - 1));
      size_t space = d.rfind(' ', colon);
      m.ident = d.substr(space + 1, colon - space - 1);
      m.fields = ParseLine(d.substr(colon + 2));
      if (m.fields[key] == value) return m;
    }
    return {};
  }

  std::string dev_ = dir_ / "dev";
};

TEST_F(Syslog, LinesCarryTheFacilityAndAWarningForFailures) {
  struct Case {
    std::string target;
    int facility;
  };
  for (const Case& c : {Case{"syslog", LOG_DAEMON}, Case{"syslog:local3", LOG_LOCAL3}}) {
    SCOPED_TRACE(c.target);
    Fd log = Listen();
    ASSERT_TRUE(log);
    int backendPort = 0, deadPort = 0;
    Fd backend = ListenLoopback(backendPort);
    { Fd gone = ListenLoopback(deadPort); }
    int p[2] = {FreePort(), FreePort()};
    StartLogging(json::array({TunnelOf(Side(p[0]), Side(backendPort)), TunnelOf(Side(p[1]), Side(deadPort))}),
                 c.target);
    std::string ident = "ferrulink[" + std::to_string(child_->pid()) + "]";
    {
      Fd client = Dial(p[0]);
      Fd served = AcceptWithin(backend.get());
      ASSERT_TRUE(client && served);
      ASSERT_TRUE(SendAll(client.get(), "hi"));
      EXPECT_EQ(ReadUpTo(served.get(), 2), "hi");
      std::string addr = LocalAddr(client.get());
      client.reset();
      EXPECT_EQ(ReadToEnd(served.get()), "");
      served.reset();
      Message m = Await(log.get(), "client", addr);
      EXPECT_EQ(m.pri, c.facility | LOG_INFO);
      EXPECT_EQ(m.ident, ident);
      EXPECT_EQ(m.fields["tunnel"], Label(p[0], backendPort));
      EXPECT_EQ(m.fields["end"], "client");
      EXPECT_EQ(m.fields["up"], "2");
    }
    {
      Fd client = Dial(p[1]);
      ASSERT_TRUE(client);
      ReadToEnd(client.get());
      Message m = Await(log.get(), "client", LocalAddr(client.get()));
      EXPECT_EQ(m.pri, c.facility | LOG_WARNING);
      EXPECT_EQ(m.fields["end"], "dial");
    }
    TearDown();
    child_.reset();
    unlink((dev_ + "/log").c_str());
  }
}

TEST_F(Syslog, NoDaemonOrAStuckOneHoldsUpNoRelay) {
  ByteBackend backend;
  const int backendPort = backend.port();
  int port = FreePort();
  StartLogging(json::array({TunnelOf(Side(port), Side(backendPort))}), "syslog:local3");
  // Nothing at /dev/log: every line is lost, no relay waits for it.
  EXPECT_EQ(Churn(port, 300).size(), 300u);
  // A daemon that comes later gets the lines from then on.
  Fd log = Listen();
  ASSERT_TRUE(log);
  std::vector<std::string> one = Churn(port, 1);
  ASSERT_EQ(one.size(), 1u);
  EXPECT_EQ(Await(log.get(), "client", one[0]).pri, LOG_LOCAL3 | LOG_INFO);
  // A daemon that stops reading: the writer waits on its socket, the queue
  // fills and lines are dropped, the relays go on.
  std::string dropped;
  int relayed = 0, tried = 0;
  for (int round = 0; round < 20 && (dropped.empty() || dropped == "0"); ++round) {
    std::vector<std::thread> flood;
    std::atomic<int> n{0};
    for (int t = 0; t < 4; ++t) flood.emplace_back([&] { n += static_cast<int>(Churn(port, 500).size()); });
    for (auto& t : flood) t.join();
    relayed += n;
    tried += 2000;
    dropped = Sample(Scrape(metricsPort_), "ferrulink_dropped_log_lines_total");
  }
  EXPECT_EQ(relayed, tried);
  ASSERT_FALSE(dropped.empty());
  EXPECT_GT(std::stoull(dropped), 0u);
  // Read again: the count of what was dropped comes, as a warning.
  Message m = Await(log.get(), "event", "dropped");
  EXPECT_EQ(m.pri, LOG_LOCAL3 | LOG_WARNING);
  EXPECT_GT(std::stoull(m.fields["lines"]), 0u);
}

TEST_F(Observe, PrometheusScrapesTheCountsOfAKnownLoad) {
  if (access("/usr/bin/prometheus", X_OK) != 0 || access("/usr/bin/promtool", X_OK) != 0) {
    GTEST_SKIP() << "prometheus and promtool are not installed (scripts/install-deps installs them)";
  }
  ByteBackend backend;
  const int backendPort = backend.port();
  int port = FreePort();
  Start(json::array({TunnelOf(Side(port), Side(backendPort))}), dir_ / "conn.log");
  EXPECT_EQ(Churn(port, 7).size(), 7u);

  Outcome check = RunTool({"/usr/bin/promtool", "check", "metrics"}, Scrape(metricsPort_));
  EXPECT_EQ(check.exitCode, 0) << check.out << check.err;

  int promPort = FreePort();
  std::string conf = dir_.Write("prometheus.yml",
                                "global:\n  scrape_interval: 1s\nscrape_configs:\n"
                                "  - job_name: ferrulink\n    static_configs:\n"
                                "      - targets: ['127.0.0.1:" +
                                    std::to_string(metricsPort_) + "']\n");
  Command prom;
  prom.argv = {"/usr/bin/prometheus", "--config.file=" + conf, "--storage.tsdb.path=" + (dir_ / "tsdb"),
               "--web.listen-address=127.0.0.1:" + std::to_string(promPort)};
  prom.env = CleanEnv(dir_.path());
  prom.stdinNull = true;
  Child p(prom);
  std::string api = "http://127.0.0.1:" + std::to_string(promPort) + "/api/v1/query";
  auto query = [&api](const std::string& q) {
    return RunTool({"curl", "-s", "--max-time", "2", "-G", "--data-urlencode", "query=" + q, api}).out;
  };
  std::string answer;
  auto deadline = std::chrono::steady_clock::now() + 60s;
  while (std::chrono::steady_clock::now() < deadline) {
    answer = query("sum(ferrulink_connections_accepted_total)");
    if (answer.find("\"7\"") != std::string::npos) break;
    std::this_thread::sleep_for(500ms);
  }
  EXPECT_NE(answer.find("\"7\"]"), std::string::npos) << answer << p.err();
  std::string bytes = query("sum(ferrulink_bytes_total{direction=\"down\"})");
  EXPECT_NE(bytes.find("\"7\"]"), std::string::npos) << bytes;
  std::string ended = query("sum(ferrulink_connections_ended_total{end=\"backend\"})");
  EXPECT_NE(ended.find("\"7\"]"), std::string::npos) << ended;
  p.Signal(SIGTERM);
  p.Wait(20s);
}

}  // namespace
}  // namespace ferrulink::test

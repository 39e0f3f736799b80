// Certificate reload, graceful stop and socket activation through the
// built program: renewals under held connections, a broken renewal, the
// drain on SIGTERM, and listeners passed with LISTEN_FDS.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <signal.h>
#include <sys/resource.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <thread>

#include "config/codec.hpp"
#include "support/tls_test_pki.hpp"
#include "support/tunnel_net.hpp"

namespace ferrulink::test {
namespace {

// A TLS client connection through the tunnel that does not check the
// server; cn: the common name of the certificate it was shown.
struct TlsClient {
  Fd fd;
  std::unique_ptr<SSL, decltype(&SSL_free)> ssl{nullptr, SSL_free};
  std::string cn;

  bool roundTrip(int backendFd, const std::string& text) {
    if (SSL_write(ssl.get(), text.data(), static_cast<int>(text.size())) != static_cast<int>(text.size())) {
      return false;
    }
    if (ReadUpTo(backendFd, text.size()) != text || !SendAll(backendFd, text)) return false;
    std::string got(text.size(), '\0');
    size_t have = 0;
    while (have < got.size()) {
      int n = SSL_read(ssl.get(), got.data() + have, static_cast<int>(got.size() - have));
      if (n <= 0) return false;
      have += static_cast<size_t>(n);
    }
    return got == text;
  }
};

SSL_CTX* clientCtx() {
  static SSL_CTX* ctx = [] {
    SSL_CTX* c = SSL_CTX_new(TLS_client_method());
    SSL_CTX_set_verify(c, SSL_VERIFY_NONE, nullptr);
    return c;
  }();
  return ctx;
}

std::optional<TlsClient> connectTls(int port, SSL_SESSION* resume = nullptr) {
  TlsClient c;
  c.fd = Dial(port);
  if (!c.fd) return std::nullopt;
  c.ssl.reset(SSL_new(clientCtx()));
  SSL_set_fd(c.ssl.get(), c.fd.get());
  if (resume) SSL_set_session(c.ssl.get(), resume);
  if (SSL_connect(c.ssl.get()) != 1) return std::nullopt;
  X509* peer = SSL_get0_peer_certificate(c.ssl.get());
  char cn[256] = {};
  if (peer) X509_NAME_get_text_by_NID(X509_get_subject_name(peer), NID_commonName, cn, sizeof cn);
  c.cn = cn;
  return c;
}

// The common name a fresh handshake shows; the backend takes and drops it.
std::string shownName(int port, int backend) {
  auto c = connectTls(port);
  if (!c) return "(no handshake)";
  Fd served = AcceptWithin(backend);
  if (!served || !c->roundTrip(served.get(), "n")) return "(no relay)";
  return c->cn;
}

void install(const TempDir& dir, const std::string& cert, const std::string& key) {
  // Renamed into place, as a certificate tool does it.
  dir.Write("new.pem", cert);
  dir.Write("new.key", key);
  ASSERT_EQ(rename((dir.path() + "/new.pem").c_str(), (dir.path() + "/cur.pem").c_str()), 0);
  ASSERT_EQ(rename((dir.path() + "/new.key").c_str(), (dir.path() + "/cur.key").c_str()), 0);
}

std::string tlsTunnel(const TempDir& dir, int port, int backendPort) {
  return R"({"listen": {"address": "127.0.0.1", "port": )" + std::to_string(port) +
         R"(, "certs": [{"cert": ")" + dir.path() + R"(/cur.pem", "key": ")" + dir.path() +
         R"(/cur.key"}]}, "connect": {"address": "127.0.0.1", "port": )" + std::to_string(backendPort) + "}}";
}

TEST(Reload, RenewalUnderHeldConnectionsAndABrokenKeyKeepsTheOld) {
  const Pki& pki = Pki::Get();
  TempDir dir;
  install(dir, pki.Chain("server"), pki.Key("server"));
  int backendPort = 0;
  Fd backend = ListenLoopback(backendPort);
  int port = FreePort();
  std::string config =
      R"({"reload-signal": "SIGHUP", "tunnels": [)" + tlsTunnel(dir, port, backendPort) + "]}";
  Child child(ForegroundCommand(dir, config));
  ASSERT_TRUE(child.WaitForErr("Start successfully."));

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__) || INTPTR_MAX == INT32_MAX
  constexpr int kHeld = 200;  // each handshake is slow there (a sanitizer, or 32-bit ARM emulated)
#else
  constexpr int kHeld = 1000;
#endif
  // Two descriptors a held connection on the test's side too.
  rlimit files{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &files), 0);
  if (files.rlim_cur < 4 * kHeld && files.rlim_max >= 4 * kHeld) {
    files.rlim_cur = 4 * kHeld;
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &files), 0);
  }
  std::vector<TlsClient> clients;
  std::vector<Fd> served;
  for (int i = 0; i < kHeld; ++i) {
    auto c = connectTls(port);
    ASSERT_TRUE(c) << i;
    Fd s = AcceptWithin(backend.get());
    ASSERT_TRUE(s) << i;
    ASSERT_TRUE(c->roundTrip(s.get(), "a")) << i;
    EXPECT_EQ(c->cn, "server");
    clients.push_back(std::move(*c));
    served.push_back(std::move(s));
  }

  // A session ticket issued before the renewal (read with the first reply).
  std::unique_ptr<SSL_SESSION, decltype(&SSL_SESSION_free)> ticket(SSL_get1_session(clients[0].ssl.get()),
                                                                   SSL_SESSION_free);
  ASSERT_TRUE(ticket && SSL_SESSION_is_resumable(ticket.get()));

  // New handshakes go on while the files are replaced and the contexts
  // swapped: each one shows the old certificate or the new, none fails.
  std::atomic<bool> swapping{true};
  std::vector<std::string> during;
  std::thread handshakes([&] {
    for (int i = 0; i < 500 && (swapping || during.empty()); ++i)
      during.push_back(shownName(port, backend.get()));
  });
  install(dir, pki.Pem("rsa"), pki.Key("rsa"));
  child.Signal(SIGHUP);
  // Bounded generously: under a sanitizer the handshakes beside it are slow.
  bool reloaded = child.WaitForErr("SUCCESS: Reload successfully: 1 of 1 tunnels renewed.\n", 60s);
  swapping = false;
  handshakes.join();
  ASSERT_TRUE(reloaded) << child.err();
  for (const std::string& name : during) ASSERT_TRUE(name == "server" || name == "rsa server") << name;
  for (int i = 0; i < kHeld; ++i) ASSERT_TRUE(clients[i].roundTrip(served[i].get(), "after")) << i;
  for (int i = 0; i < 20; ++i) EXPECT_EQ(shownName(port, backend.get()), "rsa server");
  {
    auto resumed = connectTls(port, ticket.get());
    ASSERT_TRUE(resumed);
    Fd s = AcceptWithin(backend.get());
    ASSERT_TRUE(s && resumed->roundTrip(s.get(), "r"));
    EXPECT_EQ(SSL_session_reused(resumed->ssl.get()), 1) << "the ticket keys did not survive the reload";
  }

  // A key that does not belong to the certificate: the renewal is refused.
  install(dir, pki.Chain("server"), pki.Key("rsa"));
  child.Signal(SIGHUP);
  ASSERT_TRUE(child.WaitForErr("Failed to reload certificates of tunnel"));
  EXPECT_EQ(shownName(port, backend.get()), "rsa server");
  // A file that is gone: the same.
  ASSERT_EQ(unlink((dir.path() + "/cur.key").c_str()), 0);
  child.Signal(SIGHUP);
  ASSERT_TRUE(child.WaitForErr("/cur.key.\n"));
  EXPECT_EQ(shownName(port, backend.get()), "rsa server");
  for (int i = 0; i < kHeld; ++i) ASSERT_TRUE(clients[i].roundTrip(served[i].get(), "z")) << i;

  child.Signal(SIGTERM);
  Outcome o = child.Wait();
  EXPECT_EQ(o.exitCode, 0);
  std::string label =
      "<127.0.0.1:" + std::to_string(port) + " -> 127.0.0.1:" + std::to_string(backendPort) + ">";
  EXPECT_NE(o.err.find("WARNING: Failed to reload certificates of tunnel " + label +
                       " from file: " + dir.path() + "/cur.key.\n"),
            std::string::npos)
      << o.err;
  // One line per reload: the success, then a warning each.
  EXPECT_EQ(o.err.find("SUCCESS: Reload successfully"), o.err.rfind("SUCCESS: Reload successfully"));
}

// The background process got the files' texts with the configuration and
// reads the files itself at a reload, as the user it runs as.
TEST(Reload, TheBackgroundProcessReadsTheFilesItWasHandedTheNamesOf) {
  const Pki& pki = Pki::Get();
  TempDir dir;
  install(dir, pki.Chain("server"), pki.Key("server"));
  int backendPort = 0;
  Fd backend = ListenLoopback(backendPort);
  int port = FreePort();
  std::string tunnel =
      R"({"listen": {"address": "127.0.0.1", "port": )" + std::to_string(port) + R"(, "certs": [{"cert": ")" +
      dir.path() + R"(/cur.pem", "key": ")" + dir.path() + R"(/cur.key", "cert_pem": )" +
      EncodeJsonString(pki.Chain("server")) + R"(, "key_pem": )" + EncodeJsonString(pki.Key("server")) +
      R"(}]}, "connect": {"address": "127.0.0.1", "port": )" + std::to_string(backendPort) + "}}";
  Command cmd = ForegroundCommand(dir, R"({"reload-signal": "SIGUSR1", "tunnels": [)" + tunnel + "]}");
  cmd.argv[1] = "--daemon";
  Child child(cmd);
  ASSERT_TRUE(child.WaitForErr("Start successfully."));
  EXPECT_EQ(shownName(port, backend.get()), "server");
  install(dir, pki.Pem("rsa"), pki.Key("rsa"));
  child.Signal(SIGUSR1);
  ASSERT_TRUE(child.WaitForErr("SUCCESS: Reload successfully: 1 of 1 tunnels renewed.\n"));
  EXPECT_EQ(shownName(port, backend.get()), "rsa server");
  child.Signal(SIGTERM);
  EXPECT_EQ(child.Wait().exitCode, 0);
}

// A renewed key encrypted with the same pass phrase, typed at start-up once.
TEST(Reload, ThePassPhraseTypedAtStartDecryptsTheRenewedKey) {
  TempDir dir;
  auto make = [&dir](const std::string& cn) {
    Shell("set -e; cd '" + dir.path() + "'\n" +
          "openssl req -x509 -newkey rsa:2048 -nodes -keyout plain.key -out new.pem -subj /CN=" + cn +
          " -days 2 2>/dev/null\n" +
          "openssl rsa -in plain.key -traditional -aes128 -passout pass:renew-phrase -out new.key "
          "2>/dev/null\n" +
          "mv new.pem cur.pem; mv new.key cur.key\n");
  };
  make("first");
  int backendPort = 0;
  Fd backend = ListenLoopback(backendPort);
  int port = FreePort();
  Command cmd = ForegroundCommand(
      dir, R"({"reload-signal": "SIGHUP", "tunnels": [)" + tlsTunnel(dir, port, backendPort) + "]}");
  cmd.stdinNull = false;
  cmd.input = "renew-phrase\n";
  Child child(cmd);
  ASSERT_TRUE(child.WaitForErr("Start successfully."));
  EXPECT_EQ(shownName(port, backend.get()), "first");
  make("second");
  child.Signal(SIGHUP);
  ASSERT_TRUE(child.WaitForErr("SUCCESS: Reload successfully: 1 of 1 tunnels renewed.\n"));
  EXPECT_EQ(shownName(port, backend.get()), "second");
  child.Signal(SIGTERM);
  EXPECT_EQ(child.Wait().exitCode, 0);
}

TEST(Reload, TheSignalKeepsItsDefaultEffectUnlessConfigured) {
  struct Case {
    std::string key;
    int sig;
    bool survives;
  };
  for (const Case& c : {Case{"", SIGHUP, false}, Case{"SIGUSR1", SIGHUP, false},
                        Case{"SIGUSR1", SIGUSR1, true}, Case{"", SIGUSR1, false}}) {
    SCOPED_TRACE(c.key + " " + std::to_string(c.sig));
    TempDir dir;
    int backendPort = 0;
    Fd backend = ListenLoopback(backendPort);
    nlohmann::json top = nlohmann::json::object();
    if (!c.key.empty()) top["reload-signal"] = c.key;
    Child child(
        ForegroundCommand(dir, ConfigOf({TunnelOf("127.0.0.1", FreePort(), "127.0.0.1", backendPort)}, top)));
    ASSERT_TRUE(child.WaitForErr("Start successfully."));
    child.Signal(c.sig);
    if (c.survives) {
      // A plain tunnel has no files: the reload renews nothing and says so.
      ASSERT_TRUE(child.WaitForErr("SUCCESS: Reload successfully: 0 of 0 tunnels renewed.\n"));
      child.Signal(SIGTERM);
    }
    Outcome o = child.Wait();
    EXPECT_EQ(o.signal, c.survives ? 0 : c.sig);
  }
}

TEST(Reload, KeysWithValuesTheServiceCannotUseEndItAtStart) {
  for (const std::string& keys :
       {std::string(R"("reload-signal": "HUP")"), std::string(R"("drain-timeout": -1)")}) {
    TempDir dir;
    Outcome o = test::Run(ForegroundCommand(dir, "{" + keys + R"(, "tunnels": []})"));
    EXPECT_EQ(o.exitCode, 2) << keys;
    EXPECT_NE(o.err.find("ABORTED: The "), std::string::npos) << o.err;
  }
}

// A plain tunnel with a drain time; one connection held across SIGTERM.
TEST(Drain, SigtermRefusesNewClientsAndWaitsForTheLastConnectionOrTheDrainTime) {
  for (bool finish : {true, false}) {
    SCOPED_TRACE(finish ? "the connection ends" : "the drain time passes");
    TempDir dir;
    int backendPort = 0;
    Fd backend = ListenLoopback(backendPort);
    int port = FreePort();
    Child child(ForegroundCommand(dir, ConfigOf({TunnelOf("127.0.0.1", port, "127.0.0.1", backendPort)},
                                                {{"drain-timeout", finish ? 60 : 1}})));
    ASSERT_TRUE(child.WaitForErr("Start successfully."));
    Fd client = Dial(port);
    Fd served = AcceptWithin(backend.get());
    ASSERT_TRUE(client && served);
    ASSERT_TRUE(SendAll(client.get(), "x") && ReadUpTo(served.get(), 1) == "x");

    child.Signal(SIGTERM);
    // Not accepting any more: the listener is closed, so a new client is
    // refused. Those that came before the close are relayed, then closed.
    std::vector<Fd> early;
    bool refused = false;
    for (int i = 0; i < 100 && !refused; ++i) {
      Fd late = Dial(port, false, std::chrono::milliseconds(0));
      refused = !late;
      if (late) early.push_back(std::move(late));
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    EXPECT_TRUE(refused);
    early.clear();
    while (Fd s = AcceptWithin(backend.get(), 200)) {
    }
    if (finish) {
      ASSERT_TRUE(SendAll(served.get(), "y") && ReadUpTo(client.get(), 1) == "y");
      EXPECT_TRUE(child.Running());
      client = Fd();
      served = Fd();
    }
    Outcome o = child.Wait(std::chrono::seconds(20));
    EXPECT_FALSE(o.timedOut);
    EXPECT_EQ(o.exitCode, 0);
    ASSERT_FALSE(o.out.empty());
    EXPECT_EQ(o.out.back(), '\n');
    EXPECT_EQ(o.err, "SUCCESS: Start successfully.\n");
  }
}

// The program started as a service manager starts it: the listening socket
// at descriptor 3, LISTEN_FDS and LISTEN_PID naming the program's process.
Command activated(const TempDir& dir, int passedFd, const std::string& config) {
  Command cmd = ForegroundCommand(dir, config);
  std::vector<std::string> argv = {"python3", "-c",
                                   "import os, sys\n"
                                   "os.dup2(int(sys.argv[1]), 3)\n"
                                   "os.environ['LISTEN_FDS'] = '1'\n"
                                   "os.environ['LISTEN_PID'] = str(os.getpid())\n"
                                   "os.execv(sys.argv[2], sys.argv[2:])\n",
                                   std::to_string(passedFd)};
  argv.insert(argv.end(), cmd.argv.begin(), cmd.argv.end());
  cmd.argv = argv;
  cmd.env.push_back("PATH=/usr/bin:/bin");
  return cmd;
}

TEST(SocketActivation, PassedListenerIsTakenAndOutlivesARestart) {
  int backendPort = 0;
  Fd backend = ListenLoopback(backendPort);
  int port = 0;
  Fd passed = ListenLoopback(port);  // the service manager's socket
  int inherited = fcntl(passed.get(), F_DUPFD, 10);
  ASSERT_GE(inherited, 0);
  Fd inheritedFd(inherited);
  int own = FreePort();
  std::string config = ConfigOf({TunnelOf("127.0.0.1", port, "127.0.0.1", backendPort),
                                 TunnelOf("127.0.0.1", own, "127.0.0.1", backendPort)},
                                {{"drain-timeout", 30}});
  TempDir dir;
  Child first(activated(dir, inherited, config));
  // The port is bound already: it starts only by taking the passed socket.
  ASSERT_TRUE(first.WaitForErr("Start successfully.")) << first.Wait().err;
  Fd held = Dial(port);
  Fd heldServed = AcceptWithin(backend.get());
  ASSERT_TRUE(held && heldServed);
  ASSERT_TRUE(SendAll(held.get(), "h") && ReadUpTo(heldServed.get(), 1) == "h");
  Fd ownClient = Dial(own);
  Fd ownServed = AcceptWithin(backend.get());
  ASSERT_TRUE(ownClient && ownServed);

  // Stopping: the old process drains, and a client that comes meanwhile
  // waits in the passed socket's queue for the next process.
  first.Signal(SIGTERM);
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_TRUE(first.Running());
  Fd waiting = Dial(port, false, std::chrono::milliseconds(0));
  ASSERT_TRUE(waiting);
  ASSERT_TRUE(SendAll(waiting.get(), "w"));
  ASSERT_TRUE(SendAll(heldServed.get(), "g") && ReadUpTo(held.get(), 1) == "g");
  held = Fd();
  heldServed = Fd();
  ownClient = Fd();
  ownServed = Fd();
  Outcome o = first.Wait(std::chrono::seconds(20));
  EXPECT_EQ(o.exitCode, 0);

  Child second(activated(dir, inherited, config));
  ASSERT_TRUE(second.WaitForErr("Start successfully."));
  Fd waitingServed = AcceptWithin(backend.get());
  ASSERT_TRUE(waitingServed);
  EXPECT_EQ(ReadUpTo(waitingServed.get(), 1), "w");
  second.Signal(SIGINT);
  EXPECT_EQ(second.Wait().exitCode, 0);
}

}  // namespace
}  // namespace ferrulink::test

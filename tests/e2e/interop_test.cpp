// Other TLS implementations' tools as peers of the program: `openssl
// s_client` and curl as clients of a TLS listener, `openssl s_server` as the
// backend of a TLS dial; TLS 1.2 and 1.3, RSA and ECDSA certificates.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <thread>
#include <vector>

#include "support/peers.hpp"
#include "support/tls_test_pki.hpp"

namespace ferrulink::test {
namespace {

using nlohmann::json;

struct KeyType {
  const char* name;
  std::string stem;  // of the test PKI's files
  bool chained;      // issued by the intermediate, which goes beside the leaf
  const char* kx12;  // how a TLS 1.2 suite for this key starts
  const char* bits;  // how s_client describes the server's key
};

struct Version {
  const char* name;  // as the tools print it
  const char* flag;  // s_client and s_server
  std::vector<std::string> curl;
};

const KeyType kKeyTypes[] = {{"ECDSA", "server", true, "ECDHE-ECDSA-", "Server public key is 256 bit"},
                             {"RSA", "rsa", false, "ECDHE-RSA-", "Server public key is 2048 bit"}};

const Version kVersions[] = {{"TLSv1.2", "-tls1_2", {"--tlsv1.2", "--tls-max", "1.2"}},
                             {"TLSv1.3", "-tls1_3", {"--tlsv1.3"}}};

bool has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// A plain backend for one client at a time: an HTTP GET gets a page, every
// line gets "echo: " and the line back, and after the line "end" (or the
// page) it ends its stream and waits for the relay to close.
class Responder {
 public:
  static constexpr const char* kBody = "served through the tunnel\n";

  Responder() : listener_(ListenLoopback(port_)), thread_([this] { run(); }) {}
  ~Responder() {
    stop_ = true;
    thread_.join();
  }
  int port() const { return port_; }

 private:
  void run() {
    while (!stop_) {
      Fd c = AcceptWithin(listener_.get(), 50);
      if (!c) continue;
      BoundWaits(c.get(), 5);
      serve(c.get());
      shutdown(c.get(), SHUT_WR);
      ReadToEnd(c.get());
    }
  }
  static void serve(int fd) {
    const std::string body = kBody;
    std::string line;
    for (char ch; recv(fd, &ch, 1, 0) == 1;) {
      line += ch;
      if (line.starts_with("GET ")) {
        if (!line.ends_with("\r\n\r\n")) continue;
        SendAll(fd, "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) +
                        "\r\nConnection: close\r\n\r\n" + body);
        return;
      }
      if (ch != '\n') continue;
      if (!SendAll(fd, "echo: " + line) || line == "end\n") return;
      line.clear();
    }
  }

  int port_ = 0;
  Fd listener_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// The program in the foreground on the tunnels, until the test ends.
std::unique_ptr<Child> startProgram(const TempDir& dir, const json& tunnels, const std::vector<int>& ports) {
  auto child = std::make_unique<Child>(ForegroundCommand(dir, ConfigOf(tunnels)));
  EXPECT_TRUE(child->WaitForErr("Start successfully.")) << child->err();
  for (int port : ports) EXPECT_TRUE(WaitListening(port)) << port;
  return child;
}

TEST(Interop, OpensslAndCurlThroughATlsListener) {
  const Pki& pki = Pki::Get();
  TempDir dir;
  Responder backend;
  json tunnels = json::array();
  std::vector<int> ports;
  for (const KeyType& k : kKeyTypes) {
    std::string chain = dir.Write(k.stem + "-chain.pem", k.chained ? pki.Chain(k.stem) : pki.Pem(k.stem));
    ports.push_back(FreePort());
    json certs = json::array({{{"cert", chain}, {"key", pki.Path(k.stem + ".key")}}});
    tunnels.push_back(TunnelOf(Side(ports.back(), {{"certs", certs}}), Side(backend.port())));
  }
  std::unique_ptr<Child> program = startProgram(dir, tunnels, ports);
  for (size_t i = 0; i < std::size(kKeyTypes); ++i) {
    const KeyType& k = kKeyTypes[i];
    const std::string port = std::to_string(ports[i]);
    for (const Version& v : kVersions) {
      SCOPED_TRACE(std::string(k.name) + ", " + v.name);
      Outcome s = RunTool(
          {"openssl", "s_client", "-connect", "127.0.0.1:" + port, "-servername", "localhost", "-CAfile",
           pki.Path("root.pem"), "-verify_hostname", "localhost", "-verify_return_error", v.flag, "-ign_eof"},
          "a line for the backend\nend\n", 20s);
      EXPECT_TRUE(has(s.out, std::string("New, ") + v.name + ", Cipher is ")) << s.out << s.err;
      EXPECT_TRUE(has(s.out, std::string("Protocol  : ") + v.name)) << s.out;
      EXPECT_TRUE(has(s.out, "Verify return code: 0 (ok)")) << s.out;
      EXPECT_TRUE(has(s.out, k.bits)) << s.out;
      if (v.name == std::string("TLSv1.2")) {
        EXPECT_TRUE(has(s.out, std::string("Cipher is ") + k.kx12)) << s.out;
      }
      EXPECT_TRUE(has(s.out, "echo: a line for the backend\n")) << s.out;

      std::vector<std::string> curl = {"curl",       "-q",
                                       "-sS",        "-v",
                                       "--noproxy",  "*",
                                       "--max-time", "10",
                                       "--cacert",   pki.Path("root.pem"),
                                       "--resolve",  "localhost:" + port + ":127.0.0.1"};
      curl.insert(curl.end(), v.curl.begin(), v.curl.end());
      curl.push_back("https://localhost:" + port + "/");
      Outcome c = RunTool(curl, "", 20s);
      EXPECT_EQ(c.exitCode, 0) << c.err;
      EXPECT_EQ(c.out, Responder::kBody);
      EXPECT_TRUE(has(c.err, std::string("SSL connection using ") + v.name + " / ")) << c.err;
      if (v.name == std::string("TLSv1.2")) {
        EXPECT_TRUE(has(c.err, std::string(" / ") + k.kx12)) << c.err;
      }
    }
  }
  EXPECT_FALSE(has(program->err(), "WARNING")) << program->err();
}

// s_client on a listener with an ECDSA and an RSA pair, in either order: a
// client that can use one key type only gets that pair (by its TLS 1.2
// suites or its TLS 1.3 signature algorithms), and one that asks for
// records of at most 512 bytes gets no larger one (s_client refuses one
// with "data length too long").
TEST(Interop, OpensslClientsOfAListenerWithBothKeyTypes) {
  const Pki& pki = Pki::Get();
  TempDir dir;
  Responder backend;
  json ecdsa = {{"cert", dir.Write("server-chain.pem", pki.Chain("server"))},
                {"key", pki.Path("server.key")}};
  json rsa = {{"cert", pki.Path("rsa.pem")}, {"key", pki.Path("rsa.key")}};
  const int ports[] = {FreePort(), FreePort()};
  json tunnels =
      json::array({TunnelOf(Side(ports[0], {{"certs", json::array({ecdsa, rsa})}}), Side(backend.port())),
                   TunnelOf(Side(ports[1], {{"certs", json::array({rsa, ecdsa})}}), Side(backend.port()))});
  std::unique_ptr<Child> program = startProgram(dir, tunnels, {ports[0], ports[1]});
  const std::string rsaKey = kKeyTypes[1].bits, ecdsaKey = kKeyTypes[0].bits;
  struct Case {
    const char* name;
    std::vector<std::string> flags;
    std::string key;  // empty: the first pair's
  } cases[] = {
      {"TLS 1.2, ECDHE-RSA suites only", {"-tls1_2", "-cipher", "ECDHE-RSA-AES128-GCM-SHA256"}, rsaKey},
      {"TLS 1.2, ECDHE-ECDSA suites only", {"-tls1_2", "-cipher", "ECDHE-ECDSA-AES256-GCM-SHA384"}, ecdsaKey},
      {"TLS 1.3, RSA-PSS signatures only",
       {"-tls1_3", "-sigalgs", "rsa_pss_rsae_sha256:rsa_pss_rsae_sha384"},
       rsaKey},
      {"TLS 1.3, ECDSA signatures only", {"-tls1_3", "-sigalgs", "ecdsa_secp256r1_sha256"}, ecdsaKey},
      {"TLS 1.2, records of at most 512 bytes", {"-tls1_2", "-maxfraglen", "512"}, ""},
      {"TLS 1.3, records of at most 512 bytes", {"-tls1_3", "-maxfraglen", "512"}, ""},
  };
  const std::string line = std::string(5000, 'w') + "\n";
  for (int order = 0; order < 2; ++order) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.name) + (order == 0 ? ", ECDSA pair first" : ", RSA pair first"));
      std::vector<std::string> argv = {"openssl",
                                       "s_client",
                                       "-connect",
                                       "127.0.0.1:" + std::to_string(ports[order]),
                                       "-servername",
                                       "localhost",
                                       "-CAfile",
                                       pki.Path("root.pem"),
                                       "-verify_hostname",
                                       "localhost",
                                       "-verify_return_error",
                                       "-ign_eof"};
      argv.insert(argv.end(), c.flags.begin(), c.flags.end());
      Outcome s = RunTool(argv, line + "end\n", 20s);
      EXPECT_TRUE(has(s.out, "Verify return code: 0 (ok)")) << s.out << s.err;
      EXPECT_TRUE(has(s.out, c.key.empty() ? (order == 0 ? ecdsaKey : rsaKey) : c.key)) << s.out;
      EXPECT_TRUE(has(s.out, "echo: " + line + "echo: end\n")) << s.out << s.err;
    }
  }
  // The limit binds a resumed TLS 1.3 session too.
  const std::string session = dir / "session.pem";
  for (const char* flag : {"-sess_out", "-sess_in"}) {
    SCOPED_TRACE(flag);
    Outcome s = RunTool({"openssl", "s_client", "-connect", "127.0.0.1:" + std::to_string(ports[0]),
                         "-servername", "localhost", "-CAfile", pki.Path("root.pem"), "-tls1_3",
                         "-maxfraglen", "512", flag, session, "-ign_eof"},
                        line + "end\n", 20s);
    EXPECT_TRUE(has(s.out, flag == std::string("-sess_in") ? "Reused, TLSv1.3" : "New, TLSv1.3")) << s.out;
    EXPECT_TRUE(has(s.out, "echo: " + line + "echo: end\n")) << s.out << s.err;
  }
  EXPECT_FALSE(has(program->err(), "WARNING")) << program->err();
}

// `openssl s_server` behind a tunnel that dials it with TLS and verifies it
// by name: its status page (-www) reports what was negotiated, its echo
// (-rev) answers each line reversed and reports it on its own output.
TEST(Interop, TunnelDialsOpensslServer) {
  const Pki& pki = Pki::Get();
  TempDir dir;
  struct Case {
    KeyType key;
    const Version* version;
    bool www;
    int port = 0, backendPort = 0;
    std::unique_ptr<Child> server;
  };
  std::vector<Case> cases;
  for (const KeyType& k : kKeyTypes) {
    for (const Version& v : kVersions) {
      for (bool www : {true, false}) cases.push_back({k, &v, www, 0, 0, nullptr});
    }
  }
  json tunnels = json::array();
  std::vector<int> ports;
  for (Case& c : cases) {
    c.backendPort = FreePort();
    std::vector<std::string> argv = {"openssl",
                                     "s_server",
                                     "-accept",
                                     "127.0.0.1:" + std::to_string(c.backendPort),
                                     "-cert",
                                     pki.Path(c.key.stem + ".pem"),
                                     "-key",
                                     pki.Path(c.key.stem + ".key"),
                                     c.version->flag,
                                     "-naccept",
                                     "1",
                                     c.www ? "-www" : "-rev"};
    if (c.key.chained) argv.insert(argv.end(), {"-cert_chain", pki.Path("int.pem")});
    Command cmd;
    cmd.argv = argv;
    cmd.inheritEnv = true;
    cmd.stdinNull = true;
    c.server = std::make_unique<Child>(cmd);
    ASSERT_TRUE(c.server->WaitForOut("ACCEPT")) << c.server->err();
    c.port = FreePort();
    ports.push_back(c.port);
    tunnels.push_back(TunnelOf(
        Side(c.port),
        Side(c.backendPort, {{"tls", true}, {"ca", {pki.Path("root.pem")}}, {"server-name", "localhost"}})));
  }
  std::unique_ptr<Child> program = startProgram(dir, tunnels, ports);
  for (Case& c : cases) {
    SCOPED_TRACE(std::string(c.key.name) + ", " + c.version->name + (c.www ? ", -www" : ", -rev"));
    const bool tls12 = c.version->name == std::string("TLSv1.2");
    Fd client = Dial(c.port);
    ASSERT_TRUE(client);
    if (c.www) {
      ASSERT_TRUE(SendAll(client.get(), "GET / HTTP/1.0\r\n\r\n"));
      bool ended = false;
      std::string page = ReadToEnd(client.get(), &ended);
      EXPECT_TRUE(ended);
      EXPECT_TRUE(has(page, "HTTP/1.0 200 ok")) << page << program->err();
      EXPECT_TRUE(has(page, std::string("New, ") + c.version->name + ", Cipher is ")) << page;
      EXPECT_TRUE(has(page, std::string("Protocol  : ") + c.version->name)) << page;
      if (tls12) {
        EXPECT_TRUE(has(page, std::string("Cipher is ") + c.key.kx12)) << page;
      }
    } else {
      const std::string line = "bytes both ways through the tunnel";
      ASSERT_TRUE(SendAll(client.get(), line + "\n"));
      std::string reversed(line.rbegin(), line.rend());
      EXPECT_EQ(ReadUpTo(client.get(), line.size() + 1), reversed + "\n") << program->err();
    }
    // The relay passes each end of stream on; it closes when both have ended.
    client.reset();
    Outcome o = c.server->Wait(10s);
    EXPECT_EQ(o.exitCode, 0) << o.out << o.err;
    if (!c.www) {
      EXPECT_TRUE(has(o.err, std::string("Protocol version: ") + c.version->name)) << o.err;
      if (tls12) {
        EXPECT_TRUE(has(o.err, std::string("Ciphersuite: ") + c.key.kx12)) << o.err;
      }
    }
  }
  EXPECT_FALSE(has(program->err(), "WARNING")) << program->err();
}

// Waits until the child's output (both streams) holds text n times.
bool waitForOutput(Child& child, const std::string& text, size_t n = 1) {
  auto deadline = std::chrono::steady_clock::now() + 10s;
  while (CountOf(child.out(), text) + CountOf(child.err(), text) < n) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    child.WaitForErr("\x01", 50ms);  // collects what was written
  }
  return true;
}

// New keys in the middle of a relay, from the openssl tools on both of the
// program's TLS sides. TLS 1.3 key updates ("K" also asks the program to
// update its own keys, "k" does not) are followed, and bytes go on flowing
// both ways after each. A TLS 1.2 backend's request to renegotiate ("r")
// is refused, as a client that never renegotiates does: that relay ends.
TEST(Interop, NewKeysInTheMiddleOfARelay) {
  const Pki& pki = Pki::Get();
  TempDir dir;
  Responder backend;
  const std::string chain = dir.Write("server-chain.pem", pki.Chain("server"));
  struct Backend {
    const char* version;
    std::vector<std::string> commands;
    bool refused;
    int port, tunnelPort;
    std::unique_ptr<Child> server;
  } backends[] = {{"-tls1_3", {"K", "k", "K"}, false, FreePort(), FreePort(), nullptr},
                  {"-tls1_2", {"r"}, true, FreePort(), FreePort(), nullptr}};
  const int listenPort = FreePort();
  json tunnels = json::array({TunnelOf(
      Side(listenPort, {{"certs", json::array({{{"cert", chain}, {"key", pki.Path("server.key")}}})}}),
      Side(backend.port()))});
  std::vector<int> ports = {listenPort};
  for (Backend& b : backends) {
    Command cmd;
    // Line-buffered, so that its report of each command shows at once.
    cmd.argv = {"stdbuf",
                "-oL",
                "openssl",
                "s_server",
                "-accept",
                "127.0.0.1:" + std::to_string(b.port),
                "-cert",
                pki.Path("server.pem"),
                "-cert_chain",
                pki.Path("int.pem"),
                "-key",
                pki.Path("server.key"),
                b.version,
                "-naccept",
                "1"};
    cmd.inheritEnv = true;
    b.server = std::make_unique<Child>(cmd);
    ASSERT_TRUE(b.server->WaitForOut("ACCEPT")) << b.server->err();
    tunnels.push_back(TunnelOf(
        Side(b.tunnelPort),
        Side(b.port, {{"tls", true}, {"ca", {pki.Path("root.pem")}}, {"server-name", "localhost"}})));
    ports.push_back(b.tunnelPort);
  }
  std::unique_ptr<Child> program = startProgram(dir, tunnels, ports);

  {
    SCOPED_TRACE("s_client updates its keys towards the TLS listener");
    Command cmd;
    cmd.argv = {"openssl",
                "s_client",
                "-connect",
                "127.0.0.1:" + std::to_string(listenPort),
                "-servername",
                "localhost",
                "-CAfile",
                pki.Path("root.pem"),
                "-verify_return_error",
                "-tls1_3"};
    cmd.inheritEnv = true;
    Child client(cmd);
    client.WriteInput("before\n");
    ASSERT_TRUE(waitForOutput(client, "echo: before\n")) << client.out() << client.err() << program->err();
    const char* const updates[] = {"K", "k", "K"};
    for (size_t i = 0; i < std::size(updates); ++i) {
      client.WriteInput(std::string(updates[i]) + "\n");
      ASSERT_TRUE(waitForOutput(client, "KEYUPDATE", i + 1)) << client.err();
      const std::string word = "after update " + std::to_string(i);
      client.WriteInput(word + "\n");
      EXPECT_TRUE(waitForOutput(client, "echo: " + word + "\n")) << updates[i] << "\n"
                                                                 << client.out() << program->err();
    }
    client.CloseInput();
    client.Wait(10s);
  }
  for (Backend& b : backends) {
    SCOPED_TRACE(std::string("s_server ") + b.version + " makes new keys towards the program's TLS dial");
    Child& server = *b.server;
    End client{Dial(b.tunnelPort), nullptr};
    ASSERT_TRUE(client);
    ASSERT_TRUE(client.Send("client says before\n"));
    ASSERT_TRUE(waitForOutput(server, "client says before\n")) << server.out() << program->err();
    for (size_t i = 0; i < b.commands.size(); ++i) {
      server.WriteInput(b.commands[i] + "\n");
      ASSERT_TRUE(waitForOutput(server, "SSL_do_handshake -> 1", i + 1)) << server.out();
      if (b.refused) {
        server.WriteInput("server says after " + b.commands[i] + "\n");
        std::string got;
        EXPECT_TRUE(client.Ends(&got));
        EXPECT_EQ(got, "");
        EXPECT_TRUE(waitForOutput(server, "CONNECTION CLOSED")) << server.out();
        continue;
      }
      const std::string down = "server says after " + b.commands[i] + " " + std::to_string(i) + "\n";
      server.WriteInput(down);
      EXPECT_EQ(client.Recv(down.size()), down) << program->err();
      const std::string up = "client says after " + b.commands[i] + " " + std::to_string(i) + "\n";
      ASSERT_TRUE(client.Send(up));
      EXPECT_TRUE(waitForOutput(server, up)) << server.out() << program->err();
    }
  }
  EXPECT_FALSE(has(program->err(), "WARNING")) << program->err();
}

}  // namespace
}  // namespace ferrulink::test

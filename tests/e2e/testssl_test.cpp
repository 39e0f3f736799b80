// testssl.sh against TLS listeners without custom settings, one with an RSA
// and one with an ECDSA certificate: what a scanner from outside sees of the
// defaults. Loopback only, and offline: no DNS lookups, and no CRL or OCSP
// fetches (testssl makes them only when told to phone out).
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>

#include <atomic>
#include <memory>
#include <sstream>
#include <thread>
#include <vector>

#include "support/peers.hpp"
#include "support/tls_test_pki.hpp"

namespace ferrulink::test {
namespace {

using nlohmann::json;

// Takes any number of connections at once and reads them to their end,
// so that every handshake the scanner starts reaches the relay.
class Sink {
 public:
  Sink() : listener_(ListenLoopback(port_)), thread_([this] { run(); }) {}
  ~Sink() {
    stop_ = true;
    thread_.join();
  }
  int port() const { return port_; }

 private:
  void run() {
    std::vector<Fd> conns;
    while (!stop_) {
      std::vector<pollfd> polled{{listener_.get(), POLLIN, 0}};
      for (const Fd& c : conns) polled.push_back({c.get(), POLLIN, 0});
      if (poll(polled.data(), polled.size(), 50) <= 0) continue;
      for (size_t i = polled.size() - 1; i > 0; --i) {
        if (!polled[i].revents) continue;
        char buf[16384];
        if (recv(polled[i].fd, buf, sizeof buf, MSG_DONTWAIT) <= 0) conns.erase(conns.begin() + (i - 1));
      }
      if (polled[0].revents & POLLIN) {
        Fd c(accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC));
        if (c) conns.push_back(std::move(c));
      }
    }
  }

  int port_ = 0;
  Fd listener_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// Debian installs it as testssl, upstream as testssl.sh.
std::string testsslCommand() {
  for (const char* name : {"testssl", "testssl.sh"}) {
    Outcome found = RunTool({"sh", "-c", std::string("command -v ") + name});
    if (found.exitCode == 0) return name;
  }
  return "";
}

// Findings about the throwaway certificate itself (who issued it, how it
// is revoked, how long it is valid) are not about the defaults.
bool aboutTheCertificate(const std::string& line) {
  for (const char* topic :
       {"Chain of trust", "Trust (hostname)", "Certificate Validity", "Revocation", "OCSP", "CRL"}) {
    if (line.find(topic) != std::string::npos) return true;
  }
  return false;
}

TEST(Testssl, DefaultListenersShowNoWeakness) {
  const std::string testssl = testsslCommand();
  ASSERT_FALSE(testssl.empty()) << "testssl.sh is not installed (scripts/install-deps installs it)";
  const Pki& pki = Pki::Get();
  TempDir dir;
  Sink backend;
  struct Listener {
    const char* name;
    std::string chain, key;
    int port;
  } listeners[] = {{"RSA", pki.Pem("rsa"), pki.Path("rsa.key"), FreePort()},
                   {"ECDSA", pki.Chain("server"), pki.Path("server.key"), FreePort()}};
  json tunnels = json::array();
  for (const Listener& l : listeners) {
    json certs = json::array({{{"cert", dir.Write(std::string(l.name) + ".pem", l.chain)}, {"key", l.key}}});
    tunnels.push_back(TunnelOf(Side(l.port, {{"certs", certs}}), Side(backend.port())));
  }
  Child program(ForegroundCommand(dir, ConfigOf(tunnels)));
  ASSERT_TRUE(program.WaitForErr("Start successfully.")) << program.err();
  for (const Listener& l : listeners) ASSERT_TRUE(WaitListening(l.port)) << l.name;

  // Protocols, cipher categories, server preference and the vulnerability
  // checks; both listeners at once, each scan bounded.
  std::vector<std::unique_ptr<Child>> scans;
  for (const Listener& l : listeners) {
    Command cmd;
    cmd.argv = {testssl,
                "--quiet",
                "--color",
                "0",
                "--warnings",
                "off",
                "--nodns",
                "none",
                "--connect-timeout",
                "5",
                "--openssl-timeout",
                "10",
                "-p",
                "-s",
                "-P",
                "-U",
                "127.0.0.1:" + std::to_string(l.port)};
    cmd.inheritEnv = true;
    cmd.stdinNull = true;
    scans.push_back(std::make_unique<Child>(cmd));
  }
  for (size_t i = 0; i < scans.size(); ++i) {
    Outcome scan = scans[i]->Wait(std::chrono::seconds(300));
    const char* name = listeners[i].name;
    ASSERT_FALSE(scan.timedOut) << name << ":\n" << scan.out;
    // A scan that could not talk TLS reports nothing at all.
    EXPECT_NE(scan.out.find(" Done "), std::string::npos) << name << ":\n" << scan.out << scan.err;
    EXPECT_NE(scan.out.find("Has server cipher order?     yes"), std::string::npos) << name << ":\n"
                                                                                    << scan.out;
    EXPECT_NE(scan.out.find("LUCKY13"), std::string::npos) << name << ":\n" << scan.out;
    std::istringstream lines(scan.out);
    for (std::string line; std::getline(lines, line);) {
      bool finding = line.find("NOT ok") != std::string::npos ||
                     line.find("VULNERABLE") != std::string::npos ||
                     line.find("potentially") != std::string::npos;
      EXPECT_FALSE(finding && !aboutTheCertificate(line)) << name << ": " << line;
    }
  }
}

}  // namespace
}  // namespace ferrulink::test

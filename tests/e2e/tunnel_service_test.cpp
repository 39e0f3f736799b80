// The service end to end: start-up report, PID line, shutdown signals, and
// tunnels that cannot listen.
#include <gtest/gtest.h>
#include <signal.h>

#include "support/tunnel_net.hpp"

namespace ferrulink::test {
namespace {

std::string label(const std::string& listenAddr, int listenPort, int connectPort) {
  return "<" + listenAddr + ":" + std::to_string(listenPort) +
         " -> 127.0.0.1:" + std::to_string(connectPort) + ">";
}

// One byte there and back through the tunnel on port.
bool relays(int port, int backendListener, bool v6 = false) {
  // The client dials before the backend accepts, since the connection awaited on the backend is
  // the one the tunnel makes for that client.
  Fd client = Dial(port, v6);
  Fd server = AcceptWithin(backendListener);
  if (!client || !server) return false;
  // Different bytes go each way, so a byte merely echoed to its sender cannot pass; the chain
  // stops at the first failed step.
  return SendAll(client.get(), "p") && ReadUpTo(server.get(), 1) == "p" && SendAll(server.get(), "q") &&
         ReadUpTo(client.get(), 1) == "q";
}

TEST(TunnelService, ReportsStartAndEndsOnEachShutdownSignal) {
  struct Case {
    int sig;
    bool mono;
  };
  for (Case c : {Case{SIGINT, true}, Case{SIGTERM, false}, Case{SIGQUIT, true}, Case{SIGINT, false}}) {
    SCOPED_TRACE(std::to_string(c.sig) + (c.mono ? " mono" : " colored"));
    TempDir dir;
    int backendPort = 0;
    Fd backend = ListenLoopback(backendPort);
    std::vector<std::string> flags = {"--show-pid"};
    if (c.mono) flags.push_back("--mono");
    Child child(ForegroundCommand(
        dir, ConfigOf({TunnelOf("127.0.0.1", FreePort(), "127.0.0.1", backendPort)}), flags));
    ASSERT_TRUE(child.WaitForErr("Start successfully."));
    std::string pid = std::to_string(child.pid());
    std::string pidLine = c.mono ? "\nFerruLink PID: " + pid + "\n"
                                 : "\n\033[38;5;27;1mFerruLink PID: \033[0m\033[38;5;13m" + pid + "\033[0m\n";
    child.Signal(c.sig);
    Outcome o = child.Wait();
    EXPECT_EQ(o.exitCode, 0);
    ASSERT_GE(o.out.size(), pidLine.size() + 1);
    EXPECT_EQ(o.out.substr(o.out.size() - pidLine.size() - 1), pidLine + "\n");
    if (c.mono) {
      EXPECT_EQ(o.err, "SUCCESS: Start successfully.\n");
    }
  }
}

TEST(TunnelService, EmptyTunnelListServesUntilSignalled) {
  TempDir dir;
  Child child(ForegroundCommand(dir, R"({"tunnels": []})"));
  ASSERT_TRUE(child.WaitForErr("Start successfully."));
  // An empty list is not treated like a list whose tunnels all fail, which ends with exit code 4.
  EXPECT_TRUE(child.Running());
  child.Signal(SIGTERM);
  Outcome o = child.Wait();
  EXPECT_EQ(o.exitCode, 0);
  EXPECT_EQ(o.err, "SUCCESS: Start successfully.\n");
}

TEST(TunnelService, ListenAddressForms) {
  struct Case {
    std::string addr;
    bool listens;
    bool v6;
    std::string error;
  };
  const Case cases[] = {
      {"::1", true, true, ""},
      {"", true, false, ""},
      {"127.0.0.1", true, false, ""},
      {"[::1]", false, false, "listen tcp [[::1]]:"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("address \"" + c.addr + "\"");
    TempDir dir;
    int backendPort = 0;
    Fd backend = ListenLoopback(backendPort);
    int port = FreePort();
    Child child(ForegroundCommand(dir, ConfigOf({TunnelOf(c.addr, port, "127.0.0.1", backendPort)})));
    if (c.listens) {
      ASSERT_TRUE(child.WaitForErr("Start successfully."));
      EXPECT_TRUE(relays(port, backend.get(), c.v6));
      continue;
    }
    Outcome o = child.Wait();
    EXPECT_EQ(o.exitCode, 4);
    EXPECT_NE(o.err.find("WARNING: Failed to start tunnel: " + label(c.addr, port, backendPort) +
                         ".\n         Error: " + c.error + std::to_string(port)),
              std::string::npos)
        << o.err;
    EXPECT_NE(o.err.find("ABORTED: No tunnels were activated.\n"), std::string::npos) << o.err;
  }
}

TEST(TunnelService, TunnelsThatCannotListenAreDropped) {
  int takenPort = 0;
  Fd taken = ListenLoopback(takenPort);  // held, so the tunnel on it cannot listen
  for (bool allFail : {false, true}) {
    SCOPED_TRACE(allFail ? "all fail" : "one of two fails");
    TempDir dir;
    int backendPort = 0;
    Fd backend = ListenLoopback(backendPort);
    int goodPort = allFail ? 70000 : FreePort();
    Child child(
        ForegroundCommand(dir, ConfigOf({TunnelOf("127.0.0.1", takenPort, "127.0.0.1", backendPort),
                                         TunnelOf("127.0.0.1", goodPort, "127.0.0.1", backendPort)})));
    std::string first = "Failed to start tunnel: " + label("127.0.0.1", takenPort, backendPort) + ".";
    if (!allFail) {
      ASSERT_TRUE(child.WaitForErr(first));
      EXPECT_TRUE(relays(goodPort, backend.get()));
      EXPECT_TRUE(child.Running());
      EXPECT_EQ(child.err().find("No tunnels were activated."), std::string::npos);
      continue;
    }
    Outcome o = child.Wait();
    EXPECT_EQ(o.exitCode, 4);
    EXPECT_NE(o.err.find(first), std::string::npos) << o.err;
    EXPECT_NE(o.err.find("Failed to start tunnel: " + label("127.0.0.1", 70000, backendPort) + "."),
              std::string::npos)
        << o.err;
    EXPECT_NE(o.err.find("ABORTED: No tunnels were activated.\n"), std::string::npos) << o.err;
  }
}

// The connect side's custom settings are checked only for a TLS backend.
TEST(TunnelService, ConnectCustomSettingsCheckedOnlyForTls) {
  for (bool tls : {false, true}) {
    SCOPED_TRACE(tls ? "tls" : "plain");
    TempDir dir;
    int backendPort = 0;
    Fd backend = ListenLoopback(backendPort);
    int port = FreePort();
    Child child(ForegroundCommand(
        dir,
        ConfigOf({TunnelOf(Side(port), Side(backendPort, {{"tls", tls}, {"custom", "maxversion:tls9"}}))})));
    if (!tls) {
      ASSERT_TRUE(child.WaitForErr("Start successfully."));
      EXPECT_TRUE(relays(port, backend.get()));
      continue;
    }
    Outcome o = child.Wait();
    EXPECT_EQ(o.exitCode, 2);
    EXPECT_NE(o.err.find("ABORTED: Tunnel " + label("127.0.0.1", port, backendPort) +
                         " connect settings is invalid."),
              std::string::npos)
        << o.err;
  }
}

}  // namespace
}  // namespace ferrulink::test

#include "launcher/service.hpp"

#include <unistd.h>

#include <asio/io_context.hpp>
#include <asio/signal_set.hpp>
#include <asio/steady_timer.hpp>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <functional>
#include <optional>
#include <string>

#include "base/build.hpp"
#include "config/model.hpp"
#include "console/status.hpp"
#include "launcher/activation.hpp"
#include "launcher/notify.hpp"
#include "launcher/option_parser.hpp"
#include "tunnel/engine.hpp"
#include "tunnel/inherited.hpp"
#include "tunnel/metrics.hpp"
#include "tunnel/reload.hpp"
#include "tunnel/stop.hpp"

namespace ferrulink {

namespace {

using namespace std::chrono_literals;

// The signal that reload-signal names; 0 when none is configured.
int reloadSignal() {
  if (!gConfig.ReloadSignal) return 0;
  if (*gConfig.ReloadSignal == "SIGHUP") return SIGHUP;
  if (*gConfig.ReloadSignal == "SIGUSR1") return SIGUSR1;
  return 0;
}

// SIGTERM with a drain time: no more accepts, then the end once the last
// connection has ended or the time has passed; another shutdown signal
// ends the process at once.
void drain(asio::io_context& main, asio::signal_set& shutdown, std::chrono::seconds limit) {
  StopAccepting();
  main.restart();  // it ran out of work when the signal came
  auto deadline = std::chrono::steady_clock::now() + limit;
  bool again = false;
  shutdown.async_wait([&again](const asio::error_code& ec, int) { again = !ec; });
  asio::steady_timer tick(main);
  while (!again && OpenConnections() > 0 && std::chrono::steady_clock::now() < deadline) {
    bool ticked = false;
    tick.expires_after(
        std::min<std::chrono::steady_clock::duration>(50ms, deadline - std::chrono::steady_clock::now()));
    tick.async_wait([&ticked](const asio::error_code&) { ticked = true; });
    while (!ticked && !again) main.run_one();
    if (!ticked) tick.cancel();
  }
}

// The tunnels' optional keys; 0 is the same as no key.
void checkTunnelKeys(bool mono) {
  if (!gConfig.Tunnels) return;
  for (const Tunnel& t : *gConfig.Tunnels) {
    if (t.Listen.MaxConnections && *t.Listen.MaxConnections < 0) {
      Fatal(2, mono, "The connection limit of tunnel %s must not be negative: %d.",
            {t.Name(), *t.Listen.MaxConnections});
    }
    if (t.Connect.IdleTimeout && *t.Connect.IdleTimeout < 0) {
      Fatal(2, mono, "The idle timeout of tunnel %s must not be negative: %d.",
            {t.Name(), *t.Connect.IdleTimeout});
    }
  }
}

}  // namespace

void CheckServiceKeys() {
  const bool mono = gOptions.Mono;
  if (gConfig.ReloadSignal && reloadSignal() == 0) {
    Fatal(2, mono, "The reload signal must be SIGHUP or SIGUSR1: %s.", {*gConfig.ReloadSignal});
  }
  if (gConfig.DrainTimeout && *gConfig.DrainTimeout < 0) {
    Fatal(2, mono, "The drain timeout must not be negative: %d.", {*gConfig.DrainTimeout});
  }
  checkTunnelKeys(mono);
}

void runDaemon() {
  if (gOptions.ShowPid) {
    std::string pid = std::to_string(getpid());
    WriteOut(gOptions.Mono ? "\nFerruLink PID: " + pid + "\n"
                           : "\n\033[38;5;27;1mFerruLink PID: \033[0m\033[38;5;13m" + pid + "\033[0m\n");
  }
  // A write to a peer that has gone away fails in the task that makes it.
  std::signal(SIGPIPE, SIG_IGN);
  asio::io_context main(1);
  asio::signal_set shutdown(main, SIGINT, SIGTERM, SIGQUIT);
  // Caught only when the configuration asks for it; otherwise the signal
  // keeps its default effect.
  std::optional<asio::signal_set> reload;
  if (int sig = reloadSignal()) {
    reload.emplace(main, sig);
    EnableReload();
  }
  OfferListeners(TakeActivatedSockets());

  static const std::vector<Tunnel> kNone;
  const std::vector<Tunnel>& tunnels = gConfig.Tunnels ? *gConfig.Tunnels : kNone;
  gActiveTunnels.store(static_cast<int64_t>(tunnels.size()));
  // From here on messages come from every thread; none of them, and not the
  // signal wait, may hang on a standard error that nobody reads.
  StartStatusWriter();
  StartObserving(gConfig, gOptions.Mono);
  StartTunnels(tunnels, gOptions.Mono);
  // Every listener is bound or has failed: a service manager may let clients come.
  NotifyReady();
  Succeed(gOptions.Mono, "Start successfully.");

  int stop = 0;
  shutdown.async_wait([&stop](const asio::error_code&, int sig) { stop = sig; });
  std::function<void()> armReload = [&] {
    reload->async_wait([&](const asio::error_code& ec, int) {
      if (ec) return;
      ReloadTunnels(gOptions.Mono);
      armReload();
    });
  };
  if (reload) armReload();
  while (stop == 0) main.run_one();
  if (stop == SIGTERM && gConfig.DrainTimeout && *gConfig.DrainTimeout > 0) {
    if (reload) reload->cancel();
    drain(main, shutdown, std::chrono::seconds(*gConfig.DrainTimeout));
  }
  EndProcess(0);
}

}  // namespace ferrulink

FERRULINK_REVISION(FERRULINK_REV_MAIN)

#include "launcher/service.hpp"

#include <unistd.h>

#include <asio/io_context.hpp>
#include <asio/signal_set.hpp>

#include <csignal>
#include <string>

#include "base/build.hpp"
#include "config/model.hpp"
#include "console/status.hpp"
#include "launcher/notify.hpp"
#include "launcher/options.hpp"
#include "tunnel/engine.hpp"
#include "tunnel/metrics.hpp"

namespace ferrulink {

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
  OutputError(false, 0, gOptions.Mono, "Start successfully.");

  bool stop = false;
  shutdown.async_wait([&stop](const asio::error_code&, int) { stop = true; });
  while (!stop) main.run_one();
  EndProcess(0);
}

}  // namespace ferrulink

FERRULINK_REVISION(FERRULINK_REV_MAIN)

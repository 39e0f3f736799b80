#include "launcher/modes.hpp"

#include <string>
#include <vector>

#include "base/build.hpp"
#include "config/discovery.hpp"
#include "config/display.hpp"
#include "config/load_files.hpp"
#include "config/model.hpp"
#include "console/status.hpp"
#include "launcher/check.hpp"
#include "launcher/handoff.hpp"
#include "launcher/option_parser.hpp"
#include "launcher/service.hpp"
#include "launcher/usage.hpp"

namespace ferrulink {
namespace {

// Modes that end normally write one more line feed and exit with 0.
[[noreturn]] void finish() { EndProcess(0); }

void checkExclusive(const Options& o) {
  int modes = int(o.Foreground) + int(o.Daemon) + int(o.ShowCfg) + int(o.Help) + int(o.Version);
  if (modes > 1) {
    Fatal(1, o.Mono,
          "Option --foreground, --daemon, --showcfg, --help, and --version are mutually "
          "exclusive.");
  }
  // The five modes' own message stays as it is; --check gets one of its own.
  if (o.Check && modes > 0) {
    Fatal(1, o.Mono,
          "Option --check cannot be combined with --foreground, --daemon, --showcfg, --help or "
          "--version.");
  }
}

}  // namespace

[[noreturn]] void runMain(int argc, char** argv) {
  gArgv0 = argc > 0 && argv[0] != nullptr ? argv[0] : "";
  std::vector<std::string> args;
  for (int i = 1; i < argc; ++i) args.emplace_back(argv[i]);

  ParseOutcome parsed = ParseOptions(gArgv0, args);
  if (parsed.stop) {
    WriteErr(parsed.report);
    ExitProcess(parsed.exitCode);
  }
  gOptions = parsed.options;
  const Options& o = gOptions;
  checkExclusive(o);

  // The background process was started by a process that already showed it.
  if (!o.Daemon) showVersion();
  WriteOut("\n");
  if (o.Version) finish();
  if (o.Help) {
    showUsage();
    finish();
  }

  if (o.Check) RunCheck();
  readConfig();
  if (o.ShowCfg) {
    showConfig();
    finish();
  }

  CheckServiceKeys();
  if (o.Daemon) {
    if (o.Config.empty()) Fatal(1, o.Mono, "The %s option is required.", {"--config"});
    // The configuration comes through an inherited pipe, so there is no
    // file to clean up; a named file is the user's and stays.
    runDaemon();
  }

  // Default and foreground modes: the files are read here, in the process
  // the user started, so that prompts reach the user's terminal.
  loadFiles();
  // Resolved in the foreground mode too: a run-as user that does not exist
  // ends that mode as well.
  Launch launch = PrepareLaunch();
  if (o.Foreground) runDaemon();
  StartDaemon(launch);
  finish();
}

}  // namespace ferrulink

FERRULINK_REVISION(FERRULINK_REV_MAIN)

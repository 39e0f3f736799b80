// Process-wide values of the command line: set once by the main thread before
// any other thread exists, only read afterwards.
#pragma once

#include <string>

namespace ferrulink {

// NOLINTBEGIN(readability-identifier-naming): named as the options are
struct Options {
  bool Foreground = false;
  bool Daemon = false;
  bool ShowPid = false;
  bool ShowCfg = false;
  bool Passphrase = false;
  bool Help = false;
  bool Version = false;
  bool Mono = false;
  // Not one of the five modes: checks the configuration, serves nothing.
  bool Check = false;
  std::string Config;
};
// NOLINTEND(readability-identifier-naming)

extern Options gOptions;
// The program name as started (argv[0]); found on PATH when it has no "/".
extern std::string gArgv0;

}  // namespace ferrulink

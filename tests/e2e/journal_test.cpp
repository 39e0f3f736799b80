// Status messages on a standard error that is the journal carry their
// priority; on any other standard error not a byte changes.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <fstream>
#include <sstream>
#include <thread>

#include "support/tunnel_net.hpp"

namespace ferrulink::test {
namespace {

std::string readFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Whether every line (all: true) or any line (all: false) starts with an
// sd-daemon priority prefix such as "<4>".
bool prefixed(const std::string& text, bool all) {
  std::istringstream in(text);
  bool any = false, every = true;
  for (std::string line; std::getline(in, line);) {
    bool p =
        line.size() >= 3 && line[0] == '<' && isdigit(static_cast<unsigned char>(line[1])) && line[2] == '>';
    any = any || p;
    every = every && p;
  }
  return all ? every : any;
}

// The program with its standard error in a file, and JOURNAL_STREAM naming
// that file (journal) or another one.
struct JournalRun {
  TempDir dir;
  std::string errFile = dir.Write("stderr", "");

  Command command(const std::string& config, bool journal) {
    Command cmd = ForegroundCommand(dir, config);
    struct stat st {};
    EXPECT_EQ(stat((journal ? errFile : dir.path()).c_str(), &st), 0);
    cmd.env.push_back("JOURNAL_STREAM=" + std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino));
    std::vector<std::string> argv = {"sh", "-c", "exec \"$0\" \"$@\" 2>>" + errFile};
    argv.insert(argv.end(), cmd.argv.begin(), cmd.argv.end());
    cmd.argv = argv;
    return cmd;
  }
  // Serves until "Start successfully." is written, then ends by SIGTERM.
  std::string serve(const std::string& config, bool journal) {
    Child child(command(config, journal));
    for (int i = 0; i < 200 && readFile(errFile).find("Start successfully.") == std::string::npos; ++i) {
      std::this_thread::sleep_for(50ms);
    }
    child.Signal(SIGTERM);
    EXPECT_EQ(child.Wait().exitCode, 0);
    return readFile(errFile);
  }
};

TEST(Journal, EveryLineOfAMessageCarriesItsPriority) {
  BusyPort busy;
  int backendPort = 0;
  Fd backend = ListenLoopback(backendPort);
  std::string config = ConfigOf({TunnelOf("127.0.0.1", busy.port(), "127.0.0.1", backendPort),
                                 TunnelOf("127.0.0.1", FreePort(), "127.0.0.1", backendPort)});
  std::string label =
      "<127.0.0.1:" + std::to_string(busy.port()) + " -> 127.0.0.1:" + std::to_string(backendPort) + ">";

  JournalRun journal;
  std::string err = journal.serve(config, true);
  EXPECT_EQ(err.find("<4>WARNING: Failed to start tunnel: " + label + ".\n<4>         Error: listen tcp "),
            0u)
      << err;
  EXPECT_NE(err.find("\n<6>SUCCESS: Start successfully.\n"), std::string::npos) << err;
  EXPECT_TRUE(prefixed(err, true)) << err;

  JournalRun other;
  std::string plain = other.serve(config, false);
  EXPECT_EQ(plain.find("WARNING: Failed to start tunnel: " + label + ".\n         Error: listen tcp "), 0u)
      << plain;
  EXPECT_NE(plain.find("\nSUCCESS: Start successfully.\n"), std::string::npos) << plain;
  EXPECT_FALSE(prefixed(plain, false)) << plain;
}

TEST(Journal, FatalMessageIsAnError) {
  for (bool journal : {true, false}) {
    SCOPED_TRACE(journal ? "journal" : "elsewhere");
    JournalRun run;
    Outcome o = test::Run(run.command("{", journal));
    EXPECT_EQ(o.exitCode, 3);
    std::string err = readFile(run.errFile);
    EXPECT_EQ(
        err.rfind(journal ? "<3>ABORTED: Failed to read configuration file: " : "ABORTED: Failed to read", 0),
        0u)
        << err;
    EXPECT_EQ(prefixed(err, true), journal) << err;
  }
}

}  // namespace
}  // namespace ferrulink::test

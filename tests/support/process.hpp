// Test support: running the built program and other commands with a
// controlled environment, bounded waits, and every child ended by its id.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <string>
#include <vector>

namespace ferrulink::test {

using namespace std::chrono_literals;

// Path of the built program and of the source tree.
std::string ProgramPath();
std::string SourceDir();

struct Command {
  std::vector<std::string> argv;  // argv[0] is run as given (execvp)
  std::vector<std::string> env;   // KEY=VALUE; the whole environment, and
                                  // the tests' OPENSSL_CONF unless it names one
  bool inheritEnv = false;        // start from the test's environment
  std::string cwd;                // empty: the test's working directory
  std::string input;              // written to standard input, then closed
  bool stdinNull = false;         // /dev/null as standard input instead of a pipe
  std::chrono::milliseconds timeout = 20s;
};

struct Outcome {
  int exitCode = -1;  // -1 when ended by a signal
  int signal = 0;
  bool timedOut = false;
  std::string out, err;
};

// Runs a command to its end (or kills it at the time-out).
Outcome Run(const Command& cmd);

// A started child that the test talks to; killed by its id when destroyed.
class Child {
 public:
  explicit Child(const Command& cmd);
  ~Child();
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  pid_t pid() const { return pid_; }
  // Reads output until the stream holds text (true) or the deadline passes.
  bool WaitForErr(const std::string& text, std::chrono::milliseconds timeout = 10s);
  bool WaitForOut(const std::string& text, std::chrono::milliseconds timeout = 10s);
  void Signal(int sig);
  // Waits for the end (killing it at the deadline) and collects the rest.
  Outcome Wait(std::chrono::milliseconds timeout = 10s);
  bool Running();
  void CloseInput();
  void WriteInput(const std::string& data);
  const std::string& out() const { return out_; }
  const std::string& err() const { return err_; }

 private:
  void pump(std::chrono::milliseconds timeout);
  pid_t pid_ = -1;
  int in_ = -1, outFd_ = -1, errFd_ = -1;
  std::string out_, err_;
  bool reaped_ = false;
  Outcome outcome_;
};

// A fresh directory below /tmp, removed with everything in it.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  const std::string& path() const { return path_; }
  std::string Write(const std::string& name, const std::string& content) const;
  std::string operator/(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

// A loopback port that was free a moment ago, below every system's range
// of ephemeral ports: one from that range could be taken as the source
// port of some other test's connection before the program binds it.
int FreePort();

// A loopback port kept busy: a tunnel configured on it gets past its files
// but cannot listen, so the run ends by itself.
class BusyPort {
 public:
  BusyPort();
  ~BusyPort();
  BusyPort(const BusyPort&) = delete;
  BusyPort& operator=(const BusyPort&) = delete;
  int port() const { return port_; }

 private:
  int fd_;
  int port_ = 0;
};

// The environment for the program: HOME and TMPDIR in dir, PATH kept, and
// the tests' OpenSSL configuration first when they have one (PATH stays last).
std::vector<std::string> CleanEnv(const std::string& dir);

// The option parser's listing of every option, as it is printed.
extern const std::string kOptionListing;

// The text without its SGR control sequences.
std::string StripSgr(const std::string& s);

// Runs a shell command line (for openssl and friends); fails the test on a
// non-zero exit.
std::string Shell(const std::string& script);

}  // namespace ferrulink::test

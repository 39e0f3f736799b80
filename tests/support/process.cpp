#include "support/process.hpp"

#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <random>
#include <set>
#include <stdexcept>

#include <gtest/gtest.h>

extern char** environ;

namespace ferrulink::test {

std::string ProgramPath() { return FERRULINK_BIN; }
std::string SourceDir() { return FERRULINK_SOURCE_DIR; }

namespace {

using Clock = std::chrono::steady_clock;

// The result borrows the strings' own buffers, so v must outlive it and stay unchanged. The
// closing null pointer is how exec finds the end of the list.
std::vector<char*> cStrings(const std::vector<std::string>& v) {
  std::vector<char*> out;
  for (const auto& s : v) out.push_back(const_cast<char*>(s.c_str()));
  out.push_back(nullptr);
  return out;
}

// The tests' OpenSSL configuration (OPENSSL_CONF, set by ctest) goes to
// every program a test starts unless its environment names one: else a
// program would follow the system's policy where the test does not.
void withOpenSslConf(std::vector<std::string>& env) {
  const char* conf = getenv("OPENSSL_CONF");
  if (conf == nullptr) return;
  for (const auto& v : env) {
    if (v.starts_with("OPENSSL_CONF=")) return;
  }
  env.insert(env.begin(), std::string("OPENSSL_CONF=") + conf);
}

pid_t spawn(const Command& cmd, int& in, int& out, int& err) {
  int pin[2], pout[2], perr[2];
  if (pipe2(pin, O_CLOEXEC) != 0 || pipe2(pout, O_CLOEXEC) != 0 || pipe2(perr, O_CLOEXEC) != 0) {
    throw std::runtime_error("pipe");
  }
  std::vector<std::string> env = cmd.env;
  if (cmd.inheritEnv) {
    std::vector<std::string> merged;
    for (char** e = environ; *e != nullptr; ++e) merged.emplace_back(*e);
    merged.insert(merged.end(), env.begin(), env.end());
    env = merged;
  } else {
    withOpenSslConf(env);
  }
  auto argv = cStrings(cmd.argv);
  auto envp = cStrings(env);
  pid_t pid = fork();
  if (pid < 0) throw std::runtime_error("fork");
  if (pid == 0) {
    if (cmd.stdinNull) {
      int null = open("/dev/null", O_RDONLY);
      dup2(null, 0);
    } else {
      dup2(pin[0], 0);
    }
    dup2(pout[1], 1);
    dup2(perr[1], 2);
    if (!cmd.cwd.empty() && chdir(cmd.cwd.c_str()) != 0) _exit(126);
    signal(SIGPIPE, SIG_DFL);
    execvpe(argv[0], argv.data(), envp.data());
    _exit(127);
  }
  close(pin[0]);
  close(pout[1]);
  close(perr[1]);
  in = pin[1];
  out = pout[0];
  err = perr[0];
  fcntl(out, F_SETFL, O_NONBLOCK);
  fcntl(err, F_SETFL, O_NONBLOCK);
  return pid;
}

// Reads what is available from fd into buf; closes fd at its end.
void drain(int& fd, std::string& buf) {
  char chunk[65536];
  for (;;) {
    ssize_t n = read(fd, chunk, sizeof chunk);
    if (n > 0) {
      buf.append(chunk, static_cast<size_t>(n));
      continue;
    }
    // EAGAIN only means empty for now, so the descriptor stays open for the next pump. Setting fd
    // to -1 reaches the Child's own member through the reference.
    if (n == 0 || (errno != EAGAIN && errno != EINTR)) {
      close(fd);
      fd = -1;
    }
    return;
  }
}

}  // namespace

Child::Child(const Command& cmd) {
  // Applies to the whole test process: writing to a child that has already ended then fails with
  // an error instead of killing the tests.
  signal(SIGPIPE, SIG_IGN);
  pid_ = spawn(cmd, in_, outFd_, errFd_);
  if (!cmd.input.empty()) WriteInput(cmd.input);
  // With neither input nor stdinNull the pipe stays open, so that a test can call WriteInput
  // later.
  if (!cmd.input.empty() || cmd.stdinNull) CloseInput();
}

Child::~Child() {
  if (!reaped_ && pid_ > 0) {
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }
  CloseInput();
  if (outFd_ >= 0) close(outFd_);
  if (errFd_ >= 0) close(errFd_);
}

void Child::WriteInput(const std::string& data) {
  size_t off = 0;
  while (in_ >= 0 && off < data.size()) {
    ssize_t n = write(in_, data.data() + off, data.size() - off);
    if (n <= 0) break;
    off += static_cast<size_t>(n);
  }
}

void Child::CloseInput() {
  if (in_ >= 0) close(in_);
  in_ = -1;
}

// One bounded step: it waits at most 50 ms, so callers get back to their deadline checks. Both
// streams are drained whichever one is awaited, or a child could block on the full pipe of the
// other.
void Child::pump(std::chrono::milliseconds timeout) {
  pollfd fds[2];
  int n = 0;
  if (outFd_ >= 0) fds[n++] = {outFd_, POLLIN, 0};
  if (errFd_ >= 0) fds[n++] = {errFd_, POLLIN, 0};
  if (n == 0) {
    // With both streams closed there is nothing to poll; the short sleep keeps Wait from spinning
    // until the process ends.
    usleep(static_cast<useconds_t>(std::min<long long>(timeout.count(), 10) * 1000));
    return;
  }
  poll(fds, static_cast<nfds_t>(n), static_cast<int>(std::min<long long>(timeout.count(), 50)));
  if (outFd_ >= 0) drain(outFd_, out_);
  if (errFd_ >= 0) drain(errFd_, err_);
}

// Searches everything collected so far, so text that arrived before the call matches at once. It
// gives up early when both streams have closed, since nothing more can come.
bool Child::WaitForErr(const std::string& text, std::chrono::milliseconds timeout) {
  auto deadline = Clock::now() + timeout;
  while (err_.find(text) == std::string::npos) {
    if (Clock::now() >= deadline) return false;
    if (outFd_ < 0 && errFd_ < 0) return false;
    pump(std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()));
  }
  return true;
}

bool Child::WaitForOut(const std::string& text, std::chrono::milliseconds timeout) {
  auto deadline = Clock::now() + timeout;
  while (out_.find(text) == std::string::npos) {
    if (Clock::now() >= deadline) return false;
    if (outFd_ < 0 && errFd_ < 0) return false;
    pump(std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()));
  }
  return true;
}

void Child::Signal(int sig) {
  if (!reaped_) kill(pid_, sig);
}

// Also reaps: a process can be waited for only once, so its status is stored here. Exit code 3
// gives exitCode 3 and signal 0; death by SIGTERM gives -1 and 15.
bool Child::Running() {
  if (reaped_) return false;
  int status = 0;
  pid_t r = waitpid(pid_, &status, WNOHANG);
  if (r == pid_) {
    reaped_ = true;
    outcome_.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    outcome_.signal = WIFSIGNALED(status) ? WTERMSIG(status) : 0;
    return false;
  }
  return true;
}

Outcome Child::Wait(std::chrono::milliseconds timeout) {
  auto deadline = Clock::now() + timeout;
  while (Running()) {
    if (Clock::now() >= deadline) {
      outcome_.timedOut = true;
      kill(pid_, SIGKILL);
      int status = 0;
      waitpid(pid_, &status, 0);
      reaped_ = true;
      outcome_.signal = SIGKILL;
      break;
    }
    // Reading while waiting lets a child with much output finish instead of blocking on a full
    // pipe.
    pump(10ms);
  }
  // The child has ended; collect what its descendants may still hold open
  // for a moment at most.
  auto drainDeadline = Clock::now() + 2s;
  while ((outFd_ >= 0 || errFd_ >= 0) && Clock::now() < drainDeadline) pump(20ms);
  outcome_.out = out_;
  outcome_.err = err_;
  return outcome_;
}

Outcome Run(const Command& cmd) {
  Command c = cmd;
  bool noInput = c.input.empty() && !c.stdinNull;
  Child child(c);
  // Without this, a command that reads standard input would wait for data until the time-out; now
  // it sees end of file.
  if (noInput) child.CloseInput();
  return child.Wait(cmd.timeout);
}

TempDir::TempDir() {
  char tmpl[] = "/tmp/ferrulink-test.XXXXXX";
  if (mkdtemp(tmpl) == nullptr) throw std::runtime_error("mkdtemp");
  path_ = tmpl;
}

TempDir::~TempDir() {
  std::error_code ec;
  // The error_code overload reports failure without throwing, which a destructor must not do.
  std::filesystem::remove_all(path_, ec);
}

std::string TempDir::Write(const std::string& name, const std::string& content) const {
  std::string p = path_ + "/" + name;
  std::filesystem::create_directories(std::filesystem::path(p).parent_path());
  std::ofstream f(p, std::ios::binary | std::ios::trunc);
  f << content;
  return p;
}

namespace {

// Tests run in parallel processes, each picking ports before the program binds
// them; a lock file per port, held until the process ends, keeps two of them
// from picking the same one. Returns the lock's descriptor, kNoLock when there
// is nowhere to keep locks (the bind check alone decides then), or -1 when
// another process holds it.
constexpr int kNoLock = -2;
int ReservePort(int port) {
  const char* tmp = getenv("TMPDIR");
  std::string dir = std::string(tmp && *tmp ? tmp : "/tmp") + "/ferrulink-test-ports";
  if (mkdir(dir.c_str(), 0700) == 0) chmod(dir.c_str(), 01777);  // shared by every user's tests
  // Close-on-exec matters here: a started program that inherited the descriptor would keep the
  // lock after the test process had gone.
  int fd = open((dir + "/" + std::to_string(port)).c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
  if (fd < 0) return kNoLock;
  if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

}  // namespace

// A port is free only until someone binds it; a test often takes several
// before any is bound, so the same one is never handed out twice.
int FreePort() {
  // Linux starts its ephemeral ports at 32768, the BSDs at 49152.
  constexpr int kLow = 20000, kHigh = 32000;
  static std::mutex lock;
  static std::set<int> given;
  static std::mt19937 pick{std::random_device{}()};
  std::lock_guard<std::mutex> hold(lock);
  // The distribution includes both ends, hence 20000 to 31999.
  std::uniform_int_distribution<int> range(kLow, kHigh - 1);
  for (int attempt = 0; attempt < 1000; ++attempt) {
    int port = range(pick);
    if (given.count(port)) continue;
    int reserved = ReservePort(port);
    // Only -1 rules the port out; kNoLock goes on to the bind check.
    if (reserved == -1) continue;
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(static_cast<uint16_t>(port));
    bool free = bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    close(fd);
    if (free) {
      given.insert(port);  // and its lock stays held until the process ends
      return port;
    }
    if (reserved >= 0) close(reserved);
  }
  ADD_FAILURE() << "no free port between " << kLow << " and " << kHigh;
  return 0;
}

BusyPort::BusyPort() : fd_(socket(AF_INET, SOCK_STREAM, 0)) {
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  EXPECT_EQ(bind(fd_, reinterpret_cast<sockaddr*>(&addr), len), 0);
  EXPECT_EQ(listen(fd_, 1), 0);
  // Port 0 in the bind let the kernel choose, so the number has to be read back.
  getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
  port_ = ntohs(addr.sin_port);
}

BusyPort::~BusyPort() { close(fd_); }

std::vector<std::string> CleanEnv(const std::string& dir) {
  const char* path = getenv("PATH");
  std::vector<std::string> env = {"HOME=" + dir, "TMPDIR=" + dir,
                                  std::string("PATH=") + (path ? path : "/usr/bin:/bin")};
  withOpenSslConf(env);
  return env;
}

const std::string kOptionListing =
    "  -check\n    \tCheck the configuration as the foreground mode would, without serving it.\n"
    "  -config string\n    \tSpecify a configuration file.\n"
    "  -daemon\n    \tCreate fork process with configured user and group (internal used).\n"
    "  -foreground\n    \tRunning in the foreground, don't create fork process.\n"
    "  -help\n    \tDisplay the usage.\n"
    "  -mono\n    \tDisable to colorize the output.\n"
    "  -passphrase\n    \tWhether to display pass phrase when displaying configuration.\n"
    "  -show-pid\n    \tShow process ID.\n"
    "  -showcfg\n    \tShow current configuration.\n"
    "  -version\n    \tDisplay version information.\n";

std::string StripSgr(const std::string& s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '\033' && i + 1 < s.size() && s[i + 1] == '[') {
      // Jumps to the closing m, which the loop's increment then passes: "\033[1mhi\033[0m" becomes
      // "hi". An unterminated sequence drops the rest of the text.
      i = s.find('m', i);
      if (i == std::string::npos) break;
      continue;
    }
    out += s[i];
  }
  return out;
}

std::string Shell(const std::string& script) {
  Command c;
  c.argv = {"/bin/sh", "-c", script};
  c.inheritEnv = true;
  c.timeout = 120s;
  Outcome o = Run(c);
  // An EXPECT does not stop the caller: after a failure the collected output is still returned.
  EXPECT_EQ(o.exitCode, 0) << script << "\n" << o.err;
  return o.out;
}

}  // namespace ferrulink::test

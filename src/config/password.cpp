#include "config/password.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>

#include "base/build.hpp"
#include "base/limits.hpp"
#include "base/paths.hpp"
#include "base/text.hpp"
#include "console/status.hpp"
#include "ferrulink_platform.h"

namespace ferrulink {

namespace {

constexpr const char* kStty = "/bin/stty";
char kArgv0[] = "stty";
char kEchoOff[] = "-echo";
char kEchoOn[] = "echo";
char* const kEmptyEnv[] = {nullptr};

#if FERRULINK_HAVE_POSIX_SPAWN_ADDCLOSEFROM
int spawnStty(pid_t& pid, char* const argv[]) {
  posix_spawn_file_actions_t actions;
  if (int rc = posix_spawn_file_actions_init(&actions); rc != 0) return rc;
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  int rc = posix_spawn(&pid, kStty, &actions, nullptr, argv, kEmptyEnv);
  posix_spawn_file_actions_destroy(&actions);
  return rc;
}
#else
// fork and exec; a failed exec sends its errno back through a pipe that the
// exec closes, so that it is reported as posix_spawn reports it.
int spawnStty(pid_t& pid, char* const argv[]) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return errno;
  pid = ::fork();
  if (pid == 0) {
    CloseFrom(3, fds[1]);
    ::execve(kStty, argv, kEmptyEnv);
    int err = errno;
    ssize_t ignored = ::write(fds[1], &err, sizeof err);
    (void)ignored;
    ::_exit(127);
  }
  int rc = pid < 0 ? errno : 0;
  ::close(fds[1]);
  if (pid > 0) {
    int err = 0;
    ssize_t n;
    while ((n = ::read(fds[0], &err, sizeof err)) < 0 && errno == EINTR) {
    }
    if (n == static_cast<ssize_t>(sizeof err)) {
      while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
      }
      rc = err;
    }
  }
  ::close(fds[0]);
  return rc;
}
#endif

// Runs "/bin/stty arg" on the process's descriptors 0, 1 and 2 only, with
// an empty environment, and waits for it; its exit status is not looked at.
Err runStty(char* arg) {
  char* const argv[] = {kArgv0, arg, nullptr};
  pid_t pid = -1;
  int rc;
  {
    StartedFileLimit limit;
    rc = spawnStty(pid, argv);
  }
  if (rc != 0) return SysError("fork/exec /bin/stty", rc);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return SysError("wait", errno);
  }
  return std::nullopt;
}

// A signal that ends the process while echo is off would leave the
// terminal silent; these handlers switch echo on first, then let the
// signal take its default course.
constexpr std::array<int, 4> kEndingSignals = {SIGINT, SIGTERM, SIGQUIT, SIGHUP};

void restoreEchoAndDie(int sig) {
  int saved = errno;
  pid_t pid = ::fork();
  if (pid == 0) {
    RestoreFileLimit();
    CloseFrom(3, -1);
    char* const argv[] = {kArgv0, kEchoOn, nullptr};
    ::execve(kStty, argv, kEmptyEnv);
    ::_exit(127);
  }
  if (pid > 0) {
    while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
    }
  }
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  ::sigemptyset(&dfl.sa_mask);
  ::sigaction(sig, &dfl, nullptr);
  // Delivered with the default action as soon as this handler returns.
  ::raise(sig);
  errno = saved;
}

class EchoGuard {
 public:
  EchoGuard() {
    struct sigaction sa {};
    sa.sa_handler = restoreEchoAndDie;
    ::sigemptyset(&sa.sa_mask);
    for (int sig : kEndingSignals) ::sigaddset(&sa.sa_mask, sig);
    for (size_t i = 0; i < kEndingSignals.size(); ++i) {
      installed_[i] = false;
      if (::sigaction(kEndingSignals[i], nullptr, &old_[i]) != 0) continue;
      // An ignored signal cannot interrupt the prompt.
      if (old_[i].sa_handler == SIG_IGN && !(old_[i].sa_flags & SA_SIGINFO)) continue;
      installed_[i] = ::sigaction(kEndingSignals[i], &sa, nullptr) == 0;
    }
  }
  ~EchoGuard() {
    for (size_t i = 0; i < kEndingSignals.size(); ++i) {
      if (installed_[i]) ::sigaction(kEndingSignals[i], &old_[i], nullptr);
    }
  }
  EchoGuard(const EchoGuard&) = delete;
  EchoGuard& operator=(const EchoGuard&) = delete;

 private:
  std::array<struct sigaction, kEndingSignals.size()> old_{};
  std::array<bool, kEndingSignals.size()> installed_{};
};

void makeBlocking(int fd) {
  int flags = ::fcntl(fd, F_GETFL);
  if (flags >= 0 && (flags & O_NONBLOCK)) ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
}

// Up to and including the first newline, or to the end of input (then the
// error says so). Read a byte at a time so that nothing past the newline is
// taken from a pipe: the next prompt gets the next line.
std::pair<std::string, Err> readLine() {
  std::string line;
  while (true) {
    char c;
    ssize_t n = ::read(STDIN_FILENO, &c, 1);
    if (n < 0) {
      if (errno == EINTR) continue;
      return {line, SysError("read /dev/stdin", errno)};
    }
    if (n == 0) return {line, MakeError("EOF")};
    line.push_back(c);
    if (c == '\n') return {line, std::nullopt};
  }
}

struct NewlineAtEnd {
  int fd;
  ~NewlineAtEnd() { WriteFd(fd, "\n"); }
};

}  // namespace

PasswordResult GetPassword(std::string_view prompt, int writerFd) {
  if (!prompt.empty()) WriteFd(writerFd, prompt);
  NewlineAtEnd newline{writerFd};

  struct stat st {};
  // Unknown status (a closed descriptor 0) counts as not a terminal.
  bool terminal = ::fstat(STDIN_FILENO, &st) == 0 && S_ISCHR(st.st_mode);

  std::pair<std::string, Err> got;
  if (terminal) {
    for (int fd : {STDIN_FILENO, STDOUT_FILENO, STDERR_FILENO}) makeBlocking(fd);
    EchoGuard guard;
    if (Err err = runStty(kEchoOff)) return {std::string(), err};
    got = readLine();
    Err echoErr = runStty(kEchoOn);
    if (!got.second) got.second = echoErr;
  } else {
    got = readLine();
  }
  return {std::string(TrimSpace(got.first)), got.second};
}

}  // namespace ferrulink

FERRULINK_REVISION(FERRULINK_REV_PASSWORD)

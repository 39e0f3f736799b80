#include "launcher/handoff.hpp"

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include "base/build.hpp"
#include "base/limits.hpp"
#include "base/paths.hpp"
#include "config/codec.hpp"
#include "config/discovery.hpp"
#include "console/status.hpp"
#include "ferrulink_platform.h"
#include "launcher/option_parser.hpp"
#include "launcher/procattr.hpp"

namespace ferrulink {
namespace {

// The descriptor under which the background process finds its configuration.
constexpr int kConfigFd = 3;
// Open only until exec succeeds; carries errno when it does not.
constexpr int kStatusFd = 4;

size_t lookupBufferSize(int name) {
  long n = ::sysconf(name);
  return n > 0 ? static_cast<size_t>(n) : 16384;
}

// Runs a reentrant look-up, growing the buffer while it reports ERANGE.
template <class Entry, class Lookup>
int lookup(int sizeName, Entry& entry, std::vector<char>& buf, Entry*& found, Lookup call) {
  buf.resize(lookupBufferSize(sizeName));
  for (;;) {
    int rc = call(&entry, buf.data(), buf.size(), &found);
    if (rc != ERANGE) return rc;
    buf.resize(buf.size() * 2);
  }
}

Result<std::string> currentUserName() {
  uid_t uid = ::getuid();
  passwd entry{};
  passwd* found = nullptr;
  std::vector<char> buf;
  int rc = lookup(_SC_GETPW_R_SIZE_MAX, entry, buf, found,
                  [&](passwd* e, char* b, size_t n, passwd** r) { return ::getpwuid_r(uid, e, b, n, r); });
  if (rc != 0) return SysError("user: lookup userid " + std::to_string(uid), rc);
  if (found == nullptr) return MakeError("user: unknown userid " + std::to_string(uid));
  return std::string(found->pw_name);
}

// Both ends close on exec; the child moves the read end to kConfigFd.
struct CloexecPipe {
  int read = -1, write = -1;

  Err open() {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return SysError("pipe", errno);
    read = fds[0];
    write = fds[1];
    return {};
  }
  static void closeFd(int& fd) {
    if (fd >= 0) ::close(fd);
    fd = -1;
  }
  ~CloexecPipe() {
    closeFd(read);
    closeFd(write);
  }
};

// In the forked child: only async-signal-safe calls from here to exec.
[[noreturn]] void reportAndExit(int statusFd, int err) {
  ssize_t ignored = ::write(statusFd, &err, sizeof err);
  (void)ignored;
  ::_exit(127);
}

// Leaves the child with descriptors 0, 1, 2 and the configuration at 3
// (plus the status pipe at 4, which exec closes), then takes the run-as
// credential and becomes the program.
[[noreturn]] void execChild(const ProcAttr& attr, const char* path, char* const* argv, int configFd,
                            int statusFd) {
  // Moved above the fixed numbers first, so that placing them cannot
  // overwrite one with the other.
  int status = ::fcntl(statusFd, F_DUPFD_CLOEXEC, 10);
  if (status < 0) reportAndExit(statusFd, errno);
  int config = ::fcntl(configFd, F_DUPFD_CLOEXEC, 10);
  if (config < 0) reportAndExit(status, errno);
  if (::dup3(status, kStatusFd, O_CLOEXEC) < 0) reportAndExit(status, errno);
  if (::dup2(config, kConfigFd) < 0) reportAndExit(kStatusFd, errno);
  CloseFrom(kStatusFd + 1);
  RestoreFileLimit();

  if (attr.setGroups && ::setgroups(attr.groups.size(), attr.groups.data()) != 0) {
    reportAndExit(kStatusFd, errno);
  }
  if (::setgid(attr.gid) != 0) reportAndExit(kStatusFd, errno);
  if (::setuid(attr.uid) != 0) reportAndExit(kStatusFd, errno);
  ::execv(path, argv);
  reportAndExit(kStatusFd, errno);
}

// Waits until the child has exec'd (end of file) or reports why it could not.
Err execStatus(int fd, const std::string& path) {
  int err = 0;
  size_t got = 0;
  while (got < sizeof err) {
    ssize_t n = ::read(fd, reinterpret_cast<char*>(&err) + got, sizeof err - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return SysError("read status of " + path, errno);
    if (n == 0) break;
    got += static_cast<size_t>(n);
  }
  if (got == 0) return {};
  if (got < sizeof err) return MakeError("fork/exec " + path + ": incomplete status");
  return SysError("fork/exec " + path, err);
}

Error lostReader() {
  return MakeError("the background process ended before reading its configuration", EPIPE);
}

// Writes all of text, then waits until the reader has taken every byte, so
// that a background process that dies early is noticed even when the text
// fits in the pipe. A reader that goes away fails the write instead of
// raising SIGPIPE.
Err handOver(int fd, const std::string& text) {
  struct sigaction ignore {
  }, saved{};
  ignore.sa_handler = SIG_IGN;
  ::sigemptyset(&ignore.sa_mask);
  ::sigaction(SIGPIPE, &ignore, &saved);

  Err err;
  size_t off = 0;
  while (!err && off < text.size()) {
    ssize_t n = ::write(fd, text.data() + off, text.size() - off);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      err = errno == EPIPE ? lostReader() : SysError("write configuration", errno);
    } else {
      off += static_cast<size_t>(n);
    }
  }
#if FERRULINK_HAVE_FIONREAD
  // Without FIONREAD only a reader gone before the write is noticed.
  while (!err) {
    int pending = 0;
    if (::ioctl(fd, FIONREAD, &pending) != 0) {
      err = SysError("configuration pipe", errno);
      break;
    }
    if (pending == 0) break;
    // No events asked for: poll returns early only when the reader is gone.
    pollfd p{fd, 0, 0};
    if (::poll(&p, 1, 5) > 0 && (p.revents & (POLLERR | POLLHUP)) != 0) err = lostReader();
  }
#endif

  ::sigaction(SIGPIPE, &saved, nullptr);
  return err;
}

std::string executablePath(bool mono) {
  Result<std::string> found =
      gArgv0.find('/') != std::string::npos ? Result<std::string>(gArgv0) : LookPath(gArgv0);
  if (found) found = AbsPath(found.value());
  FatalIf(found.err(), 4, mono, "Failed to fetch ferrulink exectable path.");
  return found.value();
}

}  // namespace

Result<UserIds> GetUserIds(const std::string& user, const std::string& group) {
  passwd pw{};
  passwd* pwFound = nullptr;
  std::vector<char> pwBuf;
  int rc = lookup(_SC_GETPW_R_SIZE_MAX, pw, pwBuf, pwFound, [&](passwd* e, char* b, size_t n, passwd** r) {
    return ::getpwnam_r(user.c_str(), e, b, n, r);
  });
  if (rc != 0) return SysError("user: lookup username " + user, rc);
  if (pwFound == nullptr) return MakeError("user: unknown user " + user);
  UserIds ids{static_cast<uint32_t>(pw.pw_uid), static_cast<uint32_t>(pw.pw_gid)};
  if (group.empty()) return ids;

  struct group gr {};
  struct group* grFound = nullptr;
  std::vector<char> grBuf;
  rc = lookup(_SC_GETGR_R_SIZE_MAX, gr, grBuf, grFound,
              [&](struct group* e, char* b, size_t n, struct group** r) {
                return ::getgrnam_r(group.c_str(), e, b, n, r);
              });
  if (rc != 0) return SysError("group: lookup groupname " + group, rc);
  if (grFound == nullptr) return MakeError("group: unknown group " + group);
  ids.gid = static_cast<uint32_t>(gr.gr_gid);
  return ids;
}

std::string HandoffText(const Config& config) {
  if (config.Tunnels) return EncodeConfig(config, " ");
  // An absent list would travel as "tunnels": null before the closing brace,
  // which the reader's preprocessor refuses; an empty one means the same.
  Config copy = config;
  copy.Tunnels.emplace();
  return EncodeConfig(copy, " ");
}

std::optional<UserIds> ResolveRunAs(bool fatal) {
  bool mono = gOptions.Mono;
  int code = fatal ? 4 : -1;
  if (gConfig.User.empty()) {
    Result<std::string> name = currentUserName();
    if (CheckError(name.err(), fatal, code, mono, "Failed to get current user.")) return std::nullopt;
    gConfig.User = name.value();
  }
  Result<UserIds> ids = GetUserIds(gConfig.User, gConfig.Group);
  if (CheckError(ids.err(), fatal, code, mono, "Failed to get user %s information.", {gConfig.User})) {
    return std::nullopt;
  }
  return ids.value();
}

Launch PrepareLaunch() {
  std::optional<UserIds> ids = ResolveRunAs(true);
  return Launch{*ids, HandoffText(gConfig)};
}

void StartDaemon(const Launch& launch) {
  bool mono = gOptions.Mono;
  std::string path = executablePath(mono);

  std::vector<std::string> args = {path, "--daemon", "--config", "/dev/fd/" + std::to_string(kConfigFd)};
  if (gOptions.Mono) args.emplace_back("--mono");
  if (gOptions.ShowPid) args.emplace_back("--show-pid");
  std::vector<char*> argv;
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  ProcAttr attr = buildProcAttr(launch.ids.uid, launch.ids.gid);

  CloexecPipe config, status;
  Err err = config.open();
  if (!err) err = status.open();
  pid_t pid = -1;
  if (!err) {
    pid = ::fork();
    if (pid < 0) err = SysError("fork", errno);
  }
  if (pid == 0) execChild(attr, path.c_str(), argv.data(), config.read, status.write);
  if (!err) {
    CloexecPipe::closeFd(config.read);
    CloexecPipe::closeFd(status.write);
    err = execStatus(status.read, path);
  }
  if (!err) err = handOver(config.write, launch.text);
  FatalIf(err, 4, mono, "Failed to start daemon process.");
  // The starter ends right away: the background process is left to run on
  // without a handle on it.
}

}  // namespace ferrulink

FERRULINK_REVISION(FERRULINK_REV_COMMON)
FERRULINK_REVISION(FERRULINK_REV_MAIN)

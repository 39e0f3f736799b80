#include "config/discovery.hpp"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <vector>

#include "base/build.hpp"
#include "base/limits.hpp"
#include "base/options.hpp"
#include "base/paths.hpp"
#include "base/text.hpp"
#include "config/model.hpp"
#include "console/status.hpp"

extern char** environ;

namespace ferrulink {

namespace {

constexpr std::string_view kFileName = "ferrulink.json";
constexpr std::string_view kSystemPlace = "/etc/ferrulink/config.json";

// Runs a command found on PATH with its standard output captured (standard
// input and error on /dev/null) and waits for it. A non-zero exit is an
// error.
Result<std::string> runCaptured(std::string_view name, const std::vector<std::string>& args) {
  Result<std::string> path = LookPath(name);
  if (!path) return path.error();
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return SysError("pipe", errno);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  std::vector<char*> argv{const_cast<char*>(path.value().c_str())};
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  pid_t pid = -1;
  int rc;
  {
    StartedFileLimit limit;
    rc = ::posix_spawn(&pid, path.value().c_str(), &actions, nullptr, argv.data(), environ);
  }
  posix_spawn_file_actions_destroy(&actions);
  ::close(fds[1]);
  if (rc != 0) {
    ::close(fds[0]);
    return SysError("fork/exec " + path.value(), rc);
  }

  Result<std::string> output = ReadWholeFd(fds[0], path.value());
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return SysError("wait", errno);
  }
  if (!output) return output;
  if (WIFEXITED(status) && WEXITSTATUS(status) != 0) {
    return MakeError("exit status " + std::to_string(WEXITSTATUS(status)));
  }
  if (WIFSIGNALED(status)) return MakeError(std::string("signal: ") + ::strsignal(WTERMSIG(status)));
  return output;
}

// The home field of the user database entry, or nothing when getent is not
// installed or gives no usable entry.
std::optional<Result<std::string>> homeFromUserDatabase() {
  if (!LookPath("getent")) return std::nullopt;
  Result<std::string> out = runCaptured("getent", {"passwd", std::to_string(::getuid())});
  if (!out) return out;
  std::string_view entry = TrimChars(out.value(), "\n\r\t ");
  std::vector<std::string_view> fields;
  while (fields.size() < 6) {
    size_t colon = entry.find(':');
    if (colon == std::string_view::npos) break;
    fields.push_back(entry.substr(0, colon));
    entry.remove_prefix(colon + 1);
  }
  fields.push_back(entry);  // the rest, after at most six colons
  if (fields.size() < 6) return std::nullopt;
  return Result<std::string>(std::string(fields[5]));
}

// Default place n (1 to 3), or nothing when its directory cannot be found.
std::optional<std::string> defaultPlace(int n, bool mono) {
  if (n == 3) return std::string(kSystemPlace);
  Result<std::string> dir = n == 1 ? HomeDir() : ExecDir();
  if (Warn(dir.err(), mono, n == 1 ? "Failed to fetch home path." : "Failed to fetch executable path.")) {
    return std::nullopt;
  }
  return JoinPath(dir.value(), kFileName);
}

}  // namespace

void readConfig(std::vector<UnusedKey>* unused) {
  const bool mono = gOptions.Mono;
  const std::string& typed = gOptions.Config;
  // Decoded into a fresh record, so that a failed place leaves nothing
  // behind for the next one.
  Config config;

  if (!typed.empty()) {
    Result<std::string> abs = AbsPath(typed);
    FatalIf(abs.err(), 1, mono, "Cannot get the absolute path to configuration file: %s.", {typed});
    FatalIf(config.ReadConfigFile(abs.value(), unused), 3, mono, "Failed to read configuration file: %s.",
            {abs.value()});
    gConfig = std::move(config);
    gConfigPath = typed;
    return;
  }

  for (int n = 1; n <= 3; ++n) {
    std::optional<std::string> place = defaultPlace(n, mono);
    if (!place) continue;
    if (unused) unused->clear();
    Err err = config.ReadConfigFile(*place, unused);
    if (!err) {
      gConfig = std::move(config);
      gConfigPath = *place;
      return;
    }
    if (err->notExist()) {
      config = Config{};
      continue;
    }
    FatalIf(err, 3, mono, "Failed to read configuration file: %s.", {*place});
  }
  Fatal(2, mono, "Cannot find configuration file.");
}

Result<std::string> HomeDir() {
  if (const char* home = std::getenv("HOME"); home != nullptr && *home != '\0') {
    return std::string(home);
  }
  if (std::optional<Result<std::string>> entry = homeFromUserDatabase()) return *entry;
  Result<std::string> out = runCaptured("sh", {"-c", "cd && pwd"});
  if (!out) return out;
  std::string_view home = TrimChars(out.value(), "\n\r\t ");
  if (home.empty()) return MakeError("Blank output when reading home directory.");
  return std::string(home);
}

Result<std::string> ExecDir() {
  // An empty argument zero (a process started without one) fails the look-up.
  Result<std::string> found = LookPath(gArgv0);
  if (!found) return found;
  Result<std::string> abs = AbsPath(found.value());
  if (!abs) return abs;
  return DirPath(abs.value());
}

}  // namespace ferrulink

FERRULINK_REVISION(FERRULINK_REV_CONFIG)

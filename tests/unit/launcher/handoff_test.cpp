#include "launcher/handoff.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <thread>

#include "config/codec.hpp"
#include "config/discovery.hpp"
#include "launcher/option_parser.hpp"
#include "support/process.hpp"

namespace ferrulink {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// When started by StartDaemon, this binary stands in for the background
// process: it records what it was given and ends before main runs.
constexpr const char* kProbeEnv = "FERRULINK_HANDOFF_PROBE";

std::string join(const std::vector<std::string>& items, const char* sep) {
  std::string out;
  for (size_t i = 0; i < items.size(); ++i) out += (i > 0 ? sep : "") + items[i];
  return out;
}

// The temporary stream is destroyed at the end of the statement, so the data is flushed and the
// file closed on return. The probe needs that before it renames its report.
void writeFile(const std::string& path, const std::string& data) {
  std::ofstream(path, std::ios::binary) << data;
}

// A file that cannot be opened gives an empty string. awaitReport and children() depend on this
// instead of checking for errors.
std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// Runs during static initialization, ahead of gtest, which would otherwise see the daemon's
// arguments. Without the variable it yields false and the tests run normally; with it the lambda
// ends in _exit and never returns.
[[maybe_unused]] const bool probed = [] {
  const char* dir = std::getenv(kProbeEnv);
  if (dir == nullptr) return false;
  // Descriptors first, before anything here opens one of its own.
  std::vector<int> fds;
  if (DIR* d = opendir("/proc/self/fd")) {
    while (dirent* e = readdir(d)) {
      // The listing itself holds a descriptor open, which is left out so that only inherited ones
      // are reported.
      if (e->d_name[0] != '.' && std::atoi(e->d_name) != dirfd(d)) fds.push_back(std::atoi(e->d_name));
    }
    closedir(d);
  }
  // readdir promises no order, while the test compares the list as the text "0,1,2,3".
  std::sort(fds.begin(), fds.end());
  std::string config;
  char buf[65536];
  // Reads to end of file, which comes only when the last write end of the pipe is closed. One read
  // is not enough for the large text, as a pipe hands over only what it holds at the moment.
  for (ssize_t n; (n = read(3, buf, sizeof buf)) > 0;) config.append(buf, static_cast<size_t>(n));

  std::vector<std::string> fdList, groupList, args;
  for (int fd : fds) fdList.push_back(std::to_string(fd));
  gid_t groups[64];
  int ng = getgroups(64, groups);
  // If getgroups fails it returns -1, the loop does not run and the list stays empty.
  for (int i = 0; i < ng; ++i) groupList.push_back(std::to_string(groups[i]));
  std::string cmdline = readFile("/proc/self/cmdline");
  // Each argument in cmdline ends with a NUL byte, so "a\0b\0" gives a and b.
  for (size_t pos = 0, end; (end = cmdline.find('\0', pos)) != std::string::npos; pos = end + 1) {
    args.push_back(cmdline.substr(pos, end - pos));
  }
  std::ostringstream report;
  report << "pid=" << getpid() << "\nfds=" << join(fdList, ",") << "\nuid=" << getuid()
         << "\ngid=" << getgid() << "\ngroups=" << join(groupList, ",") << "\nargs=" << join(args, " ")
         << "\ncwd=" << fs::current_path().string() << "\n";
  std::string d(dir);
  // The configuration is written first and the report is renamed into place last. Once awaitReport
  // sees the name "report", both files are complete.
  writeFile(d + "/config", config);
  writeFile(d + "/report.tmp", report.str());
  rename((d + "/report.tmp").c_str(), (d + "/report").c_str());
  _exit(0);
}();

// Children of this process (the probe is one) found through /proc, so that
// a probe that never reports is still ended by its id.
std::vector<pid_t> children() {
  std::vector<pid_t> out;
  for (const auto& e : fs::directory_iterator("/proc")) {
    std::string name = e.path().filename();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    // A process may end between the listing and this read; the text is then empty and no line
    // matches.
    std::istringstream status(readFile(e.path() / "status"));
    for (std::string line; std::getline(status, line);) {
      // The number follows a tab, which stoi skips. rfind with position 0 tests the start of the
      // line only.
      if (line.rfind("PPid:", 0) == 0 && std::stoi(line.substr(5)) == getpid()) {
        out.push_back(std::stoi(name));
      }
    }
  }
  return out;
}

void endChildren() {
  for (pid_t pid : children()) {
    kill(pid, SIGKILL);
    // Reaping matters as well as killing: a dead child that is not waited for stays in /proc with
    // this process as its parent.
    waitpid(pid, nullptr, 0);
  }
}

std::string reportValue(const std::string& report, const std::string& key) {
  std::istringstream in(report);
  for (std::string line; std::getline(in, line);) {
    if (line.rfind(key + "=", 0) == 0) return line.substr(key.size() + 1);
  }
  // The marker makes a failed comparison name the key that was absent.
  return "<missing " + key + ">";
}

// Restores a process-wide value when the test ends.
class EnvGuard {
 public:
  explicit EnvGuard(const char* name) : name_(name) {
    // The value is copied because a later setenv or unsetenv may invalidate the pointer from
    // getenv.
    if (const char* v = std::getenv(name)) old_ = v;
  }
  // A variable that was absent before is removed again, not left as an empty string.
  ~EnvGuard() { old_ ? setenv(name_, old_->c_str(), 1) : unsetenv(name_); }
  void set(const std::string& v) { setenv(name_, v.c_str(), 1); }
  void unset() { unsetenv(name_); }

 private:
  // Only the pointer is kept, so the name must outlive the guard; the literals used here do.
  const char* name_;
  std::optional<std::string> old_;
};

TEST(GetUserIds, LooksUpNamesOnly) {
  struct Case {
    std::string user, group;
    bool ok;
    uint32_t uid, gid;
  } cases[] = {
      {"root", "", true, 0, 0},
      {"nobody", "nogroup", true, 65534, 65534},
      {"nobody", "", true, 65534, 65534},  // the user's primary group
      {"nobody", "root", true, 65534, 0},
      {"ferrulink-no-such-user", "", false, 0, 0},
      {"nobody", "ferrulink-no-such-group", false, 0, 0},
      {"0", "", false, 0, 0},  // a number is not a name
      {"root", "0", false, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.user + "/" + c.group);
    Result<UserIds> ids = GetUserIds(c.user, c.group);
    ASSERT_EQ(ids.ok(), c.ok);
    // The ids are read only on success; the zeros in the failing rows are never compared.
    if (!c.ok) continue;
    EXPECT_EQ(ids.value().uid, c.uid);
    EXPECT_EQ(ids.value().gid, c.gid);
  }
}

TEST(HandoffText, AbsentTunnelListTravelsAsEmpty) {
  Config absent{"nobody", "nogroup", std::nullopt, std::nullopt, std::nullopt};
  Config empty{"nobody", "nogroup", std::vector<Tunnel>{}, std::nullopt, std::nullopt};
  EXPECT_EQ(HandoffText(absent), EncodeConfig(empty, " "));
  EXPECT_EQ(HandoffText(absent).find("null"), std::string::npos);
  EXPECT_EQ(HandoffText(empty), EncodeConfig(empty, " "));
}

TEST(PrepareLaunch, FillsTheCurrentUser) {
  if (geteuid() != 0) GTEST_SKIP() << "expects to run as root";
  gConfig = Config{};
  Launch launch = PrepareLaunch();
  EXPECT_EQ(gConfig.User, "root");
  EXPECT_EQ(launch.ids.uid, 0u);
  EXPECT_EQ(launch.ids.gid, 0u);
  EXPECT_EQ(launch.text, HandoffText(gConfig));
}

class StartDaemonTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "changes identity, needs the superuser";
    savedOptions_ = gOptions;
    savedArgv0_ = gArgv0;
    // The absolute path of the running binary, which the probe must report as its first argument
    // however gArgv0 was spelled.
    self_ = fs::read_symlink("/proc/self/exe").string();
  }
  void TearDown() override {
    endChildren();
    gOptions = savedOptions_;
    gArgv0 = savedArgv0_;
  }

  // Waits (bounded) for the probe's report.
  std::string awaitReport(const std::string& dir) {
    // On timeout the report file does not exist, so the result is empty and the caller's assertion
    // fails instead of hanging.
    auto deadline = std::chrono::steady_clock::now() + 20s;
    while (!fs::exists(dir + "/report") && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(10ms);
    }
    return readFile(dir + "/report");
  }

  std::string self_;
  Options savedOptions_;
  std::string savedArgv0_;
};

TEST_F(StartDaemonTest, HandsOverTheTextUnderTheRunAsIdentity) {
  std::string big(200 * 1024, 'k');  // more than a pipe holds
  struct Case {
    std::string name;
    uint32_t uid, gid;
    std::string text;
    bool mono, showPid;
    std::string argv0;  // "abs", "rel" or "path"
  } cases[] = {
      {"nobody", 65534, 65534, "{\"user\": \"nobody\"}", false, false, "abs"},
      {"root, big text", 0, 0, big, true, true, "rel"},
      {"mono only, found on PATH", 65534, 0, "{}", true, false, "path"},
  };
  fs::path oldCwd = fs::current_path();
  EnvGuard path("PATH");
  // Inheritable on purpose: the background process must still not get it.
  int null = open("/dev/null", O_RDONLY);
  int stray = fcntl(null, F_DUPFD, 20);
  close(null);
  ASSERT_GE(stray, 20);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    test::TempDir dir;
    chmod(dir.path().c_str(), 0777);
    EnvGuard probe(kProbeEnv);
    probe.set(dir.path());
    gOptions.Mono = c.mono;
    gOptions.ShowPid = c.showPid;
    fs::path exe(self_);
    gArgv0 = self_;
    if (c.argv0 == "rel") {
      fs::current_path(exe.parent_path().parent_path());
      gArgv0 = "./" + (exe.parent_path().filename() / exe.filename()).string();
    } else if (c.argv0 == "path") {
      path.set("/nonexistent-ferrulink:" + exe.parent_path().string());
      gArgv0 = exe.filename();
    }
    std::string cwd = fs::current_path();

    StartDaemon(Launch{{c.uid, c.gid}, c.text});
    fs::current_path(oldCwd);
    probe.unset();
    struct sigaction pipeAction {};
    sigaction(SIGPIPE, nullptr, &pipeAction);
    EXPECT_EQ(pipeAction.sa_handler, SIG_DFL) << "SIGPIPE left ignored";

    std::string report = awaitReport(dir.path());
    ASSERT_FALSE(report.empty());
    EXPECT_EQ(readFile(dir / "config"), c.text);
    EXPECT_EQ(reportValue(report, "fds"), "0,1,2,3");
    EXPECT_EQ(reportValue(report, "uid"), std::to_string(c.uid));
    EXPECT_EQ(reportValue(report, "gid"), std::to_string(c.gid));
    EXPECT_EQ(reportValue(report, "groups"), std::to_string(c.gid));
    EXPECT_EQ(reportValue(report, "cwd"), cwd);
    std::string args = self_ + " --daemon --config /dev/fd/3";
    if (c.mono) args += " --mono";
    if (c.showPid) args += " --show-pid";
    EXPECT_EQ(reportValue(report, "args"), args);
    pid_t pid = std::stoi(reportValue(report, "pid"));
    waitpid(pid, nullptr, 0);
  }
  close(stray);
}

TEST_F(StartDaemonTest, FailuresAreFatal) {
  test::TempDir dir;
  struct Case {
    std::string argv0, path, message;
  } cases[] = {
      {dir / "missing", "", "Failed to start daemon process."},
      {"/bin/true", "", "Failed to start daemon process."},  // never reads its configuration
      {"ferrulink-no-such-program", dir.path(), "Failed to fetch ferrulink exectable path."},
  };
  EnvGuard path("PATH");
  gOptions.Mono = true;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.argv0);
    gArgv0 = c.argv0;
    if (!c.path.empty()) path.set(c.path);
    EXPECT_EXIT(StartDaemon(Launch{{0, 0}, "{}"}), ::testing::ExitedWithCode(4), c.message);
  }
}

}  // namespace
}  // namespace ferrulink

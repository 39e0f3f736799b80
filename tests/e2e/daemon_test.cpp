// The default mode hands the configuration to a background process that
// serves under the run-as identity; these tests follow that process by its id.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/inotify.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "support/process.hpp"

namespace ferrulink::test {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// The value of one "Key:" line of /proc/<pid>/status, white space folded.
std::string procStatus(pid_t pid, const std::string& key) {
  std::istringstream in(readFile("/proc/" + std::to_string(pid) + "/status"));
  for (std::string line; std::getline(in, line);) {
    if (line.rfind(key + ":", 0) != 0) continue;
    std::istringstream fields(line.substr(key.size() + 1));
    std::string out, f;
    while (fields >> f) out += (out.empty() ? "" : " ") + f;
    return out;
  }
  return "<no " + key + ">";
}

std::string cmdline(pid_t pid) {
  std::string raw = readFile("/proc/" + std::to_string(pid) + "/cmdline");
  for (char& c : raw) {
    if (c == '\0') c = ' ';
  }
  if (!raw.empty()) raw.pop_back();
  return raw;
}

class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

bool readable(int fd, int ms) {
  pollfd p{fd, POLLIN, 0};
  return poll(&p, 1, ms) == 1;
}

sockaddr_in loopback(int port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<uint16_t>(port));
  return a;
}

// A backend the tunnel dials; the test answers on it itself.
struct Backend {
  Fd fd{socket(AF_INET, SOCK_STREAM, 0)};
  int port = 0;
  Backend() {
    sockaddr_in a = loopback(0);
    bind(fd.get(), reinterpret_cast<sockaddr*>(&a), sizeof a);
    listen(fd.get(), 8);
    socklen_t len = sizeof a;
    getsockname(fd.get(), reinterpret_cast<sockaddr*>(&a), &len);
    port = ntohs(a.sin_port);
  }
};

// One exchange through the tunnel on listenPort: true when "ping" reaches
// the backend and "pong" comes back. Listening may start a moment after
// the service reports its start, so connecting is retried for a while.
bool relays(int listenPort, Backend& backend) {
  auto deadline = Clock::now() + 10s;
  for (;;) {
    Fd client(socket(AF_INET, SOCK_STREAM, 0));
    sockaddr_in a = loopback(listenPort);
    if (connect(client.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
      if (!readable(backend.fd.get(), 10000)) return false;
      Fd served(accept(backend.fd.get(), nullptr, nullptr));
      char buf[4];
      if (write(client.get(), "ping", 4) != 4 || !readable(served.get(), 10000)) return false;
      if (read(served.get(), buf, 4) != 4 || std::string(buf, 4) != "ping") return false;
      if (write(served.get(), "pong", 4) != 4 || !readable(client.get(), 10000)) return false;
      return read(client.get(), buf, 4) == 4 && std::string(buf, 4) == "pong";
    }
    if (Clock::now() >= deadline) return false;
    usleep(20000);
  }
}

// Waits (bounded) for child pid to end; its exit code, or -1.
int waitExit(pid_t pid) {
  auto deadline = Clock::now() + 10s;
  while (Clock::now() < deadline) {
    int status = 0;
    if (waitpid(pid, &status, WNOHANG) == pid) return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    usleep(10000);
  }
  kill(pid, SIGKILL);
  waitpid(pid, nullptr, 0);
  return -1;
}

std::string tunnelJson(int listenPort, int backendPort) {
  return R"({"listen": {"address": "127.0.0.1", "port": )" + std::to_string(listenPort) +
         R"(}, "connect": {"address": "127.0.0.1", "port": )" + std::to_string(backendPort) +
         R"(, "timeout": 5}})";
}

class DaemonTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "runs the program as root with an unprivileged user";
    // The starter's orphan comes to this process, so it is waited for by id.
    ASSERT_EQ(prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
    // Every name created in the temporary directory is seen, however briefly
    // it exists.
    watch_ = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    ASSERT_GE(watch_, 0);
    ASSERT_GE(inotify_add_watch(watch_, dir_.path().c_str(), IN_CREATE | IN_MOVED_TO), 0);
  }
  // A background process whose PID line never came is still one of ours
  // (re-parented here), found by its parent id and ended by its own.
  void TearDown() override {
    for (const auto& e : fs::directory_iterator("/proc")) {
      std::string name = e.path().filename();
      if (name.find_first_not_of("0123456789") != std::string::npos) continue;
      if (procStatus(std::stoi(name), "PPid") != std::to_string(getpid())) continue;
      kill(std::stoi(name), SIGKILL);
      waitpid(std::stoi(name), nullptr, 0);
    }
    if (watch_ >= 0) close(watch_);
  }

  Command starter(const std::string& configJson, std::vector<std::string> extra = {}) {
    Command c;
    c.argv = {ProgramPath(), "--config", dir_.Write("c.json", configJson), "--mono"};
    c.argv.insert(c.argv.end(), extra.begin(), extra.end());
    c.env = CleanEnv(dir_.path());
    c.stdinNull = true;
    return c;
  }

  // The background process's id from its PID line (bounded wait).
  pid_t awaitDaemon(Child& child) {
    const std::string label = "FerruLink PID: ";
    if (!child.WaitForOut(label)) return -1;
    auto deadline = Clock::now() + 10s;
    size_t at = child.out().find(label) + label.size();
    while (child.out().find('\n', at) == std::string::npos && Clock::now() < deadline) {
      child.WaitForOut("\n\n\n\n", 50ms);
    }
    return std::atoi(child.out().c_str() + at);
  }

  // Names beginning with "ferrulink-" that appeared in the temporary directory.
  std::vector<std::string> handOffFiles() {
    std::vector<std::string> seen;
    alignas(inotify_event) char buf[65536];
    for (ssize_t n; (n = read(watch_, buf, sizeof buf)) > 0;) {
      for (char* p = buf; p < buf + n;) {
        auto* e = reinterpret_cast<inotify_event*>(p);
        std::string name = e->len > 0 ? e->name : "";
        if (name.rfind("ferrulink-", 0) == 0) seen.push_back(name);
        p += sizeof(inotify_event) + e->len;
      }
    }
    for (const auto& e : fs::directory_iterator(dir_.path())) {
      std::string name = e.path().filename();
      if (name.rfind("ferrulink-", 0) == 0) seen.push_back(name);
    }
    return seen;
  }

  TempDir dir_;
  int watch_ = -1;
};

TEST_F(DaemonTest, BackgroundProcessServesUnderTheRunAsIdentity) {
  struct Case {
    std::string name;
    bool relativeName;  // started as ./ferrulink from the program's directory
    bool tunnels;       // false: no "tunnels" key at all
  } cases[] = {
      {"absolute program name", false, true},
      {"relative program name", true, true},
      {"no tunnel list", false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Backend backend;
    int port = FreePort();
    std::string json = R"({"user": "nobody", "group": "nogroup")";
    if (c.tunnels) json += R"(, "tunnels": [)" + tunnelJson(port, backend.port) + "]";
    json += "}";
    Command cmd = starter(json, {"--show-pid"});
    fs::path program = fs::canonical(ProgramPath());
    if (c.relativeName) {
      cmd.argv[0] = "./" + program.filename().string();
      cmd.cwd = program.parent_path();
    }

    Child child(cmd);
    Outcome started = child.Wait(20s);
    ASSERT_EQ(started.exitCode, 0) << started.err;
    pid_t pid = awaitDaemon(child);
    ASSERT_GT(pid, 0) << child.out() << child.err();
    ASSERT_TRUE(child.WaitForErr("SUCCESS: Start successfully.")) << child.err();

    // The starter's own lines, its final line feed included, are all that is
    // left once the background process's PID line is taken out.
    std::string out = child.out();
    std::string pidLine = "\nFerruLink PID: " + std::to_string(pid) + "\n";
    ASSERT_NE(out.find(pidLine), std::string::npos);
    out.erase(out.find(pidLine), pidLine.size());
    EXPECT_EQ(out, "\nFerruLink (version 1.1, build 6137)\n\n\n\n");

    EXPECT_EQ(cmdline(pid), program.string() + " --daemon --config /dev/fd/3 --mono --show-pid");
    EXPECT_EQ(procStatus(pid, "Uid"), "65534 65534 65534 65534");
    EXPECT_EQ(procStatus(pid, "Gid"), "65534 65534 65534 65534");
    EXPECT_EQ(procStatus(pid, "Groups"), "65534");
    if (c.tunnels) {
      EXPECT_TRUE(relays(port, backend));
    }
    EXPECT_TRUE(handOffFiles().empty());
    EXPECT_TRUE(fs::exists(dir_ / "c.json"));

    kill(pid, SIGTERM);
    EXPECT_EQ(waitExit(pid), 0);
  }
}

TEST_F(DaemonTest, UnknownRunAsIdentityIsFatal) {
  struct Case {
    std::string user, group, mode;
  } cases[] = {
      {"ferrulink-no-such-user", "", ""},
      {"ferrulink-no-such-user", "", "--foreground"},
      {"nobody", "ferrulink-no-such-group", ""},
      {"nobody", "ferrulink-no-such-group", "--foreground"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.user + "/" + c.group + " " + c.mode);
    Backend backend;
    std::string json = R"({"user": ")" + c.user + R"(", "group": ")" + c.group + R"(", "tunnels": [)" +
                       tunnelJson(FreePort(), backend.port) + "]}";
    Command cmd = starter(json);
    if (!c.mode.empty()) cmd.argv.push_back(c.mode);
    Outcome o = test::Run(cmd);
    EXPECT_EQ(o.exitCode, 4);
    EXPECT_NE(o.err.find("Failed to get user " + c.user + " information."), std::string::npos) << o.err;
    EXPECT_EQ(o.err.find("Start successfully."), std::string::npos);
  }
}

// A file named with --config in daemon mode is the user's: it is read and
// left in place, wherever TMPDIR points.
TEST(DaemonMode, KeepsTheConfigurationFile) {
  TempDir dir;
  fs::create_directory(dir / "sub");
  const std::string text = "{\"tunnels\": []}\n";
  struct Case {
    std::string tmpdir, config;
  } cases[] = {
      {dir.path(), dir / "c.json"},
      {dir.path() + "//", dir / "c.json"},
      {"/", dir / "c.json"},
      {dir / "sub", dir / "sub/../c.json"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("TMPDIR=" + c.tmpdir + " --config " + c.config);
    dir.Write("c.json", text);
    Command cmd;
    cmd.argv = {ProgramPath(), "--daemon", "--mono", "--config", c.config};
    cmd.env = {"HOME=" + dir.path(), "TMPDIR=" + c.tmpdir, "PATH=/usr/bin:/bin"};
    cmd.stdinNull = true;
    Child child(cmd);
    ASSERT_TRUE(child.WaitForErr("Start successfully.\n")) << child.err();
    EXPECT_TRUE(fs::exists(dir / "c.json"));
    child.Signal(SIGTERM);
    Outcome o = child.Wait();
    EXPECT_EQ(o.exitCode, 0);
    EXPECT_EQ(o.out, "\n\n");
    EXPECT_EQ(o.err, "SUCCESS: Start successfully.\n");
    EXPECT_EQ(readFile(dir / "c.json"), text);
  }
}

}  // namespace
}  // namespace ferrulink::test

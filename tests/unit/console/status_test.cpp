#include "console/status.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <iostream>
#include <thread>

#include "base/build.hpp"

namespace ferrulink {
namespace {

struct StatusCase {
  const char* name;
  bool exitFlag;
  int code;
  bool mono;
  const char* format;
  std::vector<Arg> args;
  std::optional<std::string> error;
  std::string expected;
};

std::string render(const StatusCase& c) {
  Error e{c.error.value_or(""), 0};
  // initializer_list cannot be built from a vector; cover up to three args.
  const auto& a = c.args;
  const Error* ep = c.error ? &e : nullptr;
  switch (a.size()) {
    case 0:
      return StatusText(c.exitFlag, c.code, c.mono, c.format, {}, ep);
    case 1:
      return StatusText(c.exitFlag, c.code, c.mono, c.format, {a[0]}, ep);
    case 2:
      return StatusText(c.exitFlag, c.code, c.mono, c.format, {a[0], a[1]}, ep);
    default:
      return StatusText(c.exitFlag, c.code, c.mono, c.format, {a[0], a[1], a[2]}, ep);
  }
}

TEST(StatusText, BytesOfEveryForm) {
  const std::string esc = "\033";
  std::vector<StatusCase> cases = {
      {"mono success", false, 0, true, "Start successfully.", {}, {}, "SUCCESS: Start successfully.\n"},
      {"mono warning with text",
       false,
       -1,
       true,
       "Failed to start tunnel: %s.",
       {"<a:1 -> b:2>"},
       {},
       "WARNING: Failed to start tunnel: <a:1 -> b:2>.\n"},
      {"mono fatal",
       true,
       2,
       true,
       "Cannot find configuration file.",
       {},
       {},
       "ABORTED: Cannot find configuration file.\n"},
      {"mono error line",
       false,
       -1,
       true,
       "Failed to read CA certificate file: %s.",
       {"ca.pem"},
       std::string("open ca.pem: No such file or directory"),
       "WARNING: Failed to read CA certificate file: ca.pem.\n         Error: open ca.pem: No such "
       "file or directory.\n"},
      {"percent signs in the error text stay literal",
       false,
       -1,
       true,
       "X %s.",
       {"a"},
       std::string("100%d %s"),
       "WARNING: X a.\n         Error: 100%d %s.\n"},
      {"colored warning (the worked example)",
       false,
       -1,
       false,
       "Falied to load CA certificate file: %s.",
       {"ca.pem"},
       {},
       esc + "[38;5;166;1mWARNING: " + esc + "[0;38;5;208mFalied to load CA certificate file: " + esc +
           "[38;5;32mca.pem" + esc + "[38;5;208m." + esc + "[0m\n"},
      {"colored without placeholders",
       true,
       1,
       false,
       "Plain.",
       {},
       {},
       esc + "[38;5;124;1mABORTED: " + esc + "[0;38;5;9mPlain." + esc + "[0m\n"},
      {"colored success",
       false,
       0,
       false,
       "Start successfully.",
       {},
       {},
       esc + "[38;5;22;1mSUCCESS: " + esc + "[0;38;5;28mStart successfully." + esc + "[0m\n"},
      {"colored two texts and a number",
       false,
       -1,
       false,
       "%d:%s - %s",
       {3, "x", "y"},
       {},
       esc + "[38;5;166;1mWARNING: " + esc + "[0;38;5;208m" + esc + "[38;5;36m3" + esc + "[38;5;208m:" + esc +
           "[38;5;32mx" + esc + "[38;5;208m - " + esc + "[38;5;32my" + esc + "[38;5;208m" + esc + "[0m\n"},
      {"colored error line",
       true,
       3,
       false,
       "Failed: %s.",
       {"f"},
       std::string("50% %s"),
       esc + "[38;5;124;1mABORTED: " + esc + "[0;38;5;9mFailed: " + esc + "[38;5;32mf" + esc + "[38;5;9m." +
           esc + "[0m\n         " + esc + "[38;5;1;1mError: " + esc + "[0m" + esc + "[38;5;196m50% %s" + esc +
           "[38;5;196m." + esc + "[0m\n"},
      {"exit flag with code 0 is a success", true, 0, true, "Done.", {}, {}, "SUCCESS: Done.\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(render(c), c.expected) << c.name;
}

TEST(FormatArgs, FillsAndReportsMismatches) {
  EXPECT_EQ(FormatArgs("%s:%d", {"a", -5}), "a:-5");
  EXPECT_EQ(FormatArgs("100%% %s", {"x"}), "100% x");
  EXPECT_EQ(FormatArgs("%5d|%-3s|", {42, "a"}), "   42|a  |");
  EXPECT_EQ(FormatArgs("%s %s", {"a"}), "a %!s(MISSING)");
  EXPECT_EQ(FormatArgs("%d", {"a"}), "%!d(string=a)");
  EXPECT_EQ(FormatArgs("x", {1}), "x%!(EXTRA int=1)");
  std::string big(2000, 'z');
  EXPECT_EQ(FormatArgs("<%s>", {big}), "<" + big + ">");
}

TEST(CheckError, NoErrorPrintsNothingEvenWhenFatal) {
  EXPECT_FALSE(CheckError(std::nullopt, true, 4, true, "never"));
}

// A child process for the console's own tests. Its standard error is a pipe
// of one page that the test reads only when it chooses; standard output is a
// pipe of its own, or that same pipe (as with 2>&1). Through ctl the child
// says it has done its part; through go the test lets it go on. The child is
// killed by its id if the test ends first.
class Forked {
 public:
  template <class Body>
  Forked(Body body, bool sameOut = false) {
    int e[2], o[2], c[2], g[2];
    if (pipe(e) != 0 || pipe(o) != 0 || pipe(c) != 0 || pipe(g) != 0) return;
    fcntl(e[1], F_SETPIPE_SZ, 4096);
    // Nothing of the test's own buffered output may reach the child's pipes.
    std::cout.flush();
    std::fflush(nullptr);
    pid_ = fork();
    if (pid_ == 0) {
      dup2(e[1], STDERR_FILENO);
      dup2(sameOut ? e[1] : o[1], STDOUT_FILENO);
      for (int fd : {e[0], e[1], o[0], o[1], c[0], g[1]}) close(fd);
      body(c[1], g[0]);
      _exit(99);  // every body ends the process itself
    }
    for (int fd : {e[1], o[1], c[1], g[0]}) close(fd);
    err_ = e[0], out_ = o[0], ctl_ = c[0], go_ = g[1];
  }
  ~Forked() {
    if (pid_ > 0 && !reaped_) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    for (int fd : {err_, out_, ctl_, go_}) {
      if (fd >= 0) close(fd);
    }
  }
  bool started() const { return pid_ > 0; }
  int err() const { return err_; }
  int out() const { return out_; }

  // Waits for the child's word on ctl.
  bool Done(int ms = 30000) {
    pollfd p{ctl_, POLLIN, 0};
    char byte;
    return poll(&p, 1, ms) == 1 && read(ctl_, &byte, 1) == 1;
  }
  void Go() { EXPECT_EQ(write(go_, "g", 1), 1); }

  // Reads fd into got until until(got) holds or the stream ends.
  static bool ReadUntil(int fd, std::string& got, const std::function<bool(const std::string&)>& until,
                        int ms = 30000) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    char chunk[65536];
    while (!until(got)) {
      auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      pollfd p{fd, POLLIN, 0};
      if (left.count() <= 0 || poll(&p, 1, static_cast<int>(left.count())) != 1) return false;
      ssize_t n = read(fd, chunk, sizeof chunk);
      if (n <= 0) return until(got);
      got.append(chunk, static_cast<size_t>(n));
    }
    return true;
  }
  static std::string ReadToEnd(int fd) {
    std::string got;
    ReadUntil(fd, got, [](const std::string&) { return false; });
    return got;
  }

  // The exit code, or -1 when the child did not end within ms.
  int Exit(int ms = 30000) {
    for (int waited = 0; waited < ms; waited += 5) {
      int status = 0;
      if (waitpid(pid_, &status, WNOHANG) == pid_) {
        reaped_ = true;
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
      }
      usleep(5000);
    }
    return -1;
  }

 private:
  pid_t pid_ = -1;
  int err_ = -1, out_ = -1, ctl_ = -1, go_ = -1;
  bool reaped_ = false;
};

void tell(int ctl) { (void)!write(ctl, "d", 1); }
void await(int go) {
  char byte;
  (void)!read(go, &byte, 1);
}

std::string dropped(long long n) { return StatusText(false, -1, true, kDroppedFormat, {n}); }

// Walks the whole lines "WARNING: busy N." (N counting from 0) and drop
// reports at the start of text; each report must stand exactly where the
// warnings it counts were dropped. Gives the number of warnings accounted
// for and the bytes walked.
struct Accounting {
  long long next = 0, reports = 0;
  size_t bytes = 0;
};
Accounting account(const std::string& text) {
  Accounting a;
  const std::string report = dropped(0).substr(0, dropped(0).find('0'));
  for (size_t eol; (eol = text.find('\n', a.bytes)) != std::string::npos; a.bytes = eol + 1) {
    std::string line = text.substr(a.bytes, eol + 1 - a.bytes);
    if (line == StatusText(false, -1, true, "busy %d.", {a.next})) {
      ++a.next;
    } else if (line.compare(0, report.size(), report) == 0) {
      long long n = std::atoll(line.c_str() + report.size());
      if (n <= 0 || line != dropped(n)) break;
      a.next += n;
      ++a.reports;
    } else {
      break;
    }
  }
  return a;
}

// A message that ends the process is the last on standard error, whatever
// other threads report at that moment; with the writer thread, too.
TEST(OutputError, FatalMessageIsTheLastLine) {
  const std::string busy = StatusText(false, -1, true, "busy", {});
  const std::string fatal = StatusText(true, 4, true, "end", {});
  const std::string report = dropped(0).substr(0, dropped(0).find('0'));
  for (bool queued : {false, true}) {
    for (int trial = 0; trial < 20; ++trial) {
      SCOPED_TRACE(testing::Message() << (queued ? "writer thread" : "direct") << ", trial " << trial);
      Forked child([queued](int, int) {
        if (queued) StartStatusWriter();
        std::atomic<bool> started{false};
        std::thread([&started] {
          for (int i = 0; i < 20000; ++i) {
            OutputError(false, -1, true, "busy");
            started = true;
          }
        }).detach();
        while (!started) sched_yield();
        OutputError(true, 4, true, "end");
      });
      ASSERT_TRUE(child.started());
      std::string err = Forked::ReadToEnd(child.err());
      EXPECT_EQ(child.Exit(), 4);
      ASSERT_GE(err.size(), fatal.size());
      EXPECT_EQ(err.substr(err.size() - fatal.size()), fatal);
      for (size_t at = 0, eol; (eol = err.find('\n', at)) < err.size() - fatal.size(); at = eol + 1) {
        std::string line = err.substr(at, eol + 1 - at);
        ASSERT_TRUE(line == busy || (queued && line.compare(0, report.size(), report) == 0))
            << "a message cut or mixed: " << line;
      }
    }
  }
}

// Standard error full and unread: a worker's warnings return all the same;
// those that find the queue full are dropped, and once the pipe is read
// again the count stands where they would have been, followed by what came
// later, and the fatal message last.
TEST(ConsoleQueue, DropsAreCountedAndReportedInPlace) {
  constexpr long long kWarnings = 20000;  // far more than the pipe and the queue hold
  Forked child([](int ctl, int go) {
    StartStatusWriter();
    std::thread([] {
      for (long long i = 0; i < kWarnings; ++i) OutputError(false, -1, true, "busy %d.", {i});
    }).join();
    tell(ctl);
    await(go);
    OutputError(false, -1, true, "after.");
    OutputError(true, 3, true, "end.");
  });
  ASSERT_TRUE(child.started());
  ASSERT_TRUE(child.Done()) << "a warning waited on the full standard error";

  std::string err;
  ASSERT_TRUE(Forked::ReadUntil(child.err(), err, [](const std::string& got) {
    return account(got).next >= kWarnings;
  })) << err.substr(0, 300);
  child.Go();
  err += Forked::ReadToEnd(child.err());
  EXPECT_EQ(child.Exit(), 3);

  Accounting a = account(err);
  EXPECT_EQ(a.next, kWarnings);
  EXPECT_GE(a.reports, 1);
  EXPECT_EQ(err.substr(a.bytes), "WARNING: after.\nABORTED: end.\n");
  size_t written = 0;
  for (size_t at = err.find("busy"); at != std::string::npos; at = err.find("busy", at + 4)) ++written;
  std::cout << "written " << written << " of " << kWarnings << " warnings, " << a.reports
            << " drop report(s)\n";
}

// A fatal message or the shutdown ends the process while standard error is
// full and unread; standard output still gets its line feed when it is a
// pipe of its own, and when it is the same full pipe the end still comes.
TEST(ConsoleQueue, EndsWhileStandardErrorIsBlocked) {
  struct Case {
    const char* name;
    bool fatal, sameOut;
    int code;
  };
  for (const Case& c : {Case{"fatal", true, false, 3}, Case{"shutdown", false, false, 0},
                        Case{"fatal, 2>&1", true, true, 3}, Case{"shutdown, 2>&1", false, true, 0}}) {
    SCOPED_TRACE(c.name);
    Forked child(
        [&c](int ctl, int go) {
          StartStatusWriter();
          std::thread([] {
            for (int i = 0; i < 20000; ++i) OutputError(false, -1, true, "busy %d.", {i});
          }).join();
          tell(ctl);
          await(go);
          if (c.fatal) OutputError(true, c.code, true, "end.");
          EndProcess(c.code);
        },
        c.sameOut);
    ASSERT_TRUE(child.started());
    ASSERT_TRUE(child.Done());
    auto start = std::chrono::steady_clock::now();
    child.Go();
    EXPECT_EQ(child.Exit(), c.code);
    auto took =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
    if (!c.sameOut) {
      EXPECT_EQ(Forked::ReadToEnd(child.out()), "\n");
    }
    std::cout << c.name << ": ended in " << took.count() << " ms with standard error full\n";
  }
}

TEST(Build, StampsFoldToTheLargestRevision) {
  EXPECT_EQ(BuildNumber(), 6137);
  GetBuild("no colon 99999");
  GetBuild("$Rev:    $");
  GetBuild("$Rev:$");
  EXPECT_EQ(BuildNumber(), 6137);
  EXPECT_EQ(AtoiDef("12", 0), 12);
  EXPECT_EQ(AtoiDef("-7", 0), -7);
  EXPECT_EQ(AtoiDef("+7", 0), 7);
  EXPECT_EQ(AtoiDef("7x", -1), -1);
  EXPECT_EQ(AtoiDef("", -1), -1);
  EXPECT_EQ(AtoiDef("99999999999", -1), -1);
}

}  // namespace
}  // namespace ferrulink

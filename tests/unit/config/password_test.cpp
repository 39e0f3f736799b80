// The pass phrase prompt: lines from a pipe, from the null device, and from
// a pseudo-terminal whose echo must come back on, even after a signal.
#include "config/password.hpp"

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include <gtest/gtest.h>

namespace ferrulink {
namespace {

using namespace std::chrono_literals;

// Descriptor 0 replaced for the life of the object.
class StdinFrom {
 public:
  explicit StdinFrom(int fd) : saved_(::dup(STDIN_FILENO)) {
    ::dup2(fd, STDIN_FILENO);
    ::close(fd);
  }
  ~StdinFrom() {
    ::dup2(saved_, STDIN_FILENO);
    ::close(saved_);
  }

 private:
  int saved_;
};

int pipeHolding(const std::string& data) {
  int p[2];
  EXPECT_EQ(::pipe(p), 0);
  EXPECT_EQ(::write(p[1], data.data(), data.size()), static_cast<ssize_t>(data.size()));
  ::close(p[1]);
  return p[0];
}

std::string drain(int fd) {
  std::string out;
  char buf[512];
  ssize_t n;
  while ((n = ::read(fd, buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
  ::close(fd);
  return out;
}

struct Answer {
  std::string text, error, written;
};

// Calls GetPassword once per prompt with a pipe as the writer.
std::vector<Answer> ask(int input, const std::vector<std::string>& prompts) {
  StdinFrom in(input);
  std::vector<Answer> answers;
  for (const std::string& prompt : prompts) {
    int w[2];
    EXPECT_EQ(::pipe(w), 0);
    PasswordResult r = GetPassword(prompt, w[1]);
    ::close(w[1]);
    answers.push_back({r.text, r.err ? r.err->text : "", drain(w[0])});
  }
  return answers;
}

TEST(GetPassword, FromPipe) {
  struct Case {
    std::string input;
    std::vector<std::string> prompts;
    std::vector<Answer> answers;
  };
  const std::string longLine(10000, 'x');
  const std::vector<Case> cases = {
      {"abc\n", {"Enter k.pem pass phrase: "}, {{"abc", "", "Enter k.pem pass phrase: \n"}}},
      {"abc", {"P: "}, {{"abc", "EOF", "P: \n"}}},
      {" \tpass phrase  \r\n", {"P: "}, {{"pass phrase", "", "P: \n"}}},
      {"abc\n", {""}, {{"abc", "", "\n"}}},
      {"", {"P: "}, {{"", "EOF", "P: \n"}}},
      // Each call takes its own line and leaves the rest for the next one.
      {"one\ntwo\n", {"1: ", "2: "}, {{"one", "", "1: \n"}, {"two", "", "2: \n"}}},
      {longLine + "\nnext\n", {"", ""}, {{longLine, "", "\n"}, {"next", "", "\n"}}},
      {"one\n\n two \nlast",
       {"1: ", "2: ", "3: ", "4: ", "5: "},
       {{"one", "", "1: \n"},
        {"", "", "2: \n"},
        {"two", "", "3: \n"},
        {"last", "EOF", "4: \n"},
        {"", "EOF", "5: \n"}}},
  };
  for (const Case& c : cases) {
    auto got = ask(pipeHolding(c.input), c.prompts);
    ASSERT_EQ(got.size(), c.answers.size());
    for (size_t i = 0; i < got.size(); ++i) {
      EXPECT_EQ(got[i].text, c.answers[i].text) << c.input.substr(0, 20) << " #" << i;
      EXPECT_EQ(got[i].error, c.answers[i].error) << c.input.substr(0, 20) << " #" << i;
      EXPECT_EQ(got[i].written, c.answers[i].written) << c.input.substr(0, 20) << " #" << i;
    }
  }
}

// The null device is a character device: the echo commands run (and fail
// unnoticed), the read ends at once.
TEST(GetPassword, FromNullDevice) {
  auto got = ask(::open("/dev/null", O_RDONLY), {"P: "});
  EXPECT_EQ(got[0].text, "");
  EXPECT_EQ(got[0].error, "EOF");
  EXPECT_EQ(got[0].written, "P: \n");
}

// A child reading its pass phrase from a pseudo-terminal.
class TerminalChild {
 public:
  TerminalChild() {
    EXPECT_EQ(::openpty(&master_, &slave_, nullptr, nullptr, nullptr), 0);
    // Read before the child starts: on one core it may turn echo off first.
    echoAtStart_ = echo();
    int p[2];
    EXPECT_EQ(::pipe(p), 0);
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(slave_, STDIN_FILENO);
      PasswordResult r = GetPassword("P: ", p[1]);
      std::string report = "[" + r.text + "]" + (r.err ? r.err->text : "");
      ssize_t ignored = ::write(p[1], report.data(), report.size());  // the parent sees a short report
      (void)ignored;
      ::_exit(0);
    }
    ::close(p[1]);
    result_ = p[0];
  }
  ~TerminalChild() {
    if (pid_ > 0 && !reaped_) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    ::close(master_);
    ::close(slave_);
    ::close(result_);
  }

  bool echo() const {
    termios t{};
    ::tcgetattr(slave_, &t);
    return (t.c_lflag & ECHO) != 0;
  }
  // Polls until echo is in the wanted state or the deadline passes.
  bool waitEcho(bool on) const {
    for (auto end = std::chrono::steady_clock::now() + 10s; std::chrono::steady_clock::now() < end;) {
      if (echo() == on) return true;
      std::this_thread::sleep_for(5ms);
    }
    return false;
  }
  void type(const std::string& s) const {
    ASSERT_EQ(::write(master_, s.data(), s.size()), static_cast<ssize_t>(s.size()));
  }
  // What the terminal showed so far.
  std::string shown() const {
    std::string out;
    char buf[256];
    pollfd pfd{master_, POLLIN, 0};
    while (::poll(&pfd, 1, 0) > 0 && (pfd.revents & POLLIN)) {
      ssize_t n = ::read(master_, buf, sizeof buf);
      if (n <= 0) break;
      out.append(buf, static_cast<size_t>(n));
    }
    return out;
  }
  // The wait status, or -1 when the child did not end in time.
  int wait() {
    for (auto end = std::chrono::steady_clock::now() + 10s; std::chrono::steady_clock::now() < end;) {
      int status = 0;
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        reaped_ = true;
        return status;
      }
      std::this_thread::sleep_for(5ms);
    }
    return -1;
  }
  std::string result() { return drain(std::exchange(result_, -1)); }
  pid_t pid() const { return pid_; }
  bool echoAtStart() const { return echoAtStart_; }

 private:
  int master_ = -1, slave_ = -1, result_ = -1;
  bool echoAtStart_ = false;
  pid_t pid_ = -1;
  bool reaped_ = false;
};

TEST(GetPassword, TerminalHidesTheLine) {
  TerminalChild child;
  ASSERT_TRUE(child.echoAtStart());
  ASSERT_TRUE(child.waitEcho(false));
  child.type("  hidden \n");
  int status = child.wait();
  ASSERT_TRUE(WIFEXITED(status)) << status;
  EXPECT_EQ(child.result(), "P: \n[hidden]");
  EXPECT_TRUE(child.echo());
  EXPECT_EQ(child.shown().find("hidden"), std::string::npos);
}

TEST(GetPassword, SignalWhileHiddenRestoresEcho) {
  for (int sig : {SIGINT, SIGTERM, SIGHUP}) {
    TerminalChild child;
    ASSERT_TRUE(child.waitEcho(false)) << sig;
    ::kill(child.pid(), sig);
    int status = child.wait();
    ASSERT_TRUE(WIFSIGNALED(status)) << sig << " " << status;
    EXPECT_EQ(WTERMSIG(status), sig);
    EXPECT_TRUE(child.echo()) << sig;
  }
}

}  // namespace
}  // namespace ferrulink

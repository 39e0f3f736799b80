#include "console/status.hpp"

#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <new>
#include <system_error>
#include <thread>

#include "base/build.hpp"

namespace ferrulink {
namespace {

struct Label {
  std::string_view text, labelColor, messageColor;
};

// Whether standard error is the journal: systemd names the stream it gave
// in JOURNAL_STREAM ("device:inode"); a stream redirected since is not it.
bool stderrIsJournal() {
  static const bool journal = [] {
    const char* stream = std::getenv("JOURNAL_STREAM");
    unsigned long long dev = 0, ino = 0;
    struct stat st {};
    if (stream == nullptr || std::sscanf(stream, "%llu:%llu", &dev, &ino) != 2) return false;
    return ::fstat(STDERR_FILENO, &st) == 0 && static_cast<unsigned long long>(st.st_dev) == dev &&
           static_cast<unsigned long long>(st.st_ino) == ino;
  }();
  return journal;
}

// In the journal every line of a message carries its priority (sd-daemon
// prefixes: 3 error, 4 warning, 6 info); anywhere else not a byte changes.
std::string forJournal(std::string text, bool exitFlag, int32_t code) {
  if (!stderrIsJournal()) return text;
  const char* prefix = code == 0 ? "<6>" : exitFlag ? "<3>" : "<4>";
  std::string out;
  out.reserve(text.size() + 8);
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    end = end == std::string::npos ? text.size() : end + 1;
    out += prefix;
    out.append(text, start, end - start);
    start = end;
  }
  return out;
}

Label chooseLabel(bool exitFlag, int32_t code) {
  if (code == 0) return {"SUCCESS: ", "38;5;22", "38;5;28"};
  if (!exitFlag) return {"WARNING: ", "38;5;166", "38;5;208"};
  return {"ABORTED: ", "38;5;124", "38;5;9"};
}

void replaceAll(std::string& s, std::string_view from, const std::string& to) {
  for (size_t pos = 0; (pos = s.find(from, pos)) != std::string::npos; pos += to.size()) {
    s.replace(pos, from.size(), to);
  }
}

std::string describe(const Arg& a) {
  return a.isText ? "string=" + a.text : "int=" + std::to_string(a.number);
}

// One conversion: head is "%" + flags/width/precision (without the verb).
void convert(std::string& out, const std::string& head, char verb, const Arg& arg) {
  char buf[512];
  bool text = arg.isText;
  if ((verb == 's' || verb == 'v') && text) {
    std::snprintf(buf, sizeof buf, (head + "s").c_str(), arg.text.c_str());
    // snprintf truncates long texts; they need no padding, so use them whole.
    out += std::strlen(buf) + 1 >= sizeof buf ? arg.text : std::string(buf);
  } else if ((verb == 'd' || verb == 'v') && !text) {
    std::snprintf(buf, sizeof buf, (head + "lld").c_str(), arg.number);
    out += buf;
  } else if (!text && (verb == 'x' || verb == 'X' || verb == 'o')) {
    std::snprintf(buf, sizeof buf, (head + "ll" + verb).c_str(), arg.number);
    out += buf;
  } else {
    out += "%!";
    out += verb;
    out += '(';  // not "(" + ...: g++ 12 at -O3 warns falsely (restrict)
    out += describe(arg);
    out += ')';
  }
}

// Status lines come from every thread, each written whole. Until the
// service starts only the main thread reports, and it writes itself, so
// messages keep their order with standard output. Then a writer thread takes
// them from a bounded queue: a standard error that nobody reads holds up that
// thread alone, never a worker or the signal wait.
struct Item {
  int fd;
  std::string bytes;
};

struct Console {
  std::mutex m;  // in direct mode also held across each write
  std::condition_variable wake, caughtUp;
  std::deque<Item> queue;
  size_t queuedBytes = 0;
  bool queued = false;     // the writer thread runs
  bool writing = false;    // it is inside a write
  bool ending = false;     // a thread ends the process: nothing more is taken
  bool abandoned = false;  // the writer is stuck: it starts no further write
  long long dropped = 0;
  bool droppedMono = false;
};

std::atomic<uint64_t> gWarningsDropped{0};

// Never destroyed: threads may still use it while the process ends.
Console& console() {
  static Console* c = new Console;
  return *c;
}

void push(Console& c, int fd, std::string bytes) {
  c.queuedBytes += bytes.size();
  c.queue.push_back({fd, std::move(bytes)});
}

void pushDropped(Console& c) {
  if (c.dropped == 0) return;
  push(c, STDERR_FILENO,
       forJournal(StatusText(false, -1, c.droppedMono, kDroppedFormat, {c.dropped}), false, -1));
  c.dropped = 0;
}

void writerLoop() {
  Console& c = console();
  std::unique_lock<std::mutex> hold(c.m);
  for (;;) {
    c.wake.wait(hold, [&c] { return !c.abandoned && (!c.queue.empty() || c.dropped > 0); });
    // Drops with nothing queued after them are reported here, in place.
    // Without memory for the report the count waits for the next one.
    if (c.queue.empty()) {
      try {
        pushDropped(c);
      } catch (const std::bad_alloc&) {
      }
      if (c.queue.empty()) {
        c.wake.wait_for(hold, std::chrono::milliseconds(100));
        continue;
      }
    }
    Item item = std::move(c.queue.front());
    c.queue.pop_front();
    c.queuedBytes -= item.bytes.size();
    c.writing = true;
    hold.unlock();
    WriteFd(item.fd, item.bytes);
    hold.lock();
    c.writing = false;
    c.caughtUp.notify_all();
  }
}

void enqueue(Console& c, bool warning, bool mono, std::string text) {
  if (c.ending) return;
  if (warning && !c.queue.empty() && c.queuedBytes + text.size() > kStatusQueueBytes) {
    ++c.dropped;
    gWarningsDropped.fetch_add(1, std::memory_order_relaxed);
    c.droppedMono = mono;
    return;
  }
  pushDropped(c);
  push(c, STDERR_FILENO, std::move(text));
  c.wake.notify_one();
}

// Writes bytes from a thread of its own and waits at most wait for it.
void writeWithin(int fd, std::string bytes, std::chrono::milliseconds wait) {
  struct Done {
    std::mutex m;
    std::condition_variable cv;
    bool done = false;
  };
  auto d = std::make_shared<Done>();
  try {
    std::thread([d, fd, bytes = std::move(bytes)] {
      WriteFd(fd, bytes);
      std::lock_guard<std::mutex> hold(d->m);
      d->done = true;
      d->cv.notify_all();
    }).detach();
  } catch (const std::system_error&) {
    return;
  }
  std::unique_lock<std::mutex> hold(d->m);
  d->cv.wait_for(hold, wait, [&d] { return d->done; });
}

// The end in queued mode: the fatal message (if any) and the line feed go
// last through the writer; the process ends when it has written them or when
// wait has passed. A thread that comes second waits for the end.
[[noreturn]] void endQueued(Console& c, std::unique_lock<std::mutex>& hold, int code, std::string* fatal,
                            std::chrono::milliseconds wait) {
  while (c.ending) c.caughtUp.wait(hold);
  c.ending = true;
  // The process ends all the same when memory for the last messages is short.
  bool fatalQueued = fatal == nullptr;
  try {
    pushDropped(c);
    if (fatal != nullptr) push(c, STDERR_FILENO, *fatal);  // a copy: kept whole should queuing fail
    fatalQueued = true;
    push(c, STDOUT_FILENO, "\n");
  } catch (const std::bad_alloc&) {
    if (!fatalQueued) WriteErr(*fatal);
    WriteOut("\n");
    ExitProcess(code);
  }
  c.wake.notify_one();
  if (c.caughtUp.wait_for(hold, wait, [&c] { return c.queue.empty() && !c.writing; })) ExitProcess(code);
  // The writer is stuck in a write. If that write is not the line feed,
  // standard output may still take it (a terminal beside a full pipe), but
  // it may be the same full pipe: write it from a thread that may stay stuck.
  bool lineFeedLeft = !c.queue.empty();
  c.abandoned = true;
  hold.unlock();
  if (lineFeedLeft) writeWithin(STDOUT_FILENO, "\n", std::chrono::milliseconds(100));
  ExitProcess(code);
}

void report(bool exitFlag, int32_t code, bool mono, std::string text) {
  text = forJournal(std::move(text), exitFlag, code);
  Console& c = console();
  std::unique_lock<std::mutex> hold(c.m);
  if (c.queued) {
    if (exitFlag) endQueued(c, hold, code, &text, kFatalWait);
    enqueue(c, code != 0, mono, std::move(text));
    return;
  }
  // The one that ends the process keeps the lock until _exit, so it is last.
  WriteErr(text);
  if (!exitFlag) return;
  WriteOut("\n");
  ExitProcess(code);
}

}  // namespace

std::string FormatArgs(std::string_view format, Args args) {
  std::string out;
  const Arg* next = args.begin();
  for (size_t i = 0; i < format.size(); ++i) {
    if (format[i] != '%') {
      out += format[i];
      continue;
    }
    size_t j = i + 1;
    while (j < format.size() && std::strchr("-+# 0", format[j]) != nullptr) ++j;
    while (j < format.size() && format[j] >= '0' && format[j] <= '9') ++j;
    if (j < format.size() && format[j] == '.') {
      ++j;
      while (j < format.size() && format[j] >= '0' && format[j] <= '9') ++j;
    }
    if (j >= format.size()) {
      out += "%!(NOVERB)";
      break;
    }
    char verb = format[j];
    std::string head(format.substr(i, j - i));
    i = j;
    if (verb == '%') {
      out += '%';
    } else if (next == args.end()) {
      out += "%!";
      out += verb;
      out += "(MISSING)";
    } else {
      convert(out, head, verb, *next++);
    }
  }
  if (next != args.end()) {
    out += "%!(EXTRA ";
    for (bool first = true; next != args.end(); ++next, first = false) {
      if (!first) out += ", ";
      out += describe(*next);
    }
    out += ")";
  }
  return out;
}

std::string StatusText(bool exitFlag, int32_t code, bool mono, std::string_view format, Args args,
                       const Error* err) {
  Label label = chooseLabel(exitFlag, code);
  std::string out;
  if (mono) {
    out.append(label.text);
    out += FormatArgs(format, args);
    if (err != nullptr) out += "\n         Error: " + err->text + ".";
    out += "\n";
    return out;
  }
  std::string m(label.messageColor);
  std::string colored(format);
  replaceAll(colored, "%s", "\033[38;5;32m%s\033[" + m + "m");
  replaceAll(colored, "%d", "\033[38;5;36m%d\033[" + m + "m");
  replaceAll(colored, "%v", "\033[38;5;2m%v\033[" + m + "m");
  out += "\033[";
  out.append(label.labelColor);
  out += ";1m";
  out.append(label.text);
  out += "\033[0;" + m + "m";
  out += FormatArgs(colored, args);
  if (err != nullptr) {
    out += "\033[0m\n         \033[38;5;1;1mError: \033[0m\033[38;5;196m" + err->text + "\033[38;5;196m.";
  }
  out += "\033[0m\n";
  return out;
}

namespace {

// A fatal message that cannot be built for want of memory still ends the
// process, with its format as it stands.
[[noreturn]] void endUnformatted(int32_t code, std::string_view format) {
  WriteErr("ABORTED: ");
  WriteErr(format);
  WriteErr("\n");
  WriteOut("\n");
  ExitProcess(code);
}

}  // namespace

void OutputError(bool exitFlag, int32_t code, bool mono, std::string_view format, Args args) {
  std::string text;
  try {
    text = StatusText(exitFlag, code, mono, format, args);
  } catch (const std::bad_alloc&) {
    if (exitFlag) endUnformatted(code, format);
    throw;
  }
  report(exitFlag, code, mono, std::move(text));
}

bool CheckError(const Err& err, bool exitFlag, int32_t code, bool mono, std::string_view format, Args args) {
  if (!err) return false;
  std::string text;
  try {
    text = StatusText(exitFlag, code, mono, format, args, &*err);
  } catch (const std::bad_alloc&) {
    if (exitFlag) endUnformatted(code, format);
    throw;
  }
  report(exitFlag, code, mono, std::move(text));
  return true;
}

void Fatal(int32_t code, bool mono, std::string_view format, Args args) {
  OutputError(true, code, mono, format, args);
  ExitProcess(code);  // not reached: OutputError ends the process
}

void FatalIf(const Err& err, int32_t code, bool mono, std::string_view format, Args args) {
  CheckError(err, true, code, mono, format, args);
}

[[noreturn]] void EndProcess(int code) {
  Console& c = console();
  std::unique_lock<std::mutex> hold(c.m);
  if (c.queued) endQueued(c, hold, code, nullptr, kShutdownWait);
  WriteOut("\n");
  ExitProcess(code);
}

uint64_t WarningsDropped() { return gWarningsDropped.load(std::memory_order_relaxed); }

void StartStatusWriter() {
  stderrIsJournal();  // decided here, before other threads report
  Console& c = console();
  std::lock_guard<std::mutex> hold(c.m);
  if (c.queued) return;
  // The shutdown signals are for the thread that waits for them; this one
  // may sit in a write for good.
  sigset_t shutdown, old;
  sigemptyset(&shutdown);
  for (int sig : {SIGINT, SIGTERM, SIGQUIT}) sigaddset(&shutdown, sig);
  pthread_sigmask(SIG_BLOCK, &shutdown, &old);
  try {
    std::thread(writerLoop).detach();
    c.queued = true;
  } catch (const std::system_error&) {
    // Without a thread of its own every caller goes on writing itself.
  }
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
}

void WriteFd(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return;  // write errors on the console are ignored
    }
    bytes.remove_prefix(static_cast<size_t>(n));
  }
}

void WriteOut(std::string_view bytes) { WriteFd(STDOUT_FILENO, bytes); }
void WriteErr(std::string_view bytes) { WriteFd(STDERR_FILENO, bytes); }

[[noreturn]] void ExitProcess(int code) { ::_exit(code); }

}  // namespace ferrulink

FERRULINK_REVISION(FERRULINK_REV_COMMON)

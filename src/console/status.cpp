#include "console/status.hpp"

#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <mutex>

#include "base/build.hpp"

namespace ferrulink {
namespace {

struct Label {
  std::string_view text, labelColor, messageColor;
};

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
    out += "(" + describe(arg) + ")";
  }
}

// Status lines come from every thread. Each is written whole, and the one
// that ends the process is the last: it keeps the lock until _exit.
std::mutex& consoleLock() {
  static std::mutex m;
  return m;
}

void report(bool exitFlag, int32_t code, const std::string& text) {
  std::unique_lock<std::mutex> hold(consoleLock());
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

void OutputError(bool exitFlag, int32_t code, bool mono, std::string_view format, Args args) {
  report(exitFlag, code, StatusText(exitFlag, code, mono, format, args));
}

bool CheckError(const Err& err, bool exitFlag, int32_t code, bool mono, std::string_view format,
                Args args) {
  if (!err) return false;
  report(exitFlag, code, StatusText(exitFlag, code, mono, format, args, &*err));
  return true;
}

[[noreturn]] void EndProcess(int code) {
  consoleLock().lock();
  WriteOut("\n");
  ExitProcess(code);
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

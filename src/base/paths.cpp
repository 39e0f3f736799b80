/*
 * Cleans and joins paths as plain text, and reads files and searches PATH through system calls.
 * CleanPath is the base of the lexical part: the join, directory and absolute forms all end in it.
 * ReadWholeFile opens a file and leaves both reading and closing to ReadWholeFd, which also serves
 * inherited descriptors. System failures come back as errors that keep their errno.
 */
#include "base/paths.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <vector>

#include "base/build.hpp"

namespace ferrulink {

std::string CleanPath(std::string_view path) {
  if (path.empty()) return ".";
  bool rooted = path.front() == '/';
  std::vector<std::string_view> parts;
  size_t pos = 0;
  while (pos <= path.size()) {
    size_t slash = path.find('/', pos);
    if (slash == std::string_view::npos) slash = path.size();
    std::string_view elem = path.substr(pos, slash - pos);
    pos = slash + 1;
    if (elem.empty() || elem == ".") continue;
    if (elem == "..") {
      // ".." cancels the element before it unless that is itself a kept "..". At the root it is
      // dropped, in a relative path it stays: "/a/../../b" becomes "/b", "a/../../b" becomes
      // "../b".
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (!rooted) {
        parts.push_back(elem);
      }
      continue;
    }
    parts.push_back(elem);
  }
  std::string out = rooted ? "/" : "";
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out += '/';
    out.append(parts[i]);
  }
  return out.empty() ? "." : out;
}

std::string JoinPath(std::string_view a, std::string_view b) {
  if (a.empty()) return b.empty() ? std::string() : CleanPath(b);
  std::string joined(a);
  joined += '/';
  joined.append(b);
  return CleanPath(joined);
}

std::string DirPath(std::string_view path) {
  size_t slash = path.rfind('/');
  if (slash == std::string_view::npos) return ".";
  // The slash is kept for the cleaning, so that "/a" gives "/" and not ".".
  return CleanPath(path.substr(0, slash + 1));
}

Result<std::string> AbsPath(std::string_view path) {
  if (!path.empty() && path.front() == '/') return CleanPath(path);
  std::vector<char> buf(4096);
  while (::getcwd(buf.data(), buf.size()) == nullptr) {
    // ERANGE only means that the buffer is too small, so it is doubled and the call repeated.
    if (errno != ERANGE) return SysError("getwd", errno);
    buf.resize(buf.size() * 2);
  }
  return JoinPath(buf.data(), path);
}

Result<FileStatus> StatPath(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return SysError("stat " + path, errno);
  return FileStatus{S_ISDIR(st.st_mode), S_ISCHR(st.st_mode)};
}

Result<std::string> ReadWholeFile(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return SysError("open " + path, errno);
  return ReadWholeFd(fd, path);
}

int InheritedConfigFd(std::string_view path) {
  constexpr std::string_view prefix = "/dev/fd/";
  // At most six digits are taken, so the number stays below 1000000 and cannot overflow. Standard
  // descriptors are refused at the end: "/dev/fd/7" gives 7, "/dev/fd/2" gives -1.
  if (!path.starts_with(prefix) || path.size() == prefix.size() || path.size() > prefix.size() + 6) {
    return -1;
  }
  int fd = 0;
  for (char c : path.substr(prefix.size())) {
    if (c < '0' || c > '9') return -1;
    fd = fd * 10 + (c - '0');
  }
  return fd > 2 ? fd : -1;
}

// Configuration and PEM files are small; a name such as /dev/zero must end
// with an error, not with all memory taken.
constexpr size_t kMaxFileBytes = size_t{64} << 20;

Result<std::string> ReadWholeFd(int fd, const std::string& name) {
  std::string data;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      // close may overwrite errno, so it is saved first.
      int e = errno;
      ::close(fd);
      return SysError("read " + name, e);
    }
    if (n == 0) break;
    // Checked before appending, so data never grows past 64 MiB. The descriptor is closed on this
    // path too.
    if (data.size() + static_cast<size_t>(n) > kMaxFileBytes) {
      ::close(fd);
      return SysError("read " + name, EFBIG);
    }
    data.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return data;
}

namespace {
bool isExecutableFile(const std::string& path) {
  struct stat st {};
  // Any one of the three execute bits is enough; whether this user may run the file is not asked.
  return ::stat(path.c_str(), &st) == 0 && !S_ISDIR(st.st_mode) && (st.st_mode & 0111) != 0;
}
}  // namespace

Result<std::string> LookPath(std::string_view name) {
  std::string quoted = "exec: \"" + std::string(name) + "\"";
  if (name.find('/') != std::string_view::npos) {
    std::string path(name);
    if (isExecutableFile(path)) return path;
    struct stat st {};
    // When stat succeeds the file exists but is a directory or has no execute bit, hence EACCES.
    int e = ::stat(path.c_str(), &st) == 0 ? EACCES : errno;
    return SysError(quoted, e);
  }
  if (name.empty()) return MakeError(quoted + ": executable file not found in $PATH", ENOENT);
  const char* env = std::getenv("PATH");
  std::string_view list = env != nullptr ? env : "";
  size_t pos = 0;
  // With "<=" an empty PATH or one ending in ":" still yields a last, empty entry, which stands
  // for the current directory.
  while (pos <= list.size()) {
    size_t colon = list.find(':', pos);
    if (colon == std::string_view::npos) colon = list.size();
    std::string dir(list.substr(pos, colon - pos));
    pos = colon + 1;
    if (dir.empty()) dir += '.';  // not = ".": g++ 12 at -O3 warns falsely (restrict)
    std::string candidate = dir + "/" + std::string(name);
    if (isExecutableFile(candidate)) return candidate;
  }
  return MakeError(quoted + ": executable file not found in $PATH", ENOENT);
}

}  // namespace ferrulink

FERRULINK_REVISION(FERRULINK_REV_COMMON)

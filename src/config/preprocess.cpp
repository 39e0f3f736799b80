#include "config/preprocess.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <optional>
#include <vector>

#include "base/build.hpp"
#include "base/paths.hpp"
#include "base/text.hpp"

namespace ferrulink {

namespace {

// A file is known by its device and inode, so that an include loop is
// caught whatever names lead back to the same file.
struct FileId {
  dev_t dev = 0;
  ino_t ino = 0;
  bool operator==(const FileId&) const = default;
};

// Nested includes beyond this are refused even without a loop (a loop
// through a file whose identity could not be taken, for one).
constexpr size_t kMaxIncludeDepth = 64;

struct Includes {
  std::vector<FileId> chain;  // the files being preprocessed, outermost first
  size_t depth = 0;
};

bool endsWithMark(std::string_view s) { return s.size() >= 2 && s.substr(s.size() - 2) == " \\"; }

// The column where a continued value's text begins: after the third double
// quote of a key-value line, otherwise after the first one (one past the
// end when there is none).
size_t continuationColumn(std::string_view segment) {
  size_t q1 = segment.find('"');
  if (q1 == std::string_view::npos) return segment.size() + 1;
  size_t q2 = segment.find('"', q1 + 1);
  size_t q3 = q2 == std::string_view::npos ? q2 : segment.find('"', q2 + 1);
  if (q3 != std::string_view::npos) {
    std::string_view rest = segment.substr(q3 + 1);
    if (rest.empty() || rest.back() != '\\') return q3 + 1;
  }
  return q1 + 1;
}

std::string at(int line, const std::string& path) {
  return "line " + std::to_string(line) + " of file " + path;
}

Error shortLine(int line, const std::string& path, size_t column) {
  return MakeError("Line " + std::to_string(line) + " of file " + path +
                   " is shorter than its continuation column " + std::to_string(column));
}

Result<std::string> preprocess(std::string_view text, const std::string& path, Includes& includes);

// The joined text of the file that an include line names.
Result<std::string> include(std::string_view trimmed, const std::string& path, int line, Includes& includes) {
  std::string_view rest = trimmed.substr(1);
  while (!rest.empty() && rest.back() == '/') rest.remove_suffix(1);
  std::string name(rest);
  if (name.empty() || name.front() != '/') name = JoinPath(DirPath(path), name);

  struct stat st {};
  if (::stat(name.c_str(), &st) != 0) return SysError("stat " + name, errno);
  if (S_ISDIR(st.st_mode)) return MakeError(name + " isn't a file");
  FileId id{st.st_dev, st.st_ino};
  for (const FileId& open : includes.chain) {
    if (open == id) return MakeError("Include loop: " + name + " is included again in " + at(line, path));
  }
  if (includes.depth >= kMaxIncludeDepth) {
    return MakeError("Includes nested more than " + std::to_string(kMaxIncludeDepth) + " deep in " +
                     at(line, path));
  }

  Result<std::string> content = ReadWholeFile(name);
  if (!content) return content.error();
  includes.chain.push_back(id);
  ++includes.depth;
  Result<std::string> joined = preprocess(content.value(), name, includes);
  --includes.depth;
  includes.chain.pop_back();
  return joined;
}

Result<std::string> preprocess(std::string_view text, const std::string& path, Includes& includes) {
  std::string gathered;
  // 0 while no continuation is open: a column is at least 1. (Not an
  // optional: g++ 12 at -Os warns falsely that its value may be unset.)
  size_t column = 0;
  int n = 0;
  size_t pos = 0;
  for (bool more = true; more;) {
    size_t end = text.find('\n', pos);
    if (end == std::string_view::npos) {
      end = text.size();
      more = false;
    }
    std::string_view line = text.substr(pos, end - pos);
    pos = end + 1;
    ++n;

    std::string_view trimmed = TrimSpace(line);
    std::string_view right = TrimRightChars(line, "\n \r\t");

    if (!column && (trimmed.starts_with("#") || trimmed.starts_with("//"))) continue;

    if (!column && trimmed.starts_with("%")) {
      Result<std::string> joined = include(trimmed, path, n, includes);
      if (!joined) return joined.error();
      gathered += joined.value();
      continue;
    }

    if (endsWithMark(trimmed)) {
      std::string_view segment = endsWithMark(right) ? right.substr(0, right.size() - 2) : right;
      std::string_view part = segment;
      if (!column) {
        column = continuationColumn(segment);
      } else {
        if (segment.size() < column) return shortLine(n, path, column);
        part = segment.substr(column);
      }
      if (Err e = checkJsonError(gathered, part, path, n)) return *e;
      gathered += part;
      continue;
    }

    if (!column) {
      if (trimmed.empty()) continue;
      if (Err e = checkJsonError(gathered, right, path, n)) return *e;
      gathered += right;
    } else {
      if (right.size() < column) return shortLine(n, path, column);
      gathered += right.substr(column);
      column = 0;
    }
  }
  return gathered;
}

bool endsWithBool(std::string_view g) {
  if (g.size() < 5) return false;
  return ToLowerAscii(g.substr(g.size() - 5)) == "false" || ToLowerAscii(g.substr(g.size() - 4)) == "true";
}

bool isDigit(char c) { return c >= '0' && c <= '9'; }

bool oneOf(char c, std::string_view set) { return c != '\0' && set.find(c) != std::string_view::npos; }

}  // namespace

Result<std::string> PreprocessJson(std::string_view text, const std::string& path) {
  Includes includes;
  // An inherited descriptor is already read and closed; its name may stand
  // for another file by now.
  struct stat st {};
  if (InheritedConfigFd(path) < 0 && ::stat(path.c_str(), &st) == 0) {
    includes.chain.push_back(FileId{st.st_dev, st.st_ino});
  }
  return preprocess(text, path, includes);
}

Err checkJsonError(std::string_view gathered, std::string_view segment, const std::string& path, int line) {
  std::string_view s = TrimSpace(segment);
  if (s.empty()) return std::nullopt;
  std::string_view g = TrimSpace(gathered);
  char last = g.empty() ? '\0' : g.back();
  auto fail = [&](std::string_view what) {
    return MakeError(std::string(what) + " in line " + std::to_string(line) + " of file " + path);
  };
  switch (s.front()) {
    case '{':
    case '[':
      if (g.empty() || oneOf(last, ",:[")) return std::nullopt;
      return fail("Invalid left delimiter ({[)");
    case '}':
    case ']':
      if (g.empty() || isDigit(last) || oneOf(last, "\"[]{}") || endsWithBool(g)) return std::nullopt;
      return fail("Invalid right delimiter (}])");
    case '"':
      if (g.empty() || oneOf(last, ",:[{")) return std::nullopt;
      return fail("Invalid quotatine mark (\")");
    case ',':
      if (g.empty() || isDigit(last) || oneOf(last, "\"]}") || endsWithBool(g)) return std::nullopt;
      return fail("Invalid comma (,)");
    case ':':
      if (last == '"') return std::nullopt;
      return fail("Invalid colon (:)");
    default:
      return std::nullopt;
  }
}

}  // namespace ferrulink

FERRULINK_REVISION(FERRULINK_REV_COMMON)

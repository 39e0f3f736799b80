#include "console/render.hpp"

#include <algorithm>
#include <cstdint>
#include <vector>

#include "base/build.hpp"
#include "base/text.hpp"

namespace ferrulink {
namespace {

constexpr std::string_view kColon = "31;1";
constexpr std::string_view kBracket = "35;1";
constexpr std::string_view kBool = "32";
constexpr std::string_view kNull = "38;5;209";
constexpr std::string_view kString = "38;5;33";
constexpr std::string_view kOther = "38;5;205";
constexpr std::string_view kComment = "37";

// One renderer for both forms: mono drops every control sequence and
// leaves the texts exactly where the colored form has them.
class Renderer {
 public:
  Renderer(bool mono, std::string_view keyColor, int width)
      : mono_(mono), keyColor_(keyColor.empty() ? "34" : keyColor), width_(width) {}

  std::string run(std::string_view text) {
    for (std::string_view line : SplitAll(text, "\n")) renderLine(line);
    return std::move(out_);
  }

 private:
  void seg(std::string_view params, std::string_view text) {
    if (mono_) {
      out_ += text;
      return;
    }
    out_ += "\033[";
    out_ += params;
    out_ += 'm';
    out_ += text;
    out_ += "\033[0m";
  }

  // The first text is not reset before the second begins.
  void seg2(std::string_view p1, std::string_view t1, std::string_view p2, std::string_view t2) {
    if (mono_) {
      out_ += t1;
      out_ += t2;
      return;
    }
    out_ += "\033[";
    out_ += p1;
    out_ += 'm';
    out_ += t1;
    seg(p2, t2);
  }

  void renderLine(std::string_view line) {
    // While an array opened by a key is open, every line is an element.
    if (inArray_) {
      bool comma = line.ends_with(',');
      if (!comma) inArray_ = false;
      renderValue(line, comma ? line.substr(0, line.size() - 1) : line, comma);
      return;
    }
    std::string_view t = TrimChars(line, " ");
    if (t.starts_with("//") || t.starts_with("#")) {
      seg(kComment, line);
      out_ += '\n';
      return;
    }
    if (t == "[" || t == "]" || t == "{" || t == "}") {
      seg(kBracket, line);
      out_ += '\n';
      return;
    }
    if (t == "]," || t == "},") {
      // Colored, the last byte is replaced by the comma even when spaces
      // follow it; plain, the line stays as it is.
      if (mono_) {
        out_ += line;
      } else {
        seg2(kBracket, line.substr(0, line.size() - 1), kColon, ",");
      }
      out_ += '\n';
      return;
    }
    if (size_t at = line.find(": "); at != std::string_view::npos) {
      std::string_view key = line.substr(0, at);
      std::string_view value = line.substr(at + 2);
      seg2(keyColor_, key, kColon, ": ");
      keyWidth_ = static_cast<int>(std::min<size_t>(key.size(), INT32_MAX - 2)) + 2;
      if (value == "{" || value == "[") {
        seg(kBracket, value);
        out_ += '\n';
        inArray_ = value == "[";
        return;
      }
      bool comma = value.ends_with(',');
      renderValue(line, comma ? value.substr(0, value.size() - 1) : value, comma);
      return;
    }
    bool comma = line.ends_with(',');
    renderValue(line, comma ? line.substr(0, line.size() - 1) : line, comma);
  }

  void renderValue(std::string_view line, std::string_view v, bool comma) {
    if (v == "true" || v == "false") {
      seg(kBool, v);
    } else if (v == "null") {
      seg(kNull, v);
    } else if (TrimChars(v, " ").starts_with('"')) {
      renderString(line, v);
    } else if (v == "[]" || v == "{}" || TrimSpace(v) == "{") {
      seg(kBracket, v);
    } else {
      seg(kOther, v);
    }
    seg(kColon, comma ? "," : "");
    out_ += '\n';
  }

  void renderString(std::string_view line, std::string_view v) {
    if (v.find("\\n") == std::string_view::npos) {
      seg(kString, multiLines(decodeEscapeText(v), keyWidth_, width_, ""));
      return;
    }
    // Later pieces line up one column right of the opening quote.
    std::string indent(line.find(TrimSpace(v)) + 1, ' ');
    std::vector<std::string_view> pieces = SplitAll(v, "\\n");
    for (size_t i = 0; i < pieces.size(); ++i) {
      std::string piece = decodeEscapeText(pieces[i]);
      seg(kString, i == 0 ? piece : indent + piece);
      if (i + 1 < pieces.size()) out_ += '\n';
    }
  }

  bool mono_;
  std::string_view keyColor_;
  int width_;
  bool inArray_ = false;
  int keyWidth_ = 0;
  std::string out_;
};

}  // namespace

std::string ColorJSON(std::string_view text, std::string_view keyColor, int width) {
  return Renderer(false, keyColor, width).run(text) + "\n";
}

std::string PlainJSON(std::string_view text, int width) { return Renderer(true, "", width).run(text); }

// Rooms too small to hold a byte (a key wider than the width, or a tiny
// width) start the value on a continuation line and move at least one byte
// per continuation line, so the layout always ends.
std::string multiLines(std::string_view text, int keyWidth, int width, std::string_view suffix) {
  if (width == 0) return std::string(text);
  int64_t c = width / 2;
  if (keyWidth <= c) c = keyWidth;
  int64_t firstRoom = std::max<int64_t>(int64_t{width} - keyWidth - 2, 0);
  int64_t contRoom = std::max<int64_t>(int64_t{width} - c - 3, 1);
  std::string indent(static_cast<size_t>(std::max<int64_t>(c + 1, 0)), ' ');
  // Appended piece by piece: g++ 12 at -O3 warns falsely (restrict) on " " + s.
  std::string breakText(" ");
  breakText += suffix;
  breakText += '\n';

  std::string out;
  std::vector<std::string_view> pieces = SplitAll(text, "\n");
  for (size_t i = 0; i < pieces.size(); ++i) {
    std::string piece(pieces[i]);
    if (i + 1 < pieces.size()) piece += "\\n";
    std::string_view rest = piece;
    bool first = i == 0;
    do {
      size_t room = static_cast<size_t>(first ? firstRoom : contRoom);
      if (!first) out += indent;
      first = false;
      size_t take = std::min(rest.size(), room);
      out += rest.substr(0, take);
      rest.remove_prefix(take);
      if (!rest.empty()) out += breakText;
    } while (!rest.empty());
    if (i + 1 < pieces.size()) out += breakText;
  }
  return out;
}

std::string decodeEscapeText(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size();) {
    std::string_view rest = text.substr(i);
    if (rest.starts_with("\\u0026")) {
      out += '&';
    } else if (rest.starts_with("\\u003c")) {
      out += '<';
    } else if (rest.starts_with("\\u003e")) {
      out += '>';
    } else {
      out += text[i++];
      continue;
    }
    i += 6;
  }
  return out;
}

}  // namespace ferrulink

FERRULINK_REVISION(FERRULINK_REV_COMMON)

#include "launcher/option_parser.hpp"

#include <algorithm>
#include <array>
#include <optional>
#include <string_view>

#include "base/build.hpp"
#include "base/text.hpp"

namespace ferrulink {
namespace {

struct OptionDef {
  std::string_view name;
  std::string_view help;
  bool Options::*flag;  // nullptr for the one text option, --config
};

// In registration order; the listing sorts them by name. --check came
// later than the others and is registered after them.
constexpr std::array<OptionDef, 10> kOptionDefs{{
    {"foreground", "Running in the foreground, don't create fork process.", &Options::Foreground},
    {"daemon", "Create fork process with configured user and group (internal used).", &Options::Daemon},
    {"show-pid", "Show process ID.", &Options::ShowPid},
    {"showcfg", "Show current configuration.", &Options::ShowCfg},
    {"passphrase", "Whether to display pass phrase when displaying configuration.", &Options::Passphrase},
    {"help", "Display the usage.", &Options::Help},
    {"version", "Display version information.", &Options::Version},
    {"mono", "Disable to colorize the output.", &Options::Mono},
    {"config", "Specify a configuration file.", nullptr},
    {"check", "Check the configuration as the foreground mode would, without serving it.", &Options::Check},
}};

const OptionDef* findOption(std::string_view name) {
  for (const OptionDef& def : kOptionDefs) {
    if (def.name == name) return &def;
  }
  return nullptr;
}

std::optional<bool> parseBool(std::string_view v) {
  if (v == "1" || v == "t" || v == "T" || v == "TRUE" || v == "true" || v == "True") return true;
  if (v == "0" || v == "f" || v == "F" || v == "FALSE" || v == "false" || v == "False") return false;
  return std::nullopt;
}

// Non-ASCII code points shown escaped: controls, separators other than the
// blank, format characters, private use and non-characters. Unassigned code
// points are taken as printable.
bool isPrintable(char32_t r) {
  if (r < 0x80) return r >= 0x20 && r < 0x7F;
  if (r <= 0xA0 || r == 0xAD) return false;
  if ((r >= 0x600 && r <= 0x605) || r == 0x61C || r == 0x6DD || r == 0x70F || r == 0x180E) return false;
  if (r == 0x1680 || (r >= 0x2000 && r <= 0x200F) || (r >= 0x2028 && r <= 0x202F)) return false;
  if ((r >= 0x205F && r <= 0x206F) || r == 0x3000 || r == 0xFEFF) return false;
  if ((r >= 0xE000 && r <= 0xF8FF) || (r >= 0xFDD0 && r <= 0xFDEF)) return false;
  if ((r >= 0xFFF9 && r <= 0xFFFB) || (r & 0xFFFE) == 0xFFFE) return false;
  if ((r >= 0xE0000 && r <= 0xE007F) || r >= 0xF0000) return false;
  return true;
}

void appendHex(std::string& out, unsigned long value, int digits) {
  constexpr char kHex[] = "0123456789abcdef";
  for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4) out += kHex[(value >> shift) & 0xF];
}

// The value in double quotes with the escapes of %q: \" and \\, the short C
// escapes, \xNN for other ASCII controls and for bytes that are not UTF-8,
// \uNNNN or \UNNNNNNNN for other unprintable code points.
std::string quote(std::string_view s) {
  std::string out = "\"";
  while (!s.empty()) {
    Rune r = DecodeRune(s);
    if (r.len == 0) {
      out += "\\x";
      appendHex(out, static_cast<unsigned char>(s[0]), 2);
      s.remove_prefix(1);
      continue;
    }
    std::string_view bytes = s.substr(0, r.len);
    s.remove_prefix(r.len);
    if (r.cp == '"' || r.cp == '\\') {
      out += '\\';
      out += static_cast<char>(r.cp);
    } else if (isPrintable(r.cp)) {
      out += bytes;
    } else if (r.cp < 0x80) {
      switch (r.cp) {
        case '\a':
          out += "\\a";
          break;
        case '\b':
          out += "\\b";
          break;
        case '\f':
          out += "\\f";
          break;
        case '\n':
          out += "\\n";
          break;
        case '\r':
          out += "\\r";
          break;
        case '\t':
          out += "\\t";
          break;
        case '\v':
          out += "\\v";
          break;
        default:
          out += "\\x";
          appendHex(out, r.cp, 2);
      }
    } else if (r.cp < 0x10000) {
      out += "\\u";
      appendHex(out, r.cp, 4);
    } else {
      out += "\\U";
      appendHex(out, r.cp, 8);
    }
  }
  return out + "\"";
}

std::string usageText(const std::string& program) {
  std::array<OptionDef, kOptionDefs.size()> sorted = kOptionDefs;
  std::sort(sorted.begin(), sorted.end(),
            [](const OptionDef& a, const OptionDef& b) { return a.name < b.name; });
  std::string out = "Usage of " + program + ":\n";
  for (const OptionDef& def : sorted) {
    out += "  -";
    out += def.name;
    if (def.flag == nullptr) out += " string";
    out += "\n    \t";
    out += def.help;
    out += '\n';
  }
  return out;
}

}  // namespace

ParseOutcome ParseOptions(const std::string& program, const std::vector<std::string>& args) {
  ParseOutcome outcome;
  auto fail = [&](const std::string& line) {
    outcome.stop = true;
    outcome.exitCode = 2;
    outcome.report = line + "\n" + usageText(program);
    return outcome;
  };

  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    if (arg.size() < 2 || arg[0] != '-') break;
    size_t hyphens = arg[1] == '-' ? 2 : 1;
    if (arg.size() == hyphens) break;  // "--": consumed, and ends the options
    std::string name = arg.substr(hyphens);
    if (name[0] == '-' || name[0] == '=') return fail("bad flag syntax: " + arg);

    std::optional<std::string> value;
    if (size_t eq = name.find('=', 1); eq != std::string::npos) {
      value = name.substr(eq + 1);
      name.resize(eq);
    }

    const OptionDef* def = findOption(name);
    if (def == nullptr) {
      if (name == "h") {
        outcome.stop = true;
        outcome.exitCode = 0;
        outcome.report = usageText(program);
        return outcome;
      }
      return fail("flag provided but not defined: -" + name);
    }

    if (def->flag != nullptr) {
      std::optional<bool> on = value ? parseBool(*value) : true;
      if (!on) return fail("invalid boolean value " + quote(*value) + " for -" + name + ": parse error");
      outcome.options.*(def->flag) = *on;
      continue;
    }
    // The text option takes the next argument whatever it looks like.
    if (!value) {
      if (i + 1 == args.size()) return fail("flag needs an argument: -" + name);
      value = args[++i];
    }
    outcome.options.Config = *value;
  }
  return outcome;
}

}  // namespace ferrulink

FERRULINK_REVISION(FERRULINK_REV_MAIN)

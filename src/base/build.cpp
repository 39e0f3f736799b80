#include "base/build.hpp"
#include "base/text.hpp"

#include <atomic>
#include <charconv>
#include <limits>
#include <string>

namespace ferrulink {
namespace {
// Constant-initialised, so stamps folded by other files' static
// initialisers never see it uninitialised.
std::atomic<int> buildNumber{0};

}  // namespace

int AtoiDef(std::string_view text, int def) {
  std::string_view digits = text;
  bool negative = false;
  if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) {
    negative = digits.front() == '-';
    digits.remove_prefix(1);
  }
  if (digits.empty() || digits.front() < '0' || digits.front() > '9') return def;
  long long magnitude = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), magnitude);
  if (ec != std::errc() || end != digits.data() + digits.size()) return def;
  long long value = negative ? -magnitude : magnitude;
  if (value < std::numeric_limits<int>::min() || value > std::numeric_limits<int>::max()) return def;
  return static_cast<int>(value);
}

void GetBuild(std::string_view stamp) {
  auto colon = stamp.find(':');
  if (colon == std::string_view::npos) return;
  std::string_view rest = stamp.substr(colon + 1);
  int number = 0;
  if (!rest.empty()) number = AtoiDef(TrimChars(rest.substr(0, rest.size() - 1), " "), 0);
  int current = buildNumber.load();
  while (number > current && !buildNumber.compare_exchange_weak(current, number)) {
  }
}

int BuildNumber() { return buildNumber.load(); }

}  // namespace ferrulink

FERRULINK_REVISION(FERRULINK_REV_COMMON)

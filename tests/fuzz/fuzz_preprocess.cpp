#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

#include "config/preprocess.hpp"

// NUL bytes separate files: the first is main.json, the others a.json,
// b.json, ... beside it, so that include lines can name each other (and
// main.json itself).
namespace {
std::string gDir;
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (gDir.empty()) {
    char tmpl[] = "/tmp/ferrulink-fuzz.XXXXXX";
    gDir = mkdtemp(tmpl);
    std::atexit([] { std::filesystem::remove_all(gDir); });
  }
  const std::string& dir = gDir;
  std::string_view in(reinterpret_cast<const char*>(data), size);
  std::string mainText;
  for (int index = 0;; ++index) {
    size_t nul = in.find('\0');
    std::string_view part = in.substr(0, nul);
    if (index == 0) {
      mainText = part;
      std::ofstream(dir + "/main.json", std::ios::binary | std::ios::trunc) << part;
    } else if (index <= 4) {
      std::ofstream(dir + "/" + std::string(1, static_cast<char>('a' + index - 1)) + ".json",
                    std::ios::binary | std::ios::trunc)
          << part;
    }
    if (nul == std::string_view::npos) break;
    in = in.substr(nul + 1);
  }
  // The lines are joined into one.
  auto joined = ferrulink::PreprocessJson(mainText, dir + "/main.json");
  if (joined && joined.value().find('\n') != std::string::npos) std::abort();
  for (char c = 'a'; c <= 'd'; ++c) std::filesystem::remove(dir + "/" + c + ".json");
  return 0;
}

#include <cstdint>
#include <string>
#include <vector>

#include "launcher/option_parser.hpp"

// NUL bytes separate the arguments.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // Input without bytes still gives one empty argument, so back() is valid.
  std::vector<std::string> args(1);
  for (size_t i = 0; i < size; ++i) {
    if (data[i] == 0) {
      args.emplace_back();
    } else {
      args.back() += static_cast<char>(data[i]);
    }
  }
  (void)ferrulink::ParseOptions("ferrulink", args);
  return 0;
}

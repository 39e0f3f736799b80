// The program's entry: options, the exclusivity check and the run modes.
#pragma once

namespace ferrulink {

[[noreturn]] void runMain(int argc, char** argv);

}  // namespace ferrulink

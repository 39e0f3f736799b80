// Loading the certificate, key and CA files that the configuration names.
#pragma once

#include <cstddef>
#include <vector>

namespace ferrulink {

// Completes gConfig with the files' texts, or ends the process (code 2).
void loadFiles();

// The check's variant: the same warnings, but it never prompts (an
// encrypted key without a configured pass phrase fails), never ends the
// process and goes through every tunnel. The positions of the tunnels whose
// files failed, in order.
std::vector<size_t> CheckFiles();

}  // namespace ferrulink

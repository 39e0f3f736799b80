// Loading the certificate, key and CA files that the configuration names.
#pragma once

namespace ferrulink {

// Completes gConfig with the files' texts, or ends the process (code 2).
void loadFiles();

}  // namespace ferrulink

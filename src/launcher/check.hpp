// The configuration check (--check): everything the foreground mode does
// before it serves, with every problem reported instead of the first ending
// the run.
#pragma once

namespace ferrulink {

// Reads the configuration, reports its keys that no field takes, loads its
// files without prompting, resolves the run-as identity and builds every
// tunnel's TLS contexts; binds nothing. Ends with 0 when the configuration
// would start cleanly, otherwise with the code of the first problem in the
// foreground mode's order (3 when only unknown keys were found).
[[noreturn]] void RunCheck();

}  // namespace ferrulink

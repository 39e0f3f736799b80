// Running out of memory: a reserve that the allocator gives up when an
// allocation fails, so that the failure can be handled (the connection that
// hit it ended, its sockets closed) instead of ending the process in one of
// the places that cannot throw, and counts that the accept loops read to
// back off.
#pragma once

#include <cstdint>

namespace ferrulink {

// Installs the new-handler that spends the reserve. Start-up, before any
// other thread exists; the reserve itself is made by EnsureMemoryReserve.
void InstallMemoryGuard();

// True when the reserve is in place, made now if it had been spent (or
// never made). False: memory is still short; take on no new work (a
// connection, a dial, a handshake).
bool EnsureMemoryReserve();

// The reserve has been spent and not made again: memory is short now.
bool MemoryShort();

// Times memory ran out: the reserve was spent or an allocation failed.
uint32_t MemoryShortages();

// A task ended because an allocation failed: counted for the next report,
// and a shortage.
void NoteLostToMemory();
// The tasks counted since the last call.
int64_t TakeLostToMemory();

}  // namespace ferrulink

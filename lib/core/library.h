// Library-internal state and services shared by the back-ends: the error
// code, the allocation hooks, the locking flag, the default zone, handle
// checks and the list of open native areas.
#ifndef BREVEL_CORE_LIBRARY_H_
#define BREVEL_CORE_LIBRARY_H_

#include <cstddef>
#include <cstdint>

#include "core/brevel.h"

namespace brevel {

inline void SetError(uint16_t code) { last_error = code; }

// Settings of LibraryInit; defaults before it (zone 1, no locks).
uint16_t DefaultZone();
bool LockingEnabled();

// The general family of allocations (handles, per-area data, buffers) and
// the large family (the index cache's record blocks), through the hooks in
// force.  A null result means no memory; the caller sets ERR_NO_MEMORY.
void* AllocateBlock(size_t size);
void ReleaseBlock(void* block);
void* ResizeBlock(void* block, size_t size);
void* AllocateLargeBlock(size_t size);
void ReleaseLargeBlock(void* block);

// Handle checks, first step of every operation.  On failure last_error is
// ERR_BAD_HANDLE.
bool CheckArea(const AreaHandle* area);
bool CheckMessage(const MsgHandle* msg);

// A new AreaHandle, built the same way by both back-ends: fields cleared,
// identification words set, handle_size, area_type without the echo flag,
// echo_flag, header_size 238 and a fresh copy of `table` in ops.  Null with
// ERR_NO_MEMORY when an allocation fails (nothing is left allocated).
AreaHandle* NewAreaHandle(uint16_t area_type, const OperationTable& table);
// Clears the identification words, then releases the table copy and the
// handle.  backend_data is the back-end's to release first.
void ReleaseAreaHandle(AreaHandle* area);

// open_areas: the native areas that are open, newest first.
void AddOpenArea(AreaHandle* area);
// False (and ERR_BAD_ARG) when the area is not on the list.
bool RemoveOpenArea(AreaHandle* area);

}  // namespace brevel

#endif  // BREVEL_CORE_LIBRARY_H_

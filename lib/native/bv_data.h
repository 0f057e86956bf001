// Transfers to and from an area's data file.  Inside LockArea, with the
// byte-range lock really held, no other program changes the file: messages
// are then read through a window of it kept in memory, so that reading
// many messages in a row costs one read per window instead of several per
// message.  Every write made here keeps the window true.  Outside, others
// may change any byte at any moment, and messages (and the BaseHeader that
// tells of their changes) are read through views of the file
// (platform::FileView) where the Env in force makes them: a view is the
// file's cached pages, as current as a read(2) at that moment, and costs
// no system call.  (Inside LockArea the window is the cheaper: bringing
// the pages of a view in costs more than copying them.)
#ifndef BREVEL_NATIVE_BV_DATA_H_
#define BREVEL_NATIVE_BV_DATA_H_

#include <cstdint>

#include "core/brevel.h"
#include "native/bv_types.h"

namespace brevel::native {

// Bytes of the window.
constexpr uint32_t kDataWindowSize = 256 * 1024;

// Reads up to `count` bytes at `offset` straight from the file; the bytes
// read (fewer at its end), or -1.
int64_t ReadData(AreaHandle* area, int64_t offset, void* buffer, uint32_t count);
// The same through the window when the area is locked, else through a
// view where there is one.
int64_t ReadDataWindowed(AreaHandle* area, int64_t offset, void* buffer, uint32_t count);
// Writes `count` bytes at `offset`; the bytes written, or -1.
int64_t WriteData(AreaHandle* area, int64_t offset, const void* bytes, uint32_t count);
// Forgets what this process keeps of the bytes [offset, offset + count)
// (the window, remembered frame headers), before they are changed.
void ForgetCachedBytes(Bvd* bvd, int64_t offset, uint32_t count);
// Gives the window's memory back (at the last UnlockArea and at close).
void ReleaseDataWindow(Bvd* bvd);

}  // namespace brevel::native

#endif  // BREVEL_NATIVE_BV_DATA_H_

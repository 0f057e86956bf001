// Copying a file whole, its last-modified time included.
#ifndef BREVEL_BVREIDX_COPY_FILE_H_
#define BREVEL_BVREIDX_COPY_FILE_H_

#include <cstddef>
#include <string>

namespace brevel::bvreidx {

// Gives a block of `size` bytes or null; released with free().
using CopyBufferAllocator = void* (*)(size_t size);

// Copies `source` over `destination` (created when missing, emptied when
// present) and gives the destination the source's last-modified time.  The
// copy buffer is 16384 bytes, halved while it cannot be had, and the copy
// fails when not even 128 bytes can be.  The source is opened sharing
// with everyone, the destination refusing other writers.  Returns 0, or
// -1 when the copy did not complete.
int CopyFileWithStamp(const std::string& source, const std::string& destination,
                      CopyBufferAllocator allocate = nullptr);

}  // namespace brevel::bvreidx

#endif  // BREVEL_BVREIDX_COPY_FILE_H_

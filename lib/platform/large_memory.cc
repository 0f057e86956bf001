#include "platform/large_memory.h"

#include <sys/mman.h>

#include <cstdint>

#if defined(__GLIBC__)
#include <malloc.h>
#endif

namespace brevel::platform {
namespace {

size_t RoundUp(size_t size) { return (size + kLargePageSize - 1) / kLargePageSize * kLargePageSize; }

}  // namespace

void* MapLargeBlock(size_t size) {
  if (size == 0 || size > SIZE_MAX - 2 * kLargePageSize) return nullptr;
  const size_t length = RoundUp(size);
  // One large page more than needed, so that a boundary lies within; the
  // rest on either side is given back.
  void* raw = mmap(nullptr, length + kLargePageSize, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (raw == MAP_FAILED) return nullptr;
  const auto raw_start = reinterpret_cast<uintptr_t>(raw);
  const uintptr_t start = (raw_start + kLargePageSize - 1) / kLargePageSize * kLargePageSize;
  if (start > raw_start) munmap(raw, start - raw_start);
  const uintptr_t tail = raw_start + length + kLargePageSize - (start + length);
  if (tail > 0) munmap(reinterpret_cast<void*>(start + length), tail);
#if defined(MADV_HUGEPAGE)
  // Advice only: where the system keeps large pages off, this is plain
  // memory.
  madvise(reinterpret_cast<void*>(start), length, MADV_HUGEPAGE);
#endif
  return reinterpret_cast<void*>(start);
}

void UnmapLargeBlock(void* block, size_t size) {
  if (block != nullptr) munmap(block, RoundUp(size));
}

void KeepFreedMemory() {
#if defined(__GLIBC__)
  // Freed memory stays with the program up to 256 MiB, and blocks below
  // 32 MiB come from the heap, where a freed one serves the next.
  mallopt(M_TRIM_THRESHOLD, 256 << 20);
  mallopt(M_MMAP_THRESHOLD, 32 << 20);
#endif
}

}  // namespace brevel::platform

#include "platform/large_memory.h"

#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <new>
#include <utility>

#if defined(__GLIBC__)
#include <malloc.h>
#endif

namespace brevel::platform {
namespace {

size_t RoundUp(size_t size) { return (size + kLargePageSize - 1) / kLargePageSize * kLargePageSize; }

#if defined(__GLIBC__) && defined(MADV_HUGEPAGE) && !defined(__SANITIZE_ADDRESS__)
#define BV_OFFER_HEAP_FOR_LARGE_PAGES 1
// The block that takes the heap up to its first large page, kept for good
// (volatile: nothing reads it, and the compiler would drop it).
void* volatile heap_before_large_pages = nullptr;

// The heap grows by kHeapReserve at once, and that stretch is offered for
// large pages: the index and the other tables a run builds from many small
// blocks then cost a fault per 2 MiB instead of one per 4 KiB.  Only the
// heap moves the break, so the stretch is the heap's.
void OfferHeapForLargePages() {
  constexpr size_t kHeapReserve = 16u << 20;
  constexpr size_t kProbeSize = 64;
  mallopt(M_TOP_PAD, static_cast<int>(kHeapReserve));
  const auto before = reinterpret_cast<uintptr_t>(sbrk(0));
  if (before == static_cast<uintptr_t>(-1)) return;
  // Where the free top of the heap begins: a small block comes from there
  // once the blocks freed so far are used up, which a fresh program's are.
  // Volatile, so that the compiler keeps allocations it would otherwise
  // drop as unused.
  void* volatile probe = std::malloc(kProbeSize);
  const auto top = reinterpret_cast<uintptr_t>(probe);
  std::free(probe);
  if (probe == nullptr || top >= before) return;
  // A block a little larger than what the heap has left makes it grow.  The
  // heap marks the end of every block it hands out, so this one ends just
  // past the old break, before the first boundary: no page of a large one
  // is touched before it is offered.
  void* volatile grow = std::malloc(before - top + kProbeSize);
  std::free(grow);
  const auto after = reinterpret_cast<uintptr_t>(sbrk(0));
  if (grow == nullptr || after == static_cast<uintptr_t>(-1)) return;
  const uintptr_t start = (before + kLargePageSize - 1) / kLargePageSize * kLargePageSize;
  const uintptr_t end = after / kLargePageSize * kLargePageSize;
  if (end <= start || madvise(reinterpret_cast<void*>(start), end - start, MADV_HUGEPAGE) != 0) return;
  // The heap would hand out the stretch before the first boundary first,
  // in small pages; a block kept for good takes it (its pages are never
  // touched).  Each block has a header of two words before it.
  constexpr uintptr_t kHeader = 2 * sizeof(size_t);
  if (top + kHeader < start) heap_before_large_pages = std::malloc(start - top - kHeader);
}
#endif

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

LargeBytes::LargeBytes(size_t capacity) {
  if (capacity == 0) return;
  data_ = MappedBuffer(capacity) ? static_cast<uint8_t*>(MapLargeBlock(capacity))
                                 : new (std::nothrow) uint8_t[capacity];
  if (data_ != nullptr) capacity_ = capacity;
}

LargeBytes& LargeBytes::operator=(LargeBytes&& other) noexcept {
  if (this != &other) {
    Release();
    data_ = std::exchange(other.data_, nullptr);
    capacity_ = std::exchange(other.capacity_, 0);
  }
  return *this;
}

void LargeBytes::Release() {
  if (data_ == nullptr) return;
  if (MappedBuffer(capacity_)) {
    UnmapLargeBlock(data_, capacity_);
  } else {
    delete[] data_;
  }
  data_ = nullptr;
  capacity_ = 0;
}

void KeepFreedMemory() {
#if defined(__GLIBC__)
  // Freed memory stays with the program up to 256 MiB, and blocks below
  // 32 MiB come from the heap, where a freed one serves the next.
  mallopt(M_TRIM_THRESHOLD, 256 << 20);
  mallopt(M_MMAP_THRESHOLD, 32 << 20);
#if defined(BV_OFFER_HEAP_FOR_LARGE_PAGES)
  OfferHeapForLargePages();
#endif
#endif
}

}  // namespace brevel::platform

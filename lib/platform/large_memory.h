// Memory for the large tables of a program's run: the chain of a repaired
// area, the records of an index.  On the virtual machines these tools run
// on, the first touch of a 4 KiB page can cost ten microseconds or more, so
// a table of a few megabytes costs more to fault in than to fill.  Tables
// from half a large page up are mapped whole and offered to the system for
// 2 MiB pages, which cost one fault each; smaller ones come from the heap.
//
// Only the programs call KeepFreedMemory: a library must not change the
// allocator of the program it is linked into.
#ifndef BREVEL_PLATFORM_LARGE_MEMORY_H_
#define BREVEL_PLATFORM_LARGE_MEMORY_H_

#include <cstddef>
#include <cstdint>
#include <limits>
#include <memory>
#include <new>
#include <utility>
#include <vector>

namespace brevel::platform {

constexpr size_t kLargePageSize = 2u << 20;
constexpr size_t kLargeBufferFrom = 128u << 10;

// At least `size` bytes on a boundary of kLargePageSize, or null.
void* MapLargeBlock(size_t size);
// Gives back a block of MapLargeBlock with the size it was asked for.
void UnmapLargeBlock(void* block, size_t size);

// Tells the allocator to keep memory that is freed for the program's next
// allocations instead of handing it back at once: a buffer freed and
// allocated again for every few hundred kilobytes written would otherwise
// be faulted in again each time.  The heap also grows in a large stretch
// at once, offered for large pages, so that tables made of many small
// blocks (an index in memory) cost a fault per 2 MiB.
void KeepFreedMemory();

// Whether a table of `bytes` is mapped by MapLargeBlock.  Under the address
// sanitizer every table comes from the heap, where overruns are caught.
inline bool MappedWhole(size_t bytes) {
#if defined(__SANITIZE_ADDRESS__)
  (void)bytes;
  return false;
#else
  return bytes >= kLargePageSize / 2;
#endif
}

// Whether a buffer of `bytes` for large transfers (a scan buffer, the run
// of a write-behind) is mapped by MapLargeBlock: from a few dozen pages up,
// one large page costs less than faulting them in one by one.
inline bool MappedBuffer(size_t bytes) {
#if defined(__SANITIZE_ADDRESS__)
  (void)bytes;
  return false;
#else
  return bytes >= kLargeBufferFrom;
#endif
}

// An uninitialised byte buffer of a fixed capacity, mapped whole when
// MappedBuffer says so, from the heap otherwise.
class LargeBytes {
 public:
  LargeBytes() = default;
  // Null data() when the memory cannot be had.
  explicit LargeBytes(size_t capacity);
  ~LargeBytes() { Release(); }
  LargeBytes(LargeBytes&& other) noexcept { *this = std::move(other); }
  LargeBytes& operator=(LargeBytes&& other) noexcept;
  LargeBytes(const LargeBytes&) = delete;
  LargeBytes& operator=(const LargeBytes&) = delete;

  uint8_t* data() const { return data_; }
  size_t capacity() const { return capacity_; }

 private:
  void Release();

  uint8_t* data_ = nullptr;
  size_t capacity_ = 0;
};

template <typename T>
class LargeAllocator {
 public:
  using value_type = T;
  LargeAllocator() = default;
  template <typename U>
  LargeAllocator(const LargeAllocator<U>&) {}

  T* allocate(size_t n) {
    if (n > std::numeric_limits<size_t>::max() / sizeof(T)) throw std::bad_array_new_length();
    if (!MappedWhole(n * sizeof(T))) return std::allocator<T>().allocate(n);
    void* block = MapLargeBlock(n * sizeof(T));
    if (block == nullptr) throw std::bad_alloc();
    return static_cast<T*>(block);
  }
  void deallocate(T* p, size_t n) {
    if (!MappedWhole(n * sizeof(T))) {
      std::allocator<T>().deallocate(p, n);
    } else {
      UnmapLargeBlock(p, n * sizeof(T));
    }
  }
  template <typename U>
  bool operator==(const LargeAllocator<U>&) const { return true; }
};

template <typename T>
using LargeVector = std::vector<T, LargeAllocator<T>>;

}  // namespace brevel::platform

#endif  // BREVEL_PLATFORM_LARGE_MEMORY_H_

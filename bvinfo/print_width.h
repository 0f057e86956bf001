// The dump's printf formats were laid down for 16-bit int and 32-bit long.
// These give each value at that width so the output is the same here:
// %d / %u take Int16 / Uint16, %ld takes Long32, %lx takes Hex32.  Counts,
// lengths and UIDs are the exception: they print whole, %lu of Count32.
#ifndef BREVEL_BVINFO_PRINT_WIDTH_H_
#define BREVEL_BVINFO_PRINT_WIDTH_H_

#include <cstdint>

namespace brevel::bvinfo {

inline int Int16(int64_t v) { return static_cast<int16_t>(v); }
inline unsigned Uint16(int64_t v) { return static_cast<uint16_t>(v); }
inline long Long32(int64_t v) { return static_cast<int32_t>(v); }
inline unsigned long Hex32(int64_t v) { return static_cast<uint32_t>(v); }
// Counts, lengths and UIDs are never negative: %lu of their 32 bits.
inline unsigned long Count32(int64_t v) { return static_cast<uint32_t>(v); }

}  // namespace brevel::bvinfo

#endif  // BREVEL_BVINFO_PRINT_WIDTH_H_

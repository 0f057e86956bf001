// Fixed-width little-endian integers in byte buffers.  Every on-disk record
// is encoded and decoded through these, byte by byte, never by casting a
// structure over a buffer.
#ifndef BREVEL_CORE_CODING_H_
#define BREVEL_CORE_CODING_H_

#include <cstdint>

namespace brevel {

inline void EncodeU16(uint8_t* p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v);
  p[1] = static_cast<uint8_t>(v >> 8);
}

inline void EncodeU32(uint8_t* p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v);
  p[1] = static_cast<uint8_t>(v >> 8);
  p[2] = static_cast<uint8_t>(v >> 16);
  p[3] = static_cast<uint8_t>(v >> 24);
}

inline void EncodeI16(uint8_t* p, int16_t v) { EncodeU16(p, static_cast<uint16_t>(v)); }
inline void EncodeI32(uint8_t* p, int32_t v) { EncodeU32(p, static_cast<uint32_t>(v)); }

inline uint16_t DecodeU16(const uint8_t* p) {
  return static_cast<uint16_t>(p[0] | (p[1] << 8));
}

inline uint32_t DecodeU32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) |
         (static_cast<uint32_t>(p[2]) << 16) | (static_cast<uint32_t>(p[3]) << 24);
}

inline int16_t DecodeI16(const uint8_t* p) { return static_cast<int16_t>(DecodeU16(p)); }
inline int32_t DecodeI32(const uint8_t* p) { return static_cast<int32_t>(DecodeU32(p)); }

}  // namespace brevel

#endif  // BREVEL_CORE_CODING_H_

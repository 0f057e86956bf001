/*
 * Translates the area's headers and index records between structs in memory and their fixed byte
 * layouts in the files. Fields go one by one to explicit offsets, so neither struct padding nor
 * member order reaches the disk. Each encoder has a decoder with the same offsets, and the two
 * must change together. The index hash can be taken from a decoded message header or straight from
 * its stored bytes, and both ways share one routine so that they agree.
 */
#include "native/bv_format.h"

#include <cstdint>
#include <cstring>

#include "core/coding.h"

namespace brevel::native {
namespace {

// Where to_name lies in a stored MessageHeader: the index hash is taken
// from it.
constexpr size_t kToNameAt = 40;

void EncodeAddress(const NetAddress& a, uint8_t* p) {
  EncodeU16(p, a.zone);
  EncodeU16(p + 2, a.net);
  EncodeU16(p + 4, a.node);
  EncodeU16(p + 6, a.point);
}

NetAddress DecodeAddress(const uint8_t* p) {
  return NetAddress{DecodeU16(p), DecodeU16(p + 2), DecodeU16(p + 4), DecodeU16(p + 6)};
}

void EncodeStamp(const DosStamp& s, uint8_t* p) {
  EncodeU16(p, s.date);
  EncodeU16(p + 2, s.time);
}

DosStamp DecodeStamp(const uint8_t* p) { return DosStamp{DecodeU16(p), DecodeU16(p + 2)}; }

}  // namespace

// The base path fills bytes 24 to 103, so the frame offsets start at 104. Both reserved stretches
// are written as they stand in the struct, which lets a decoded header be encoded again without
// losing them.
void EncodeBaseHeader(const BaseHeader& h, uint8_t out[kBaseHeaderSize]) {
  EncodeU16(out + 0, h.len);
  EncodeU16(out + 2, h.reserved);
  EncodeU32(out + 4, h.num_msg);
  EncodeU32(out + 8, h.high_msg);
  EncodeU32(out + 12, h.skip_msg);
  EncodeU32(out + 16, h.high_water);
  EncodeU32(out + 20, h.uid);
  std::memcpy(out + 24, h.base, kBaseFieldSize);
  EncodeI32(out + 104, h.begin_frame);
  EncodeI32(out + 108, h.last_frame);
  EncodeI32(out + 112, h.free_frame);
  EncodeI32(out + 116, h.last_free_frame);
  EncodeI32(out + 120, h.end_frame);
  EncodeU32(out + 124, h.max_msg);
  EncodeU16(out + 128, h.keep_days);
  EncodeU16(out + 130, h.sz_bvhdr);
  std::memcpy(out + 132, h.reserved_tail, sizeof h.reserved_tail);
}

BaseHeader DecodeBaseHeader(const uint8_t in[kBaseHeaderSize]) {
  BaseHeader h;
  h.len = DecodeU16(in + 0);
  h.reserved = DecodeU16(in + 2);
  h.num_msg = DecodeU32(in + 4);
  h.high_msg = DecodeU32(in + 8);
  h.skip_msg = DecodeU32(in + 12);
  h.high_water = DecodeU32(in + 16);
  h.uid = DecodeU32(in + 20);
  std::memcpy(h.base, in + 24, kBaseFieldSize);
  h.begin_frame = DecodeI32(in + 104);
  h.last_frame = DecodeI32(in + 108);
  h.free_frame = DecodeI32(in + 112);
  h.last_free_frame = DecodeI32(in + 116);
  h.end_frame = DecodeI32(in + 120);
  h.max_msg = DecodeU32(in + 124);
  h.keep_days = DecodeU16(in + 128);
  h.sz_bvhdr = DecodeU16(in + 130);
  std::memcpy(h.reserved_tail, in + 132, sizeof h.reserved_tail);
  return h;
}

void EncodeFrameHeader(const FrameHeader& h, uint8_t out[kFrameHeaderSize]) {
  EncodeU32(out + 0, h.id);
  EncodeI32(out + 4, h.next_frame);
  EncodeI32(out + 8, h.prev_frame);
  EncodeU32(out + 12, h.frame_length);
  EncodeU32(out + 16, h.msg_length);
  EncodeU32(out + 20, h.clen);
  EncodeU16(out + 24, h.frame_type);
  EncodeU16(out + 26, h.frame_reserved);
}

FrameHeader DecodeFrameHeader(const uint8_t in[kFrameHeaderSize]) {
  FrameHeader h;
  h.id = DecodeU32(in + 0);
  h.next_frame = DecodeI32(in + 4);
  h.prev_frame = DecodeI32(in + 8);
  h.frame_length = DecodeU32(in + 12);
  h.msg_length = DecodeU32(in + 16);
  h.clen = DecodeU32(in + 20);
  h.frame_type = DecodeU16(in + 24);
  h.frame_reserved = DecodeU16(in + 26);
  return h;
}

// The fields are packed without gaps, so some 32-bit values lie at offsets not divisible by four,
// such as reply_to at 174. The last field ends at 218 + 20 = 238, the header's full size.
void EncodeMessageHeader(const MessageHeader& h, uint8_t out[kMessageHeaderSize]) {
  EncodeU32(out + 0, h.attributes);
  std::memcpy(out + 4, h.from_name, 36);
  std::memcpy(out + kToNameAt, h.to_name, sizeof h.to_name);
  std::memcpy(out + 76, h.subject, 72);
  EncodeAddress(h.orig_addr, out + 148);
  EncodeAddress(h.dest_addr, out + 156);
  EncodeStamp(h.written_at, out + 164);
  EncodeStamp(h.arrived_at, out + 168);
  EncodeI16(out + 172, h.utc_offset);
  EncodeU32(out + 174, h.reply_to);
  // Nine links of four bytes run from 178 to 213, the last one starting at 210.
  for (int i = 0; i < 9; ++i) EncodeU32(out + 178 + 4 * i, h.replies[i]);
  EncodeU32(out + 214, h.stored_uid);
  std::memcpy(out + 218, h.fts_date, 20);
}

MessageHeader DecodeMessageHeader(const uint8_t in[kMessageHeaderSize]) {
  MessageHeader h;
  // Clears the whole struct first, so nothing the assignments below leave out holds stray memory.
  std::memset(&h, 0, sizeof h);
  h.attributes = DecodeU32(in + 0);
  // Names and subject are copied as raw bytes with no terminator added: a field filled to its last
  // byte has no NUL, and readers must stop at its size.
  std::memcpy(h.from_name, in + 4, 36);
  std::memcpy(h.to_name, in + kToNameAt, sizeof h.to_name);
  std::memcpy(h.subject, in + 76, 72);
  h.orig_addr = DecodeAddress(in + 148);
  h.dest_addr = DecodeAddress(in + 156);
  h.written_at = DecodeStamp(in + 164);
  h.arrived_at = DecodeStamp(in + 168);
  h.utc_offset = DecodeI16(in + 172);
  h.reply_to = DecodeU32(in + 174);
  for (int i = 0; i < 9; ++i) h.replies[i] = DecodeU32(in + 178 + 4 * i);
  h.stored_uid = DecodeU32(in + 214);
  std::memcpy(h.fts_date, in + 218, 20);
  return h;
}

void EncodeIndexRecord(const IndexRecord& r, uint8_t out[kIndexRecordSize]) {
  EncodeI32(out + 0, r.idxofs);
  EncodeU32(out + 4, r.umsgid);
  EncodeU32(out + 8, r.hash);
}

IndexRecord DecodeIndexRecord(const uint8_t in[kIndexRecordSize]) {
  return IndexRecord{DecodeI32(in + 0), DecodeU32(in + 4), DecodeU32(in + 8)};
}

BaseHeader NewAreaBaseHeader(const char* base_path) {
  BaseHeader h;
  if (base_path != nullptr) {
    // The field holds 79 characters and the NUL; a longer path is cut.
    const size_t n = strnlen(base_path, kBaseFieldSize - 1);
    // The terminator is not copied: base starts out zeroed and at most 79 bytes are filled, so
    // byte 79 stays NUL.
    std::memcpy(h.base, base_path, n);
  }
  return h;
}

namespace {

// NameHash of the name in `name`, read up to its NUL or `most` bytes.
uint32_t HashName(const char* name, size_t most) {
  // An empty name hashes to 0. For "Al" the A is lowered to 0x61, then the l gives 0x610 + 0x6C =
  // 0x67C.
  uint32_t h = 0;
  for (size_t i = 0; i < most && name[i] != '\0'; ++i) {
    uint8_t byte = static_cast<uint8_t>(name[i]);
    if (byte >= 0x41 && byte <= 0x5A) byte = static_cast<uint8_t>(byte + 0x20);
    // Bytes from 0x80 up are widened as negative numbers, so 0xE4 adds 0xFFFFFFE4. Widening them
    // as unsigned would give such names other hashes than those already in index files.
    const uint32_t widened = static_cast<uint32_t>(static_cast<int32_t>(static_cast<int8_t>(byte)));
    h = (h << 4) + widened;
    const uint32_t g = h & 0xF0000000u;
    // The top four bits are folded into bits 4 to 7 but not cleared here; the next shift pushes
    // them out. After the last character they remain, and the return drops just bit 31.
    if (g != 0) h |= g >> 24;
  }
  return h & 0x7FFFFFFFu;
}

uint32_t WithReceivedBit(uint32_t hash, uint32_t attributes) {
  return (attributes & ATTR_RECEIVED) != 0 ? hash | kReceivedHashBit : hash;
}

}  // namespace

// No length limit applies, so the name must end in a NUL. The received bit is not added, unlike in
// the two functions below.
uint32_t NameHash(const char* to_name) { return HashName(to_name, SIZE_MAX); }

// The bound matters for a to_name that fills its field without a NUL; hashing would otherwise run
// on into the next member.
uint32_t IndexHash(const MessageHeader& header) {
  return WithReceivedBit(HashName(header.to_name, sizeof header.to_name), header.attributes);
}

uint32_t StoredIndexHash(const uint8_t in[kMessageHeaderSize]) {
  // The attributes are the first four bytes of the stored header, so the hash needs no full
  // decode.
  return WithReceivedBit(HashName(reinterpret_cast<const char*>(in + kToNameAt), sizeof(MessageHeader::to_name)),
                         DecodeU32(in));
}

}  // namespace brevel::native

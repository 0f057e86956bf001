// The on-disk formats of a native area, described once, here.
//
// A native area is three files sharing one base path:
//
// Data file (.bvd):
//   offset 0    BaseHeader, 256 bytes
//   offset 256  frames, back to back, up to end_frame.  A frame is a
//               28-byte FrameHeader followed by frame_length bytes of body;
//               the body starts sz_bvhdr (28) bytes after the frame.
//   Every frame is on one of two doubly linked chains: the message chain
//   (begin_frame .. last_frame, message-number order) or the free chain
//   (free_frame .. last_free_frame).  Frames never move, split or merge.
//   Body of a message frame: MessageHeader (238), control information
//   (clen bytes, NUL included), text (msg_length - 238 - clen bytes), spare
//   room up to frame_length.
//
// BaseHeader (256 bytes):
//     0 u16 len (256)          2 u16 reserved (0)       4 u32 num_msg
//     8 u32 high_msg          12 u32 skip_msg          16 u32 high_water
//    20 u32 uid (next UID)    24 char base[80]        104 i32 begin_frame
//   108 i32 last_frame       112 i32 free_frame       116 i32 last_free_frame
//   120 i32 end_frame        124 u32 max_msg          128 u16 keep_days
//   130 u16 sz_bvhdr (28)    132 reserved[124] (0)
//
// FrameHeader (28 bytes):
//     0 u32 id (FRAME_ID: bytes 42 56 AE AF)   4 i32 next_frame
//     8 i32 prev_frame        12 u32 frame_length      16 u32 msg_length
//    20 u32 clen              24 u16 frame_type        26 u16 frame_reserved
//
// MessageHeader (238 bytes):
//     0 u32 attributes         4 char from_name[36]    40 char to_name[36]
//    76 char subject[72]     148 orig_addr (4 x u16: zone net node point)
//   156 dest_addr            164 written_at (u16 date, u16 time)
//   168 arrived_at           172 i16 utc_offset       174 u32 reply_to
//   178 u32 replies[9]       214 u32 stored_uid       218 char fts_date[20]
//
// Index file (.bvi): no header; the 12-byte IndexRecord of message n at
// 12 * (n - 1).  Records past num_msg are blank (0, 0xFFFFFFFF, 0xFFFFFFFF).
//     0 i32 idxofs (0 while the frame is being written)
//     4 u32 umsgid (strictly increasing)
//     8 u32 hash (NameHash of to_name, bit 31 = ATTR_RECEIVED)
//
// Lastread file (.bvl): u32 UIDs, one per user, no header.
//
// All integers are little-endian.
#ifndef BREVEL_NATIVE_BV_FORMAT_H_
#define BREVEL_NATIVE_BV_FORMAT_H_

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "core/brevel.h"

namespace brevel::native {

constexpr uint32_t FRAME_ID = 0xAFAE5642u;
constexpr int32_t NULL_FRAME = 0;

constexpr uint16_t FRAME_TYPE_MSG = 0;
constexpr uint16_t FRAME_TYPE_FREE = 1;
constexpr uint16_t FRAME_TYPE_UPDATE = 3;

constexpr size_t kBaseHeaderSize = 256;
constexpr size_t kFrameHeaderSize = 28;
// The links of a FrameHeader, next_frame then prev_frame: the only bytes a
// relinking changes.
constexpr size_t kFrameNextFrameAt = 4;
constexpr size_t kFramePrevFrameAt = 8;
constexpr size_t kMessageHeaderSize = MESSAGE_HEADER_SIZE;  // 238
constexpr size_t kIndexRecordSize = 12;
constexpr size_t kBaseFieldSize = 80;

constexpr uint32_t kBlankUid = 0xFFFFFFFFu;
constexpr uint32_t kBlankHash = 0xFFFFFFFFu;
constexpr uint32_t kReceivedHashBit = 0x80000000u;

struct BaseHeader {
  uint16_t len = 256;
  uint16_t reserved = 0;
  uint32_t num_msg = 0;
  uint32_t high_msg = 0;
  uint32_t skip_msg = 0;
  uint32_t high_water = 0;
  uint32_t uid = 1;
  char base[kBaseFieldSize] = {};
  int32_t begin_frame = NULL_FRAME;
  int32_t last_frame = NULL_FRAME;
  int32_t free_frame = NULL_FRAME;
  int32_t last_free_frame = NULL_FRAME;
  int32_t end_frame = 256;
  uint32_t max_msg = 0;
  uint16_t keep_days = 0;
  uint16_t sz_bvhdr = 28;
  uint8_t reserved_tail[124] = {};

  // Every byte of the record is a field: equal headers encode to equal
  // bytes, different ones to different bytes.  The counts and chain ends,
  // which change, are compared first; the two text fields as blocks.
  bool operator==(const BaseHeader& o) const {
    return num_msg == o.num_msg && uid == o.uid && end_frame == o.end_frame && last_frame == o.last_frame &&
           begin_frame == o.begin_frame && high_msg == o.high_msg && free_frame == o.free_frame &&
           last_free_frame == o.last_free_frame && high_water == o.high_water && skip_msg == o.skip_msg &&
           max_msg == o.max_msg && keep_days == o.keep_days && len == o.len && reserved == o.reserved &&
           sz_bvhdr == o.sz_bvhdr && std::memcmp(base, o.base, sizeof base) == 0 &&
           std::memcmp(reserved_tail, o.reserved_tail, sizeof reserved_tail) == 0;
  }
};

struct FrameHeader {
  uint32_t id = FRAME_ID;
  int32_t next_frame = NULL_FRAME;
  int32_t prev_frame = NULL_FRAME;
  uint32_t frame_length = 0;
  uint32_t msg_length = 0;
  uint32_t clen = 0;
  uint16_t frame_type = FRAME_TYPE_MSG;
  uint16_t frame_reserved = 0;
};

struct IndexRecord {
  int32_t idxofs = 0;
  uint32_t umsgid = kBlankUid;
  uint32_t hash = kBlankHash;
};

// Encoding writes exactly the record's size; decoding reads exactly it.
// Decoding then encoding gives back the same bytes.
void EncodeBaseHeader(const BaseHeader& h, uint8_t out[kBaseHeaderSize]);
BaseHeader DecodeBaseHeader(const uint8_t in[kBaseHeaderSize]);
void EncodeFrameHeader(const FrameHeader& h, uint8_t out[kFrameHeaderSize]);
FrameHeader DecodeFrameHeader(const uint8_t in[kFrameHeaderSize]);
void EncodeMessageHeader(const MessageHeader& h, uint8_t out[kMessageHeaderSize]);
MessageHeader DecodeMessageHeader(const uint8_t in[kMessageHeaderSize]);
void EncodeIndexRecord(const IndexRecord& r, uint8_t out[kIndexRecordSize]);
IndexRecord DecodeIndexRecord(const uint8_t in[kIndexRecordSize]);

// The header of a new, empty area created from `base_path`: len 256, uid 1,
// end_frame 256, sz_bvhdr 28, base the path cut to 79 bytes, all else 0.
BaseHeader NewAreaBaseHeader(const char* base_path);

// The blank record that fills the index behind num_msg.
inline IndexRecord BlankIndexRecord() { return IndexRecord{0, kBlankUid, kBlankHash}; }

// 31-bit hash of an addressee's name, ASCII letters folded to lower case,
// bytes 0x80-0xFF widened as signed.  "abc" and "ABC" give 0x00006783.
uint32_t NameHash(const char* to_name);

// The hash stored in an IndexRecord: NameHash of to_name (read up to its NUL
// or the end of the 36-byte field) with bit 31 set for ATTR_RECEIVED.
uint32_t IndexHash(const MessageHeader& header);
// The same for a MessageHeader as stored, without decoding all of it.
uint32_t StoredIndexHash(const uint8_t in[kMessageHeaderSize]);

}  // namespace brevel::native

#endif  // BREVEL_NATIVE_BV_FORMAT_H_

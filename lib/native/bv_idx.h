// The index cache: every access to an area's index file goes through it.
// On disk, each access reads or writes one record; between IndexBegin and
// IndexEnd the whole index is in memory, in segments of at most 2730
// records, and IndexEnd writes the changed stretch back.
#ifndef BREVEL_NATIVE_BV_IDX_H_
#define BREVEL_NATIVE_BV_IDX_H_

#include <cstdint>

#include "core/brevel.h"
#include "native/bv_format.h"

namespace brevel::native {

constexpr uint16_t ID_HIDX = 0x9FEE;
constexpr uint32_t SEGMENT_MAX_RECORDS = 2730;
constexpr uint32_t SEGMENT_GROW_RECORDS = 16;
constexpr uint32_t INDEX_RESERVE_RECORDS = 64;
constexpr uint32_t kNoDirty = 0xFFFFFFFFu;

struct IndexSegment {
  uint32_t dwUsed = 0;
  uint32_t dwMax = 0;
  IndexRecord* records = nullptr;  // large block of `capacity` records
  // At least dwMax.  dwMax grows by SEGMENT_GROW_RECORDS; the block behind
  // it doubles, so a segment filled by appends is copied a few times, not
  // once per step.
  uint32_t capacity = 0;
};

struct IndexCache {
  uint16_t id = ID_HIDX;
  AreaHandle* area = nullptr;
  uint32_t file_records = 0;
  uint32_t dirty_low = kNoDirty;
  uint32_t dirty_high = kNoDirty;
  uint16_t load_depth = 0;
  uint16_t segment_count = 0;
  IndexSegment* segments = nullptr;
  // Records in all segments, and the segment of the last lookup with the
  // number of its first record: lookups mostly go from one message to the
  // next, so they need not count through every segment before theirs.
  uint32_t records_in_memory = 0;
  bool hint_valid = false;
  uint16_t hint_segment = 0;
  uint32_t hint_first = 0;
};

IndexCache* IndexCreate(AreaHandle* area);
bool IndexRelease(IndexCache* hix);
bool IndexBegin(IndexCache* hix);
bool IndexEnd(IndexCache* hix);
bool IndexGet(IndexCache* hix, uint32_t msg_number, IndexRecord* out);
bool IndexSet(IndexCache* hix, uint32_t msg_number, const IndexRecord& record);
bool IndexAppend(IndexCache* hix, const IndexRecord& record);
// With `renumber` the result is that of FixPositionsAfterRemoval for
// msg_number and `removed_frame`.
bool IndexRemove(IndexCache* hix, uint32_t msg_number, IndexRecord* out, bool renumber,
                 const FrameHeader* removed_frame);
uint32_t IndexByteCount(IndexCache* hix);

}  // namespace brevel::native

#endif  // BREVEL_NATIVE_BV_IDX_H_

// The index cache.  On disk every access is one 12-byte record of the
// index file; between the outermost IndexBegin and IndexEnd the whole index
// lives in memory in segments of at most SEGMENT_MAX_RECORDS records (each
// block stays below 32 KB), and IndexEnd writes the changed stretch back.
#include "native/bv_idx.h"

#include <algorithm>
#include <cstring>
#include <new>

#include "core/bv_assert.h"
#include "core/library.h"
#include "native/bv_help.h"
#include "native/bv_types.h"
#include "platform/env.h"

namespace brevel::native {
namespace {

using platform::GetEnv;
using platform::Whence;

// Bytes moved per step when a removal on disk shifts the tail of the file.
constexpr size_t kRemoveChunk = 8192;
// A whole segment encoded: the largest single read or write of the cache.
constexpr size_t kSegmentBytes = SEGMENT_MAX_RECORDS * kIndexRecordSize;

int IndexFd(const IndexCache* hix) { return BvdOf(hix->area)->index_fd; }
uint32_t NumMsg(const IndexCache* hix) { return hix->area->num_msg; }
int64_t RecordOffset(uint32_t msg_number) {
  return (static_cast<int64_t>(msg_number) - 1) * static_cast<int64_t>(kIndexRecordSize);
}

bool SeekTo(int fd, int64_t offset) {
  return offset >= 0 && GetEnv()->Seek(fd, offset, Whence::kSet) == offset;
}

bool WriteAll(int fd, const uint8_t* bytes, size_t count) {
  return GetEnv()->Write(fd, bytes, count) == static_cast<int64_t>(count);
}

bool ReadAll(int fd, uint8_t* bytes, size_t count) {
  return GetEnv()->Read(fd, bytes, count) == static_cast<int64_t>(count);
}

// One record or a few bytes at a place of their own: a positioned read or
// write, one system call instead of a seek and a transfer.
bool WriteAllAt(int fd, int64_t offset, const uint8_t* bytes, size_t count) {
  return offset >= 0 && GetEnv()->WriteAt(fd, offset, bytes, count) == static_cast<int64_t>(count);
}

bool ReadAllAt(int fd, int64_t offset, uint8_t* bytes, size_t count) {
  return offset >= 0 && GetEnv()->ReadAt(fd, offset, bytes, count) == static_cast<int64_t>(count);
}

void EncodeRecords(const IndexRecord* records, uint32_t count, uint8_t* out) {
  for (uint32_t i = 0; i < count; ++i) EncodeIndexRecord(records[i], out + i * kIndexRecordSize);
}

void DecodeRecords(const uint8_t* in, uint32_t count, IndexRecord* records) {
  for (uint32_t i = 0; i < count; ++i) records[i] = DecodeIndexRecord(in + i * kIndexRecordSize);
}

IndexRecord* AllocateRecords(uint32_t count) {
  return static_cast<IndexRecord*>(AllocateLargeBlock(count * sizeof(IndexRecord)));
}

// Releases every block and the table; the cache is on disk again.
void ReleaseSegments(IndexCache* hix) {
  for (uint16_t i = 0; i < hix->segment_count; ++i) ReleaseLargeBlock(hix->segments[i].records);
  ReleaseBlock(hix->segments);
  hix->segments = nullptr;
  hix->segment_count = 0;
  hix->records_in_memory = 0;
  hix->hint_valid = false;
}

// The segment whose records cover msg_number, and the number of its first
// record; null when none does.
IndexSegment* FindSegment(IndexCache* hix, uint32_t msg_number, uint32_t* first_out) {
  uint16_t i = 0;
  uint32_t first = 1;
  // The walk may start at the hint's segment: the records before it are
  // hint_first - 1.
  if (hix->hint_valid && hix->hint_segment < hix->segment_count && msg_number >= hix->hint_first) {
    i = hix->hint_segment;
    first = hix->hint_first;
  }
  for (; i < hix->segment_count; ++i) {
    IndexSegment* pss = &hix->segments[i];
    if (msg_number >= first && msg_number - first < pss->dwUsed) {
      if (first_out != nullptr) *first_out = first;
      hix->hint_valid = true;
      hix->hint_segment = i;
      hix->hint_first = first;
      return pss;
    }
    first += pss->dwUsed;
  }
  return nullptr;
}

uint32_t RecordsInMemory(const IndexCache* hix) { return hix->records_in_memory; }

void MarkDirty(IndexCache* hix, uint32_t low, uint32_t high) {
  if (hix->dirty_low == kNoDirty || hix->dirty_low > low) hix->dirty_low = low;
  if (hix->dirty_high == kNoDirty || hix->dirty_high < high) hix->dirty_high = high;
}

bool LoadSegments(IndexCache* hix) {
  const uint32_t num_msg = NumMsg(hix);
  const uint32_t count = num_msg / SEGMENT_MAX_RECORDS + 1;
  hix->segments = static_cast<IndexSegment*>(AllocateBlock(count * sizeof(IndexSegment)));
  if (hix->segments == nullptr) {
    SetError(ERR_NO_MEMORY);
    return false;
  }
  hix->segment_count = 0;
  hix->records_in_memory = 0;
  hix->hint_valid = false;
  const int fd = IndexFd(hix);
  const int64_t length = GetEnv()->FileSize(fd);
  if (length < 0 || !SeekTo(fd, 0)) {
    ReleaseSegments(hix);
    SetError(ERR_BAD_FILE);
    return false;
  }
  hix->file_records = static_cast<uint32_t>(length / static_cast<int64_t>(kIndexRecordSize));
  uint8_t bytes[kSegmentBytes];
  uint32_t remaining = num_msg;
  for (uint32_t i = 0; i < count; ++i) {
    IndexSegment* pss = new (&hix->segments[i]) IndexSegment();
    pss->dwMax = std::min(remaining + SEGMENT_GROW_RECORDS, SEGMENT_MAX_RECORDS);
    pss->records = AllocateRecords(pss->dwMax);
    pss->capacity = pss->dwMax;
    if (pss->records == nullptr) {
      ReleaseSegments(hix);
      SetError(ERR_NO_MEMORY);
      return false;
    }
    hix->segment_count = static_cast<uint16_t>(i + 1);
    pss->dwUsed = std::min(remaining, SEGMENT_MAX_RECORDS);
    hix->records_in_memory += pss->dwUsed;
    if (!ReadAll(fd, bytes, pss->dwUsed * kIndexRecordSize)) {
      ReleaseSegments(hix);
      SetError(ERR_BAD_FILE);
      return false;
    }
    DecodeRecords(bytes, pss->dwUsed, pss->records);
    remaining -= pss->dwUsed;
  }
  return true;
}

// Writes records dirty_low..dirty_high, segment by segment, one write each,
// in one pass from the first changed record on.
bool WriteBack(IndexCache* hix) {
  const int fd = IndexFd(hix);
  if (!SeekTo(fd, RecordOffset(hix->dirty_low))) {
    SetError(ERR_WRITE);
    return false;
  }
  uint8_t bytes[kSegmentBytes];
  uint32_t first = 1;
  for (uint16_t i = 0; i < hix->segment_count; ++i) {
    const IndexSegment& pss = hix->segments[i];
    if (first + pss.dwUsed > hix->dirty_low && first <= hix->dirty_high) {
      const uint32_t from = std::max(first, hix->dirty_low);
      const uint32_t to = std::min(first + pss.dwUsed - 1, hix->dirty_high);
      const uint32_t count = to - from + 1;
      EncodeRecords(pss.records + (from - first), count, bytes);
      if (!WriteAll(fd, bytes, count * kIndexRecordSize)) {
        SetError(ERR_WRITE);
        return false;
      }
    }
    first += pss.dwUsed;
  }
  return true;
}

// Before memory grows past what the file holds, the file is lengthened
// INDEX_RESERVE_RECORDS ahead, so the write-back cannot run out of disk.
bool ReserveFileRoom(IndexCache* hix) {
  const uint32_t num_msg = NumMsg(hix);
  if (num_msg <= hix->file_records) return true;
  const int fd = IndexFd(hix);
  uint8_t blank[kIndexRecordSize];
  EncodeIndexRecord(BlankIndexRecord(), blank);
  if (!WriteAllAt(fd, static_cast<int64_t>(num_msg + INDEX_RESERVE_RECORDS - 1) * kIndexRecordSize, blank,
                  sizeof blank)) {
    SetError(ERR_WRITE);
    return false;
  }
  hix->file_records = num_msg + INDEX_RESERVE_RECORDS;
  return true;
}

bool AppendInMemory(IndexCache* hix, const IndexRecord& record) {
  if (!ReserveFileRoom(hix)) return false;
  IndexSegment* pss = hix->segment_count > 0 ? &hix->segments[hix->segment_count - 1] : nullptr;
  if (pss != nullptr && pss->dwUsed < pss->dwMax) {
    pss->records[pss->dwUsed++] = record;
  } else if (pss != nullptr && pss->dwMax < SEGMENT_MAX_RECORDS) {
    BV_ASSERT(pss->dwMax >= pss->dwUsed);
    // Growth stops at the largest segment, so a block stays below 32 KB
    // even when the segment did not start at a multiple of the step.
    const uint32_t grown_max = std::min(pss->dwMax + SEGMENT_GROW_RECORDS, SEGMENT_MAX_RECORDS);
    if (grown_max > pss->capacity) {
      const uint32_t capacity = std::min(std::max(grown_max, 2 * pss->capacity), SEGMENT_MAX_RECORDS);
      IndexRecord* grown = AllocateRecords(capacity);
      if (grown == nullptr) {
        SetError(ERR_NO_MEMORY);
        return false;
      }
      std::copy(pss->records, pss->records + pss->dwUsed, grown);
      ReleaseLargeBlock(pss->records);
      pss->records = grown;
      pss->capacity = capacity;
    }
    pss->records[pss->dwUsed++] = record;
    pss->dwMax = grown_max;
  } else {
    auto* table = static_cast<IndexSegment*>(
        ResizeBlock(hix->segments, (hix->segment_count + 1u) * sizeof(IndexSegment)));
    if (table == nullptr) {
      SetError(ERR_NO_MEMORY);
      return false;
    }
    hix->segments = table;
    IndexRecord* block = AllocateRecords(SEGMENT_GROW_RECORDS);
    if (block == nullptr) {
      SetError(ERR_NO_MEMORY);
      return false;
    }
    pss = new (&hix->segments[hix->segment_count]) IndexSegment();
    pss->records = block;
    pss->records[0] = record;
    pss->dwUsed = 1;
    pss->dwMax = SEGMENT_GROW_RECORDS;
    pss->capacity = SEGMENT_GROW_RECORDS;
    hix->segment_count += 1;
  }
  hix->records_in_memory += 1;
  const uint32_t appended = RecordsInMemory(hix);
  MarkDirty(hix, appended, appended);
  return true;
}

// Removal on disk: the records behind msg_number move down by one in
// 8192-byte pieces and the last record of the file becomes blank; the file
// keeps its length.
bool RemoveOnDisk(IndexCache* hix, uint32_t msg_number, IndexRecord* out) {
  const int fd = IndexFd(hix);
  const int64_t length = GetEnv()->FileSize(fd);
  if (msg_number == 0 || length < 0 ||
      static_cast<int64_t>(msg_number) * static_cast<int64_t>(kIndexRecordSize) > length) {
    SetError(ERR_BAD_FILE);
    return false;
  }
  if (out != nullptr && !IndexGet(hix, msg_number, out)) return false;
  const int64_t record = static_cast<int64_t>(kIndexRecordSize);
  if (!SeekTo(fd, static_cast<int64_t>(msg_number) * record)) {
    SetError(ERR_BAD_FILE);
    return false;
  }
  auto* buffer = static_cast<uint8_t*>(AllocateBlock(kRemoveChunk));
  if (buffer == nullptr) {
    SetError(ERR_NO_MEMORY);
    return false;
  }
  bool ok = true;
  for (;;) {
    const int64_t got = GetEnv()->Read(fd, buffer, kRemoveChunk);
    if (got < 0) ok = false;
    if (got <= 0) break;
    if (GetEnv()->Seek(fd, -(got + record), Whence::kCurrent) < 0 ||
        !WriteAll(fd, buffer, static_cast<size_t>(got)) ||
        GetEnv()->Seek(fd, record, Whence::kCurrent) < 0) {
      ok = false;
      break;
    }
  }
  ReleaseBlock(buffer);
  uint8_t blank[kIndexRecordSize];
  EncodeIndexRecord(BlankIndexRecord(), blank);
  if (!ok || GetEnv()->Seek(fd, -record, Whence::kCurrent) < 0 ||
      !WriteAll(fd, blank, sizeof blank)) {
    SetError(ERR_BAD_FILE);
    return false;
  }
  return true;
}

bool RemoveInMemory(IndexCache* hix, uint32_t msg_number, IndexRecord* out) {
  uint32_t first = 0;
  IndexSegment* pss = FindSegment(hix, msg_number, &first);
  if (pss == nullptr) return false;
  const uint32_t at = msg_number - first;
  if (out != nullptr) *out = pss->records[at];
  std::copy(pss->records + at + 1, pss->records + pss->dwUsed, pss->records + at);
  pss->dwUsed -= 1;
  hix->records_in_memory -= 1;
  hix->hint_valid = false;  // the segments after this one start a number lower
  // A blank record keeps the count in memory, so the write-back leaves the
  // same file as a removal on disk.
  const bool ok = AppendInMemory(hix, BlankIndexRecord());
  MarkDirty(hix, msg_number, RecordsInMemory(hix));
  return ok;
}

}  // namespace

IndexCache* IndexCreate(AreaHandle* area) {
  void* memory = AllocateBlock(sizeof(IndexCache));
  if (memory == nullptr) {
    SetError(ERR_NO_MEMORY);
    return nullptr;
  }
  auto* hix = new (memory) IndexCache();
  hix->area = area;
  return hix;
}

bool IndexRelease(IndexCache* hix) {
  BV_ASSERT(hix->id==ID_HIDX);
  while (hix->load_depth > 0) {
    if (!IndexEnd(hix)) return false;
  }
  hix->id = 0;
  hix->~IndexCache();
  ReleaseBlock(hix);
  return true;
}

bool IndexBegin(IndexCache* hix) {
  BV_ASSERT(hix->id==ID_HIDX);
  if (hix->load_depth++ > 0) return true;
  // Only changes made while this copy is loaded are written back.
  hix->dirty_low = kNoDirty;
  hix->dirty_high = kNoDirty;
  if (!LoadSegments(hix)) {
    hix->load_depth = 0;
    return false;
  }
  return true;
}

bool IndexEnd(IndexCache* hix) {
  BV_ASSERT(hix->id==ID_HIDX);
  if (hix->load_depth == 0) return false;
  if (--hix->load_depth > 0) return true;
  bool ok = true;
  // An unchanged copy leaves the file alone: it may have been loaded without
  // the lock, and another program may have changed or lengthened the file
  // since.
  if (hix->dirty_low != kNoDirty && hix->dirty_high != kNoDirty) {
    const int fd = IndexFd(hix);
    ok = GetEnv()->SetLength(fd, static_cast<int64_t>(NumMsg(hix)) * kIndexRecordSize);
    if (!ok) SetError(ERR_WRITE);
    ok = WriteBack(hix) && ok;
  }
  hix->dirty_low = kNoDirty;
  hix->dirty_high = kNoDirty;
  ReleaseSegments(hix);
  return ok;
}

bool IndexGet(IndexCache* hix, uint32_t msg_number, IndexRecord* out) {
  BV_ASSERT(hix->id==ID_HIDX);
  if (hix->load_depth > 0) {
    uint32_t first = 0;
    const IndexSegment* pss = FindSegment(hix, msg_number, &first);
    if (pss == nullptr) return false;
    *out = pss->records[msg_number - first];
    return true;
  }
  const int fd = IndexFd(hix);
  uint8_t bytes[kIndexRecordSize];
  if (!ReadAllAt(fd, RecordOffset(msg_number), bytes, sizeof bytes)) {
    SetError(ERR_BAD_FILE);
    return false;
  }
  *out = DecodeIndexRecord(bytes);
  return true;
}

bool IndexSet(IndexCache* hix, uint32_t msg_number, const IndexRecord& record) {
  BV_ASSERT(hix->id==ID_HIDX);
  if (hix->load_depth > 0) {
    uint32_t first = 0;
    IndexSegment* pss = FindSegment(hix, msg_number, &first);
    if (pss != nullptr) {
      pss->records[msg_number - first] = record;
    } else if (msg_number == NumMsg(hix) + 1) {
      if (!AppendInMemory(hix, record)) return false;
    } else {
      return false;
    }
    MarkDirty(hix, msg_number, msg_number);
    return true;
  }
  const int fd = IndexFd(hix);
  uint8_t bytes[kIndexRecordSize];
  EncodeIndexRecord(record, bytes);
  if (!WriteAllAt(fd, RecordOffset(msg_number), bytes, sizeof bytes)) {
    SetError(ERR_WRITE);
    return false;
  }
  return true;
}

bool IndexAppend(IndexCache* hix, const IndexRecord& record) {
  BV_ASSERT(hix->id==ID_HIDX);
  if (hix->load_depth == 0) return false;
  return AppendInMemory(hix, record);
}

bool IndexRemove(IndexCache* hix, uint32_t msg_number, IndexRecord* out, bool renumber,
                 const FrameHeader* removed_frame) {
  BV_ASSERT(hix->id==ID_HIDX);
  const bool removed = hix->load_depth > 0 ? RemoveInMemory(hix, msg_number, out)
                                           : RemoveOnDisk(hix, msg_number, out);
  if (!removed || !renumber) return removed;
  if (removed_frame == nullptr) {
    SetError(ERR_BAD_ARG);
    return false;
  }
  return FixPositionsAfterRemoval(hix->area, msg_number, *removed_frame);
}

uint32_t IndexByteCount(IndexCache* hix) {
  BV_ASSERT(hix->id==ID_HIDX);
  if (hix->load_depth > 0) return RecordsInMemory(hix) * static_cast<uint32_t>(kIndexRecordSize);
  const int64_t end = GetEnv()->Seek(IndexFd(hix), 0, Whence::kEnd);
  // An index whose length cannot be had holds no records.
  return end < 0 ? 0 : static_cast<uint32_t>(end);
}

}  // namespace brevel::native

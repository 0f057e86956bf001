#include "final_pass.h"

#include <algorithm>
#include <cstdio>
#include <new>
#include <stdexcept>
#include <vector>

#include "area_names.h"
#include "core/coding.h"
#include "data_file_reader.h"
#include "fix_messages.h"
#include "native/bv_format.h"
#include "platform/large_memory.h"
#include "platform/read_window.h"
#include "replace_files.h"
#include "sort_nearly_sorted.h"
#include "uid_forecast.h"

namespace brevel::bvfix {
namespace {

using native::BaseHeader;
using native::FrameHeader;
using native::kBaseHeaderSize;
using native::kFrameHeaderSize;
using native::kIndexRecordSize;
using native::kMessageHeaderSize;
using platform::OpenOptions;

// One message of the rebuilt area, as the walk of its chain found it (or
// as the repair that built it knows it).
struct ChainEntry {
  uint32_t key;    // DateKey
  uint32_t order;  // its place in the chain, which breaks ties between equal dates
  int32_t offset;
  uint32_t hash;   // the index hash of its MessageHeader
  int32_t prev_frame;  // the links its FrameHeader holds
  int32_t next_frame;
  uint32_t stored_uid;  // the UID its MessageHeader holds (ATTR_UID_STORED), 0 for none
};

// Where a frame's MessageHeader keeps the message's UID.
constexpr size_t kStoredUidAt = kFrameHeaderSize + 214;

// The UID a MessageHeader holds for the library, 0 for none.
uint32_t StoredUid(const MessageHeader& header) {
  return (header.attributes & ATTR_UID_STORED) != 0 ? header.stored_uid : 0;
}

// A hundred thousand messages make a table of megabytes: mapped whole.
using ChainTable = platform::LargeVector<ChainEntry>;

uint32_t SortKey(const DosStamp& stamp) {
  return (static_cast<uint32_t>(stamp.date) << 16) | stamp.time;
}

// Walks the message chain from begin_frame, for num_msg frames.  False
// with the message printed when a frame cannot be read or the chain ends
// early; nothing has been written then.
bool WalkChain(int fd, const std::string& data_name, const BaseHeader& base,
               ChainTable* entries) {
  const int64_t file_size = std::max<int64_t>(platform::GetEnv()->FileSize(fd), 0);
  const uint64_t most_frames =
      static_cast<uint64_t>(file_size) / (kFrameHeaderSize + kMessageHeaderSize) + 1;
  try {
    entries->reserve(static_cast<size_t>(std::min<uint64_t>(base.num_msg, most_frames)));
  } catch (const std::bad_alloc&) {
    PrintOutOfMemory();
    return false;
  } catch (const std::length_error&) {
    PrintOutOfMemory();
    return false;
  }

  // The rebuilt area's frames lie one after the other in chain order: a
  // window of the file serves many of them with one read.
  platform::ReadWindow window(fd);
  int32_t offset = base.begin_frame;
  while (entries->size() < base.num_msg) {
    // The FrameHeader and the MessageHeader behind it.
    uint8_t raw[kFrameHeaderSize + kMessageHeaderSize];
    if (offset == native::NULL_FRAME || offset < 0 || window.Seek(offset) != offset ||
        window.Read(raw, sizeof raw) < static_cast<int64_t>(sizeof raw)) {
      PrintReadError(data_name);
      return false;
    }
    const uint8_t* raw_frame = raw;
    const uint8_t* raw_header = raw + kFrameHeaderSize;
    if (entries->size() % 5 == 0) PrintProgress(static_cast<uint32_t>(entries->size()));
    const MessageHeader header = native::DecodeMessageHeader(raw_header);
    const FrameHeader frame = native::DecodeFrameHeader(raw_frame);
    try {
      entries->push_back(ChainEntry{DateKey(header), static_cast<uint32_t>(entries->size()), offset,
                                    native::IndexHash(header), frame.prev_frame, frame.next_frame,
                                    StoredUid(header)});
    } catch (const std::bad_alloc&) {
      PrintOutOfMemory();
      return false;
    }
    offset = frame.next_frame;
  }
  return true;
}

bool WriteAt(int fd, const std::string& name, int64_t offset, const uint8_t* bytes, size_t count) {
  platform::Env* env = platform::GetEnv();
  if (env->Seek(fd, offset, platform::Whence::kSet) != offset) {
    PrintSeekError(name);
    return false;
  }
  if (env->Write(fd, bytes, count) != static_cast<int64_t>(count)) {
    PrintWriteError(name);
    return false;
  }
  return true;
}

// The links of entries[i] between its neighbours in `entries`.
int32_t NewPrev(const ChainTable& entries, size_t i) {
  return i == 0 ? native::NULL_FRAME : entries[i - 1].offset;
}
int32_t NewNext(const ChainTable& entries, size_t i) {
  return i + 1 == entries.size() ? native::NULL_FRAME : entries[i + 1].offset;
}

// Frame headers that the new order changes are written back in stretches
// of the file: from the first to the last header of a stretch the bytes
// are read once, the headers put in and the whole written once, instead of
// a seek and a write of 28 bytes for each of many thousands of frames.
constexpr int64_t kStretchLimit = 1 << 20;
constexpr int64_t kLargestGap = 64 << 10;  // farther apart, a new stretch

struct HeaderWrite {
  int32_t offset;
  uint32_t entry;  // the index in `entries`
  bool links;      // its links change
  bool uid;        // its stored UID changes
};

// The bytes of the frame at `write.offset` that a write changes: the links,
// the stored UID, or both and what lies between them.
int64_t WriteBegin(const HeaderWrite& write) {
  return static_cast<int64_t>(write.offset) +
         static_cast<int64_t>(write.links ? native::kFrameNextFrameAt : kStoredUidAt);
}
int64_t WriteEnd(const HeaderWrite& write) {
  return static_cast<int64_t>(write.offset) +
         static_cast<int64_t>(write.uid ? kStoredUidAt + sizeof(uint32_t) : native::kFramePrevFrameAt + sizeof(int32_t));
}
constexpr int32_t kNoWrite = -1;  // no frame lies at a negative offset

bool WriteStretch(int fd, const std::string& name, const ChainTable& entries, uint32_t first_uid,
                  const HeaderWrite* first, const HeaderWrite* last, std::vector<uint8_t>* bytes) {
  // Only the links change, the eight bytes from next_frame to prev_frame of
  // each FrameHeader, and the stored UID of a message whose UID the new
  // order changes: a lone piece gets those bytes written and nothing read;
  // between the pieces of a longer stretch the bytes are as the file holds
  // them.
  int64_t start = WriteBegin(*first);
  int64_t end = WriteEnd(*first);
  for (const HeaderWrite* write = first; write <= last; ++write) {
    start = std::min(start, WriteBegin(*write));
    end = std::max(end, WriteEnd(*write));
  }
  bytes->resize(static_cast<size_t>(end - start));
  const bool one_piece = first == last && !(first->links && first->uid);
  if (!one_piece && ReadAt(fd, start, bytes->data(), bytes->size()) < bytes->size()) {
    PrintReadError(name);
    return false;
  }
  for (const HeaderWrite* write = first; write <= last; ++write) {
    uint8_t* frame = bytes->data() + (static_cast<int64_t>(write->offset) - start);
    if (write->links) {
      EncodeI32(frame + native::kFrameNextFrameAt, NewNext(entries, write->entry));
      EncodeI32(frame + native::kFramePrevFrameAt, NewPrev(entries, write->entry));
    }
    if (write->uid) EncodeU32(frame + kStoredUidAt, first_uid + write->entry);
  }
  if (platform::GetEnv()->WriteAt(fd, start, bytes->data(), bytes->size()) !=
      static_cast<int64_t>(bytes->size())) {
    PrintWriteError(name);
    return false;
  }
  return true;
}

bool WriteRelinkedHeaders(int fd, const std::string& name, const ChainTable& entries, uint32_t first_uid,
                          platform::LargeVector<HeaderWrite>* writes) {
  // In the order of the file; a frame met twice is written as its later
  // place in the chain has it.  The writes come in the order of the old
  // chain, which in an area built by appending is already the file's, so
  // the sort (in place, no second copy of the table) is seldom needed.
  const auto in_file_order = [](const HeaderWrite& a, const HeaderWrite& b) {
    return a.offset != b.offset ? a.offset < b.offset : a.entry < b.entry;
  };
  if (!std::is_sorted(writes->begin(), writes->end(), in_file_order)) {
    std::sort(writes->begin(), writes->end(), in_file_order);
  }
  std::vector<uint8_t> bytes;
  size_t first = 0;
  while (first < writes->size()) {
    size_t last = first;
    while (last + 1 < writes->size() &&
           (*writes)[last + 1].offset - (*writes)[last].offset <= kLargestGap &&
           (*writes)[last + 1].offset - (*writes)[first].offset < kStretchLimit) {
      ++last;
    }
    if (!WriteStretch(fd, name, entries, first_uid, &(*writes)[first], &(*writes)[last], &bytes)) return false;
    first = last + 1;
  }
  return true;
}

// Writes the index of `entries`, UIDs from `first_uid` on, piece by piece:
// the index is never held whole.
bool WriteIndex(int index_fd, const std::string& index_name, const ChainTable& entries, uint32_t first_uid) {
  std::vector<uint8_t> piece;
  try {
    piece.resize(static_cast<size_t>(std::min<size_t>(entries.size(), kIndexRecordsPerPiece)) * kIndexRecordSize);
  } catch (const std::bad_alloc&) {
    PrintOutOfMemory();
    return false;
  }
  for (size_t first = 0; first < entries.size(); first += kIndexRecordsPerPiece) {
    const size_t count = std::min<size_t>(kIndexRecordsPerPiece, entries.size() - first);
    for (size_t i = 0; i < count; ++i) {
      const ChainEntry& entry = entries[first + i];
      const native::IndexRecord record{entry.offset, first_uid + static_cast<uint32_t>(first + i), entry.hash};
      native::EncodeIndexRecord(record, piece.data() + i * kIndexRecordSize);
    }
    if (!WriteAt(index_fd, index_name, static_cast<int64_t>(first * kIndexRecordSize), piece.data(),
                 count * kIndexRecordSize)) {
      return false;
    }
  }
  return true;
}

// Relinks the chain in the order of `entries` and writes their index.
bool ThreadAndIndex(int data_fd, const std::string& data_name, int index_fd,
                    const std::string& index_name, BaseHeader* base,
                    const ChainTable& entries) {
  platform::LargeVector<HeaderWrite> writes;  // at the old place in the chain of each entry
  try {
    writes.resize(entries.size(), HeaderWrite{kNoWrite, 0, false, false});
  } catch (const std::bad_alloc&) {
    PrintOutOfMemory();
    return false;
  }
  {
    ProgressLines progress(stdout, "");
    for (size_t i = 0; i < entries.size(); ++i) {
      // A frame whose place in the chain did not change already holds its
      // header: the walk read it.  A message that keeps its UID in its
      // header gets the UID of its new place, so that header and index
      // agree (a rewrite in place takes the UID from the header).
      const bool links = NewPrev(entries, i) != entries[i].prev_frame || NewNext(entries, i) != entries[i].next_frame;
      const uint32_t new_uid = base->uid + static_cast<uint32_t>(i);
      const bool uid = entries[i].stored_uid != 0 && entries[i].stored_uid != new_uid;
      if (links || uid) writes[entries[i].order] = HeaderWrite{entries[i].offset, static_cast<uint32_t>(i), links, uid};
      if ((i + 1) % 5 == 0) AddProgress(&progress, static_cast<uint32_t>(i + 1));
    }
  }
  writes.erase(std::remove_if(writes.begin(), writes.end(),
                              [](const HeaderWrite& write) { return write.offset == kNoWrite; }),
               writes.end());
  if (!WriteRelinkedHeaders(data_fd, data_name, entries, base->uid, &writes)) return false;
  if (!WriteIndex(index_fd, index_name, entries, base->uid)) return false;
  base->uid += static_cast<uint32_t>(entries.size());

  uint8_t raw_base[kBaseHeaderSize];
  native::EncodeBaseHeader(*base, raw_base);
  return WriteAt(data_fd, data_name, 0, raw_base, sizeof raw_base);
}

// The chain of an area that this run's repair built, from what the repair
// knows of it and from its index, without reading the data file again.
// The library appended every message at the end of the chain, in a frame
// past the one before, so the chain runs in the order of the index, each
// frame linked to its neighbours there.  False, with nothing printed, when
// the BaseHeader or the index do not bear that out.
bool ChainFromIndex(const std::string& index_name, const BaseHeader& base, const BuiltArea& built,
                    ChainTable* entries) {
  if (built.messages.size() != base.num_msg) return false;
  ScopedFile index = ScopedFile::Open(index_name, ExclusiveRead());
  if (!index.is_open()) return false;
  try {
    entries->reserve(base.num_msg);
  } catch (const std::bad_alloc&) {
    return false;
  } catch (const std::length_error&) {
    return false;
  }
  int32_t previous = native::NULL_FRAME;
  const auto take = [&](const uint8_t* records, uint32_t count) {
    for (uint32_t i = 0; i < count; ++i) {
      const native::IndexRecord record = native::DecodeIndexRecord(records + i * kIndexRecordSize);
      const int64_t lowest = previous == native::NULL_FRAME
                                 ? static_cast<int64_t>(kBaseHeaderSize)
                                 : int64_t{previous} + static_cast<int64_t>(kFrameHeaderSize + kMessageHeaderSize);
      if (record.idxofs < lowest) return false;
      const auto number = static_cast<uint32_t>(entries->size());
      if (!entries->empty()) entries->back().next_frame = record.idxofs;
      // The library gave every header the UID of its index record, unless
      // the repair gave it another.
      const StoredMessage& stored = built.messages[number];
      const uint32_t stored_uid = stored.header_uid != 0 ? stored.header_uid : record.umsgid;
      entries->push_back(ChainEntry{stored.key, number, record.idxofs, record.hash, previous, native::NULL_FRAME,
                                    stored_uid});
      previous = record.idxofs;
    }
    return true;
  };
  bool no_memory = false;
  if (!ReadIndexPieces(index.fd(), base.num_msg, &no_memory, take)) return false;
  if (entries->front().offset != base.begin_frame || entries->back().offset != base.last_frame) return false;
  ProgressLines progress(stdout, "");
  for (size_t i = 0; i < entries->size(); i += 5) AddProgress(&progress, static_cast<uint32_t>(i));
  return true;
}

// Orders the table by date, equal dates in chain order.  An area is
// mostly in date order already (a tosser stores messages as they arrive).
void SortByDate(ChainTable* entries) {
  SortNearlySorted(entries, [](const ChainEntry& a, const ChainEntry& b) {
    return a.key != b.key ? a.key < b.key : a.order < b.order;
  });
}

}  // namespace

uint32_t DateKey(const MessageHeader& header) {
  const uint32_t arrived = SortKey(header.arrived_at);
  return arrived != 0 ? arrived : SortKey(header.written_at);
}

bool RunFinalPass(const std::string& area, const BuiltArea* built, const std::string& new_index) {
  std::printf("Scanning...\n");
  const std::string data_name = AreaFile(area, ".bvd");
  const std::string index_name = AreaFile(area, ".bvi");

  ScopedFile own_data;
  const bool held = built != nullptr && built->data_fd >= 0;
  if (!held) {
    own_data = ScopedFile::Open(data_name, ExclusiveReadWrite());
    if (!own_data.is_open()) {
      PrintOpenForReadError(data_name);
      return false;
    }
  }
  const int data_fd = held ? built->data_fd : own_data.fd();
  uint8_t raw_base[kBaseHeaderSize];
  if (ReadAt(data_fd, 0, raw_base, sizeof raw_base) < sizeof raw_base) {
    PrintReadError(data_name);
    return false;
  }
  BaseHeader base = native::DecodeBaseHeader(raw_base);

  ChainTable entries;
  if (base.num_msg != 0) {
    if (!held || !ChainFromIndex(index_name, base, *built, &entries)) {
      entries.clear();
      if (!WalkChain(data_fd, data_name, base, &entries)) return false;
    }
    std::printf("          \rSorting...\n");
    SortByDate(&entries);
  }

  // The new index is built beside the old one, which stays whole on disk
  // until the new one takes its name in one step.
  const std::string built_index = new_index.empty() ? NewIndexFile(area) : new_index;
  ScopedFile index = CreateOwnFile(built_index, "Error opening `%s' for read!\n");
  if (!index.is_open()) return false;
  if (!entries.empty()) {
    base.uid = kFirstUid;
    base.begin_frame = entries.front().offset;
    base.last_frame = entries.back().offset;
    std::printf("Threading headers...\n");
    if (!ThreadAndIndex(data_fd, data_name, index.fd(), built_index, &base, entries)) {
      index.Close();
      platform::GetEnv()->Delete(built_index);
      return false;
    }
    std::printf("\r         \r");
  }
  index.Close();
  if (new_index.empty() && !platform::GetEnv()->Rename(built_index, index_name)) {
    std::printf("Can't rename index file %s to %s\n", built_index.c_str(), index_name.c_str());
    platform::GetEnv()->Delete(built_index);
    return false;
  }
  return true;
}

}  // namespace brevel::bvfix

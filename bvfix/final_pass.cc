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

namespace brevel::bvfix {
namespace {

using native::BaseHeader;
using native::FrameHeader;
using native::kBaseHeaderSize;
using native::kFrameHeaderSize;
using native::kIndexRecordSize;
using native::kMessageHeaderSize;
using platform::Access;
using platform::OpenOptions;
using platform::Share;

// One message of the rebuilt area, as the walk of its chain found it.
struct ChainEntry {
  uint32_t key;  // DosStamp: date word high, time word low, so keys compare as dates
  uint32_t order;  // its place in the chain, which breaks ties between equal dates
  int32_t offset;
  FrameHeader frame;
  uint32_t hash;  // the index hash of its MessageHeader
};

// A hundred thousand messages make a table of megabytes: mapped whole.
using ChainTable = platform::LargeVector<ChainEntry>;

uint32_t SortKey(const DosStamp& stamp) {
  return (static_cast<uint32_t>(stamp.date) << 16) | stamp.time;
}

uint32_t DateKey(const MessageHeader& header) {
  const uint32_t arrived = SortKey(header.arrived_at);
  return arrived != 0 ? arrived : SortKey(header.written_at);
}

OpenOptions ExclusiveReadWrite() {
  OpenOptions options;
  options.access = Access::kReadWrite;
  options.share = Share::kDenyAll;
  return options;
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
      entries->push_back(ChainEntry{DateKey(header), static_cast<uint32_t>(entries->size()), offset, frame,
                                    native::IndexHash(header)});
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

// The FrameHeader of entries[i] linked between its neighbours in `entries`.
FrameHeader Relinked(const ChainTable& entries, size_t i) {
  FrameHeader frame = entries[i].frame;
  frame.prev_frame = i == 0 ? native::NULL_FRAME : entries[i - 1].offset;
  frame.next_frame = i + 1 == entries.size() ? native::NULL_FRAME : entries[i + 1].offset;
  return frame;
}

// Frame headers that the new order changes are written back in stretches
// of the file: from the first to the last header of a stretch the bytes
// are read once, the headers put in and the whole written once, instead of
// a seek and a write of 28 bytes for each of many thousands of frames.
constexpr int64_t kStretchLimit = 1 << 20;
constexpr int64_t kLargestGap = 16 << 10;  // farther apart, a new stretch

struct HeaderWrite {
  int32_t offset;
  uint32_t entry;  // the index in `entries`
};
constexpr int32_t kNoWrite = -1;  // no frame lies at a negative offset

bool WriteStretch(int fd, const std::string& name, const ChainTable& entries,
                  const HeaderWrite* first, const HeaderWrite* last, std::vector<uint8_t>* bytes) {
  const int64_t start = first->offset;
  const int64_t end = static_cast<int64_t>(last->offset) + static_cast<int64_t>(kFrameHeaderSize);
  bytes->resize(static_cast<size_t>(end - start));
  if (ReadAt(fd, start, bytes->data(), bytes->size()) < bytes->size()) {
    PrintReadError(name);
    return false;
  }
  for (const HeaderWrite* write = first; write <= last; ++write) {
    native::EncodeFrameHeader(Relinked(entries, write->entry), bytes->data() + (write->offset - start));
  }
  if (platform::GetEnv()->WriteAt(fd, start, bytes->data(), bytes->size()) !=
      static_cast<int64_t>(bytes->size())) {
    PrintWriteError(name);
    return false;
  }
  return true;
}

bool WriteRelinkedHeaders(int fd, const std::string& name, const ChainTable& entries,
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
    if (!WriteStretch(fd, name, entries, &(*writes)[first], &(*writes)[last], &bytes)) return false;
    first = last + 1;
  }
  return true;
}

// Relinks the chain in the order of `entries` and writes their index.
bool ThreadAndIndex(int data_fd, const std::string& data_name, int index_fd,
                    const std::string& index_name, BaseHeader* base,
                    const ChainTable& entries) {
  platform::LargeVector<uint8_t> index;
  platform::LargeVector<HeaderWrite> writes;  // at the old place in the chain of each entry
  try {
    index.resize(entries.size() * kIndexRecordSize);
    writes.resize(entries.size(), HeaderWrite{kNoWrite, 0});
  } catch (const std::bad_alloc&) {
    PrintOutOfMemory();
    return false;
  }
  for (size_t i = 0; i < entries.size(); ++i) {
    // A frame whose place in the chain did not change already holds its
    // header: the walk read it.
    const FrameHeader frame = Relinked(entries, i);
    if (frame.prev_frame != entries[i].frame.prev_frame || frame.next_frame != entries[i].frame.next_frame) {
      writes[entries[i].order] = HeaderWrite{entries[i].offset, static_cast<uint32_t>(i)};
    }
    native::IndexRecord record{entries[i].offset, base->uid, entries[i].hash};
    ++base->uid;
    native::EncodeIndexRecord(record, index.data() + i * kIndexRecordSize);
    if ((i + 1) % 5 == 0) PrintProgress(static_cast<uint32_t>(i + 1));
  }
  writes.erase(std::remove_if(writes.begin(), writes.end(),
                              [](const HeaderWrite& write) { return write.offset == kNoWrite; }),
               writes.end());
  if (!WriteRelinkedHeaders(data_fd, data_name, entries, &writes)) return false;
  if (!WriteAt(index_fd, index_name, 0, index.data(), index.size())) return false;

  uint8_t raw_base[kBaseHeaderSize];
  native::EncodeBaseHeader(*base, raw_base);
  return WriteAt(data_fd, data_name, 0, raw_base, sizeof raw_base);
}

}  // namespace

bool RunFinalPass(const std::string& area) {
  std::printf("Scanning...\n");
  const std::string data_name = AreaFile(area, ".bvd");
  const std::string index_name = AreaFile(area, ".bvi");

  ScopedFile data = ScopedFile::Open(data_name, ExclusiveReadWrite());
  if (!data.is_open()) {
    PrintOpenForReadError(data_name);
    return false;
  }
  uint8_t raw_base[kBaseHeaderSize];
  if (ReadAt(data.fd(), 0, raw_base, sizeof raw_base) < sizeof raw_base) {
    PrintReadError(data_name);
    return false;
  }
  BaseHeader base = native::DecodeBaseHeader(raw_base);

  ChainTable entries;
  if (base.num_msg != 0) {
    if (!WalkChain(data.fd(), data_name, base, &entries)) return false;
    std::printf("          \rSorting...\n");
    // Equal dates keep the order of the chain, which is the damaged file's;
    // sorted in place, without a second copy of the table.
    std::sort(entries.begin(), entries.end(), [](const ChainEntry& a, const ChainEntry& b) {
      return a.key != b.key ? a.key < b.key : a.order < b.order;
    });
  }

  // Only now, with everything read, is the old index emptied.
  OpenOptions index_options = ExclusiveReadWrite();
  index_options.create = true;
  index_options.truncate = true;
  ScopedFile index = ScopedFile::Open(index_name, index_options);
  if (!index.is_open()) {
    PrintOpenForReadError(index_name);
    return false;
  }
  if (entries.empty()) return true;  // an empty area keeps an empty index

  base.uid = 1;
  base.begin_frame = entries.front().offset;
  base.last_frame = entries.back().offset;
  std::printf("Threading headers...\n");
  if (!ThreadAndIndex(data.fd(), data_name, index.fd(), index_name, &base, entries)) return false;
  std::printf("\r         \r");
  return true;
}

}  // namespace brevel::bvfix

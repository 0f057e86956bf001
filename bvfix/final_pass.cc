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
  int32_t offset;
  FrameHeader frame;
  uint32_t hash;  // the index hash of its MessageHeader
};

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
               std::vector<ChainEntry>* entries) {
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
      entries->push_back(ChainEntry{DateKey(header), offset, frame, native::IndexHash(header)});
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

// Relinks the chain in the order of `entries` and writes their index.
bool ThreadAndIndex(int data_fd, const std::string& data_name, int index_fd,
                    const std::string& index_name, BaseHeader* base,
                    const std::vector<ChainEntry>& entries) {
  std::vector<uint8_t> index;
  try {
    index.resize(entries.size() * kIndexRecordSize);
  } catch (const std::bad_alloc&) {
    PrintOutOfMemory();
    return false;
  }
  for (size_t i = 0; i < entries.size(); ++i) {
    FrameHeader frame = entries[i].frame;
    frame.prev_frame = i == 0 ? native::NULL_FRAME : entries[i - 1].offset;
    frame.next_frame = i + 1 == entries.size() ? native::NULL_FRAME : entries[i + 1].offset;
    // A frame whose place in the chain did not change already holds these
    // bytes: the walk read them.
    const bool relinked =
        frame.prev_frame != entries[i].frame.prev_frame || frame.next_frame != entries[i].frame.next_frame;
    uint8_t raw_frame[kFrameHeaderSize];
    native::EncodeFrameHeader(frame, raw_frame);
    if (relinked && !WriteAt(data_fd, data_name, entries[i].offset, raw_frame, sizeof raw_frame)) return false;

    native::IndexRecord record{entries[i].offset, base->uid, entries[i].hash};
    ++base->uid;
    native::EncodeIndexRecord(record, index.data() + i * kIndexRecordSize);
    if ((i + 1) % 5 == 0) PrintProgress(static_cast<uint32_t>(i + 1));
  }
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

  std::vector<ChainEntry> entries;
  if (base.num_msg != 0) {
    if (!WalkChain(data.fd(), data_name, base, &entries)) return false;
    std::printf("          \rSorting...\n");
    // Equal dates keep the order of the chain, which is the damaged file's.
    std::stable_sort(entries.begin(), entries.end(),
                     [](const ChainEntry& a, const ChainEntry& b) { return a.key < b.key; });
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

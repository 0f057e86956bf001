#include "frame_scan.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <vector>

#include "data_file_reader.h"
#include "fix_messages.h"
#include "native/bv_format.h"

namespace brevel::bvfix {
namespace {

using native::FrameHeader;
using native::kFrameHeaderSize;
using native::kMessageHeaderSize;

// A string read within the file's bytes that ends neither at its NUL nor
// at its limit: a read failed on the way.
bool CutShort(const std::vector<uint8_t>& read, uint64_t limit) {
  return read.size() < limit && (read.empty() || read.back() != 0);
}

// Reads the body of the message frame at `frame` and gives the sink the
// message it holds.  Nothing beyond the frame or the end of the file is
// used: a body cut off by the end of the file yields what the file holds
// (a MessageHeader cut off is completed with zero bytes).  `next_search`
// gets the position where the search goes on: the start of the control
// information plus the text length.
bool SalvageMessage(int fd, int64_t file_size, int64_t frame, const FrameHeader& fh,
                    MessageSink* sink, int64_t* next_search, bool* read_failed) {
  const int64_t body = frame + static_cast<int64_t>(kFrameHeaderSize);
  const uint64_t available = file_size > body ? static_cast<uint64_t>(file_size - body) : 0;
  const uint64_t frame_end = std::min<uint64_t>(fh.frame_length, available);

  uint8_t raw_header[kMessageHeaderSize] = {};
  const size_t header_bytes = static_cast<size_t>(std::min<uint64_t>(kMessageHeaderSize, available));
  if (ReadAt(fd, body, raw_header, header_bytes) < header_bytes) {
    *read_failed = true;
    return false;
  }

  // The control information ends at its NUL, at clen bytes, or at the end
  // of the frame, whichever comes first.
  std::vector<uint8_t> control;
  if (fh.clen != 0 && frame_end > kMessageHeaderSize) {
    const uint64_t limit = std::min<uint64_t>(fh.clen, frame_end - kMessageHeaderSize);
    if (!ReadBoundedString(fd, body + static_cast<int64_t>(kMessageHeaderSize), limit, &control)) {
      PrintOutOfMemory();
      return false;
    }
    if (CutShort(control, limit)) {
      *read_failed = true;
      return false;
    }
  }

  // The text follows the control information and ends at its NUL or at the
  // end of the bytes in use (msg_length, within the frame).  A msg_length
  // that cannot even hold the header and the control information is not
  // believed: the frame's end bounds the text instead.
  std::vector<uint8_t> text;
  const uint64_t text_start = kMessageHeaderSize + control.size();
  if (fh.msg_length != 0) {
    const uint64_t text_end =
        fh.msg_length >= text_start ? std::min<uint64_t>(fh.msg_length, frame_end) : frame_end;
    const uint64_t limit = text_end > text_start ? text_end - text_start : 0;
    if (!ReadBoundedString(fd, body + static_cast<int64_t>(text_start), limit, &text)) {
      PrintOutOfMemory();
      return false;
    }
    if (CutShort(text, limit)) {
      *read_failed = true;
      return false;
    }
  }

  SalvagedMessage message;
  message.header = native::DecodeMessageHeader(raw_header);
  message.header.reply_to = 0;
  std::fill(std::begin(message.header.replies), std::end(message.header.replies), 0u);
  message.header.attributes |= kAttrRepaired;
  message.control = control.data();
  message.control_length = static_cast<uint32_t>(control.size());
  message.text = text.data();
  message.text_length = static_cast<uint32_t>(text.size());
  if (!sink->Store(message)) return false;

  *next_search = body + static_cast<int64_t>(kMessageHeaderSize) + static_cast<int64_t>(text.size());
  return true;
}

}  // namespace

bool ScanDataFile(int fd, uint8_t* buffer, MessageSink* sink, ScanCounters* counters) {
  std::printf("Rebuilding...\n");
  const int64_t file_size = std::max<int64_t>(platform::GetEnv()->FileSize(fd), 0);
  FrameIdSearch search(fd, buffer);
  uint32_t messages_written = 0;
  int64_t from = 0;
  for (;;) {
    const int64_t frame = search.FindFrom(from);
    if (frame < 0) break;
    uint8_t raw[kFrameHeaderSize];
    // A FrameHeader cut off by the end of the file is not used; no later
    // frame id can be followed by a whole one either.
    if (ReadAt(fd, frame, raw, sizeof raw) < sizeof raw) {
      counters->read_failed = frame + static_cast<int64_t>(sizeof raw) <= file_size;
      break;
    }
    const FrameHeader fh = native::DecodeFrameHeader(raw);
    // A frame whose replacement never finished (FRAME_TYPE_UPDATE) still
    // holds the whole old message: the replacement frees it before it
    // writes anything of the new one.  It is the only copy left, so it is
    // salvaged like a stored message.
    if (fh.frame_type != native::FRAME_TYPE_MSG && fh.frame_type != native::FRAME_TYPE_UPDATE) {
      if (fh.frame_type == native::FRAME_TYPE_FREE) {
        ++counters->free_frames;
      } else {
        ++counters->damaged_frames;
      }
      from = frame + 1;
      continue;
    }
    if (!SalvageMessage(fd, file_size, frame, fh, sink, &from, &counters->read_failed)) return false;
    ++messages_written;
    if (messages_written % 5 == 0) PrintProgress(messages_written);
    ++counters->repaired_frames;
  }
  if (search.read_failed()) counters->read_failed = true;
  return !counters->read_failed;
}

}  // namespace brevel::bvfix

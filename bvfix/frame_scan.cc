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
                    MessageSink* sink, int64_t* next_search, bool* read_failed, bool report) {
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
      if (report) PrintOutOfMemory();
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
      if (report) PrintOutOfMemory();
      return false;
    }
    if (CutShort(text, limit)) {
      *read_failed = true;
      return false;
    }
  }

  SalvagedMessage message;
  message.frame = frame;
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

// The length of the NUL-terminated string at body[start] with its NUL, or
// `limit` when no NUL lies within it: what ReadBoundedString gives for
// bytes that are all in the file.
uint64_t BoundedStringLength(const uint8_t* body, uint64_t start, uint64_t limit) {
  if (limit == 0) return 0;
  const uint8_t* p = body + start;
  const auto* nul = static_cast<const uint8_t*>(std::memchr(p, 0, static_cast<size_t>(limit)));
  return nul != nullptr ? static_cast<uint64_t>(nul - p) + 1 : limit;
}

// The bytes of a message frame's body that the salvage looks at: the
// frame's body and, when the frame is shorter than a MessageHeader, the
// header's bytes behind it; never past the end of the file.
uint64_t SalvageSpan(uint64_t frame_end, uint64_t available) {
  return std::max<uint64_t>(frame_end, std::min<uint64_t>(kMessageHeaderSize, available));
}

// SalvageMessage for a frame whose salvage span is in the scan buffer: the
// same message, taken from the buffer without a read or a copy.
bool SalvageFromBuffer(const uint8_t* body, uint64_t frame_end, uint64_t available,
                       int64_t body_offset, const FrameHeader& fh, MessageSink* sink,
                       int64_t* next_search) {
  uint8_t raw_header[kMessageHeaderSize] = {};
  std::memcpy(raw_header, body, static_cast<size_t>(std::min<uint64_t>(kMessageHeaderSize, available)));

  uint64_t control_length = 0;
  if (fh.clen != 0 && frame_end > kMessageHeaderSize) {
    const uint64_t limit = std::min<uint64_t>(fh.clen, frame_end - kMessageHeaderSize);
    control_length = BoundedStringLength(body, kMessageHeaderSize, limit);
  }
  uint64_t text_length = 0;
  const uint64_t text_start = kMessageHeaderSize + control_length;
  if (fh.msg_length != 0) {
    const uint64_t text_end =
        fh.msg_length >= text_start ? std::min<uint64_t>(fh.msg_length, frame_end) : frame_end;
    const uint64_t limit = text_end > text_start ? text_end - text_start : 0;
    text_length = BoundedStringLength(body, text_start, limit);
  }

  SalvagedMessage message;
  message.frame = body_offset - static_cast<int64_t>(kFrameHeaderSize);
  message.header = native::DecodeMessageHeader(raw_header);
  message.header.reply_to = 0;
  std::fill(std::begin(message.header.replies), std::end(message.header.replies), 0u);
  message.header.attributes |= kAttrRepaired;
  message.control = control_length != 0 ? body + kMessageHeaderSize : nullptr;
  message.control_length = static_cast<uint32_t>(control_length);
  message.text = text_length != 0 ? body + text_start : nullptr;
  message.text_length = static_cast<uint32_t>(text_length);
  if (!sink->Store(message)) return false;

  *next_search = body_offset + static_cast<int64_t>(kMessageHeaderSize + text_length);
  return true;
}

}  // namespace

WalkEnd WalkFrames(int fd, uint8_t* buffer, size_t buffer_size, int64_t from, MessageSink* sink,
                   ScanCounters* counters, int64_t* stopped_at, bool report) {
  const int64_t file_size = std::max<int64_t>(platform::GetEnv()->FileSize(fd), 0);
  FrameIdSearch search(fd, buffer, buffer_size);
  uint32_t messages_written = 0;
  for (;;) {
    const int64_t frame = search.FindFrom(from);
    if (frame < 0) break;
    if (!sink->Reached(frame)) {
      *stopped_at = frame;
      return WalkEnd::kStopped;
    }
    // A FrameHeader cut off by the end of the file is not used; no later
    // frame id can be followed by a whole one either.
    const uint8_t* raw = search.Bytes(frame, kFrameHeaderSize);
    if (raw == nullptr) {
      counters->read_failed = frame + static_cast<int64_t>(kFrameHeaderSize) <= file_size;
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
    // A body that fits the scan buffer is salvaged from it; a larger one
    // is read piece by piece.
    const int64_t body = frame + static_cast<int64_t>(kFrameHeaderSize);
    const uint64_t available = file_size > body ? static_cast<uint64_t>(file_size - body) : 0;
    const uint64_t frame_end = std::min<uint64_t>(fh.frame_length, available);
    const uint64_t span = SalvageSpan(frame_end, available);
    const uint8_t* bytes =
        span <= search.size() ? search.Bytes(body, static_cast<size_t>(span)) : nullptr;
    if (bytes != nullptr) {
      if (!SalvageFromBuffer(bytes, frame_end, available, body, fh, sink, &from)) return WalkEnd::kFailed;
    } else if (search.read_failed()) {
      counters->read_failed = true;
      return WalkEnd::kFailed;
    } else if (!SalvageMessage(fd, file_size, frame, fh, sink, &from, &counters->read_failed, report)) {
      return WalkEnd::kFailed;
    }
    ++messages_written;
    if (report && messages_written % 5 == 0) PrintProgress(messages_written);
    ++counters->repaired_frames;
  }
  if (search.read_failed()) counters->read_failed = true;
  return counters->read_failed ? WalkEnd::kFailed : WalkEnd::kEndOfFile;
}

bool ScanDataFile(int fd, uint8_t* buffer, size_t buffer_size, MessageSink* sink, ScanCounters* counters) {
  std::printf("Rebuilding...\n");
  int64_t stopped_at = -1;
  return WalkFrames(fd, buffer, buffer_size, 0, sink, counters, &stopped_at, true) != WalkEnd::kFailed;
}

}  // namespace brevel::bvfix

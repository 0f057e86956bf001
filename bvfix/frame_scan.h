// The scan of a damaged data file: every occurrence of the frame id, from
// the first byte of the file to the last, is taken for a FrameHeader; free
// and damaged frame headers are counted and skipped, and every message frame
// is salvaged and handed to a MessageSink.
#ifndef BREVEL_BVFIX_FRAME_SCAN_H_
#define BREVEL_BVFIX_FRAME_SCAN_H_

#include <cstddef>
#include <cstdint>

#include "core/brevel.h"

namespace brevel::bvfix {

// Attribute bit that marks a message restored by BVFIX.
constexpr uint32_t kAttrRepaired = 0x00010000u;

// One message as salvaged from its frame: the MessageHeader with its reply
// links cleared and kAttrRepaired set, and its control information and text
// as bounded by their NUL-terminated strings.  The pointers stay valid only
// during MessageSink::Store.
struct SalvagedMessage {
  int64_t frame;  // the offset of its FrameHeader in the damaged file
  MessageHeader header;
  const uint8_t* control;
  uint32_t control_length;
  const uint8_t* text;
  uint32_t text_length;
};

class MessageSink {
 public:
  virtual ~MessageSink() = default;
  // Stores one message.  False is fatal: the sink has printed why.
  virtual bool Store(const SalvagedMessage& message) = 0;
  // The walk has found a frame id at `frame` and is about to take what
  // follows for a FrameHeader: false stops the walk there, before it (no
  // failure).  The scan's own sink never stops it.
  virtual bool Reached(int64_t /*frame*/) { return true; }
};

// The counters printed at the end of a run.
struct ScanCounters {
  uint32_t free_frames = 0;     // frame headers of type FRAME_TYPE_FREE
  uint32_t damaged_frames = 0;  // any type but FRAME_TYPE_MSG, _UPDATE and _FREE
  uint32_t repaired_frames = 0; // messages stored
  bool read_failed = false;     // the data file could not be read to its end
};

// Scans the open data file `fd`, using `buffer` (`buffer_size` bytes, at
// least FrameIdSearch::kSmallestBuffer) for the search.  Prints "Rebuilding..." and the progress figure.
// False when the sink failed or memory ran out (the message is printed),
// or when a read of the data file failed (counters->read_failed; the caller
// names the file).
bool ScanDataFile(int fd, uint8_t* buffer, size_t buffer_size, MessageSink* sink, ScanCounters* counters);

// How a walk of the frames ended.
enum class WalkEnd { kEndOfFile, kStopped, kFailed };

// The walk that ScanDataFile makes, from the first frame id at or after
// `from` on, for a part of the file: every frame is handled exactly as the
// scan from the start would handle it once the walks meet at a frame.
// kStopped when the sink stopped it (`*stopped_at` gets that frame);
// kFailed as ScanDataFile's false.  With `report` false nothing is printed
// (no progress figure, no "Out of memory!").
WalkEnd WalkFrames(int fd, uint8_t* buffer, size_t buffer_size, int64_t from, MessageSink* sink,
                   ScanCounters* counters, int64_t* stopped_at, bool report);

}  // namespace brevel::bvfix

#endif  // BREVEL_BVFIX_FRAME_SCAN_H_

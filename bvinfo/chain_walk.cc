#include "chain_walk.h"

#include "platform/env.h"
#include "platform/read_window.h"
#include "print_width.h"

namespace brevel::bvinfo {

using native::FrameHeader;
using native::IndexRecord;
using platform::GetEnv;
using platform::ReadWindow;
using platform::Whence;

namespace {

const char* TypeName(uint16_t frame_type) {
  switch (frame_type) {
    case native::FRAME_TYPE_MSG: return "Stored msg";
    case native::FRAME_TYPE_FREE: return "Free";
    default: return "\aUnknown!  (Should be `Stored msg' or `Free'!)";
  }
}

// The idxofs and umsgid lines of the frame at chain position `position`.
// An index record that cannot be read shows as "(unreadable)", never as
// the contents of some earlier record.
void CheckIndexRecord(ReadWindow* index, uint32_t position, int32_t offset, Reporter* r) {
  const uint32_t at = position * static_cast<uint32_t>(native::kIndexRecordSize);
  bool readable = false;
  IndexRecord record;
  if (index->Seek(at) != at) {
    r->Note("Error seeking index file to right offset!\n");
  } else {
    uint8_t bytes[native::kIndexRecordSize];
    readable = index->Read(bytes, sizeof bytes) == static_cast<int64_t>(sizeof bytes);
    if (readable) {
      record = native::DecodeIndexRecord(bytes);
    } else {
      r->Note("error reading index entry at %#010lx\n", Hex32(at));
    }
  }
  if (readable) {
    r->Detail("idxofs=       %#010lx", Hex32(record.idxofs));
  } else {
    r->Detail("idxofs=       (unreadable)");
  }
  if (!readable || record.idxofs != offset) {
    r->Note(" (should be %08lx!)\n", Hex32(offset));
  } else {
    r->Ok();
  }
  if (readable) {
    r->Detail("umsgid=       %#010lx\n", Hex32(record.umsgid));
  } else {
    r->Detail("umsgid=       (unreadable)\n");
  }
}

// The field lines of one frame whose header was read.
void CheckFrame(const ChainSpec& chain, ReadWindow* index, const native::BaseHeader& base,
                const FrameHeader& f, int32_t offset, int32_t expected_prev, uint32_t position,
                Reporter* r) {
  if (index != nullptr) CheckIndexRecord(index, position, offset, r);

  r->Detail("id=           %#010lx", Hex32(f.id));
  if (f.id != native::FRAME_ID) {
    r->Note(" (Should be %#010lx!)\n", Hex32(native::FRAME_ID));
  } else {
    r->Ok();
  }

  r->Detail("prev_frame=   %#010lx", Hex32(f.prev_frame));
  if (f.prev_frame != expected_prev) {
    r->Note(" (Should be %#010lx.)\n", Hex32(expected_prev));
  } else {
    r->Ok();
  }

  // The first test is on the frame's own offset; its note stands on the
  // next_frame line all the same.
  r->Detail("next_frame=   %#010lx", Hex32(f.next_frame));
  if (offset >= base.end_frame) {
    r->Note(" (Should be less than end_frame [%#010lx]!)\n", Hex32(base.end_frame));
  } else if (f.next_frame == offset) {
    r->Note(" (Circular frame reference!)\n");
  } else if (offset == chain.tail && f.next_frame != native::NULL_FRAME) {
    r->Note(" Last should be NULL_FRAME (0x00000000).\n");
  } else if (f.next_frame == native::NULL_FRAME && offset != chain.tail) {
    r->Note(" Premature link end. Chain should end at %#010lx.\n", Hex32(chain.tail));
  } else if (chain.check_num_msg && f.next_frame == native::NULL_FRAME && base.num_msg != position + 1) {
    r->Note("\nErr!  Last msg is #%lu, but got chain end after %lu msgs!\n", Count32(base.num_msg),
            Count32(position + 1));
  } else {
    r->Ok();
  }

  // A frame may end exactly at end_frame or where the next frame begins.
  r->Detail("frame_length= %lu", Count32(f.frame_length));
  const uint32_t frame_end =
      static_cast<uint32_t>(offset) + static_cast<uint32_t>(native::kFrameHeaderSize) + f.frame_length;
  if (frame_end > static_cast<uint32_t>(base.end_frame) ||
      (f.next_frame > offset && frame_end > static_cast<uint32_t>(f.next_frame))) {
    r->Note(" Too long!\n");
  } else {
    r->Ok();
  }

  r->Detail("msg_length=   %lu", Count32(f.msg_length));
  const int32_t least_length = static_cast<int32_t>(f.clen + native::kMessageHeaderSize);
  if (chain.message_checks && least_length > static_cast<int32_t>(f.msg_length)) {
    r->Note("  (Control info is too long for frame!)\n");
  } else if (f.msg_length > f.frame_length) {
    r->Note("  (Should be <= %lu!)\n", Count32(f.frame_length));
  } else {
    r->Ok();
  }
  r->Detail("clen=         %lu\n", Count32(f.clen));
  r->Detail("type=         %s\n", TypeName(f.frame_type));
}

}  // namespace

WalkResult WalkChain(const ChainSpec& chain, int data_fd, const native::BaseHeader& base,
                     Reporter* r) {
  const Modes& modes = r->modes();
  bool walk_problem = false;
  uint32_t frames_seen = 0;

  if (chain.head == native::NULL_FRAME) {
    r->Detail("The %s list is empty.\n", chain.list_name);
  } else {
    const int64_t file_size = GetEnv()->Seek(data_fd, 0, Whence::kEnd);
    // The headers and index records are read through windows of the files:
    // neighbouring frames and consecutive records cost no read of their own.
    ReadWindow data(data_fd);
    std::optional<ReadWindow> index;
    if (chain.index_fd >= 0) index.emplace(chain.index_fd);
    // No chain of a sound file holds more frames than the file has room
    // for; a walk that gets past that count goes round a loop.
    const uint64_t most_frames = file_size > 0 ? static_cast<uint64_t>(file_size) / native::kFrameHeaderSize : 0;
    uint64_t frames_visited = 0;
    int32_t offset = chain.head;
    int32_t expected_position = chain.head;
    int32_t expected_prev = native::NULL_FRAME;
    // The chain position, kept and printed whole: the frame number, the
    // index record and the num_msg check of a chain of more than 65535
    // frames are its own.
    uint32_t position = 0;
    for (;;) {
      r->Detail("\n");
      if (!modes.bugfind) {
        r->Always("%s frame at %#010lx: (#%lu)\n", chain.list_name, Hex32(offset), Count32(position + 1));
      }
      ++frames_seen;
      ++frames_visited;
      r->Detail("\n");

      if (offset > file_size) r->Note("frame offset too large (file size is %#010lx)!\n", Hex32(file_size));
      const int64_t at = data.Seek(offset);
      if (at != expected_position) {
        r->Note("error: incorrect forward link for prior msg, #%ld\n", Long32(static_cast<int64_t>(position) - 1));
      }
      uint8_t bytes[native::kFrameHeaderSize];
      const bool have_header =
          at == offset && data.Read(bytes, sizeof bytes) == static_cast<int64_t>(sizeof bytes);
      // Without a header there is no next_frame to follow: the walk ends
      // after this frame's prompt.
      bool walk_ends = !have_header;
      FrameHeader frame;
      if (!have_header) {
        r->Note("error reading frame at %#010lx\n", Hex32(offset));
      } else {
        frame = native::DecodeFrameHeader(bytes);
        CheckFrame(chain, index ? &*index : nullptr, base, frame, offset, expected_prev, position, r);
        if (frames_visited > most_frames) {
          r->Note("error: the %s chain loops; walk stopped after %lu frames!\n", chain.list_name,
                  Count32(static_cast<int64_t>(frames_visited)));
          walk_ends = true;
        }
      }

      switch (r->Prompt()) {
        case PromptAnswer::kAbort: return WalkResult::kAbort;
        case PromptAnswer::kContinue: walk_problem = true; break;
        case PromptAnswer::kNoProblem: break;
      }
      r->Separator();

      if (walk_ends || frame.next_frame == native::NULL_FRAME) break;
      expected_prev = offset;
      expected_position = frame.next_frame;
      offset = frame.next_frame;
      ++position;
    }
  }

  if (chain.expected_count && frames_seen != *chain.expected_count) {
    r->Always("\aError!  Expected %lu msgs in chain, but only found %lu\n", Count32(*chain.expected_count),
              Count32(frames_seen));
    walk_problem = true;
  }
  return walk_problem ? WalkResult::kProblem : WalkResult::kSound;
}

}  // namespace brevel::bvinfo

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

// What the checks of one frame found, before anything of it is printed: a
// sound frame in a quiet mode prints no more than its frame line.
struct FrameFindings {
  enum class Next { kOk, kNotBelowEnd, kCircular, kLastNotNull, kPrematureEnd, kShortOfNumMsg };
  enum class Length { kOk, kControlTooLong, kLongerThanFrame };

  bool past_file_end = false;   // the offset lies beyond the end of the file
  bool wrong_position = false;  // seeking the offset gave another position
  bool have_header = false;     // else nothing below was checked
  FrameHeader frame;
  bool index_readable = false;  // with an index only
  IndexRecord record;
  bool idxofs_ok = true;
  bool id_ok = true;
  bool prev_ok = true;
  Next next = Next::kOk;
  bool frame_length_ok = true;
  Length msg_length = Length::kOk;
  bool loops = false;  // the walk has gone past the most frames the file holds

  bool Sound() const {
    return !past_file_end && !wrong_position && have_header && idxofs_ok && id_ok && prev_ok &&
           next == Next::kOk && frame_length_ok && msg_length == Length::kOk && !loops;
  }
};

// Where the walk stands: the frame at `offset`, the `position`th of the
// chain (from 0), reached from the frame at `expected_prev`.
struct WalkPoint {
  int32_t offset;
  int32_t expected_prev;
  uint32_t position;
};

// The index record of the frame at `point`, read where it lies in `index`.
void CheckIndexRecord(ReadWindow* index, const WalkPoint& point, FrameFindings* found) {
  const uint8_t* record =
      index->View(point.position * static_cast<uint32_t>(native::kIndexRecordSize), native::kIndexRecordSize);
  found->index_readable = record != nullptr;
  if (found->index_readable) found->record = native::DecodeIndexRecord(record);
  found->idxofs_ok = found->index_readable && found->record.idxofs == point.offset;
}

// The checks of the frame header `f` at `point`.
void CheckHeader(const ChainSpec& chain, const native::BaseHeader& base, const FrameHeader& f,
                 const WalkPoint& point, FrameFindings* found) {
  const int32_t offset = point.offset;
  found->id_ok = f.id == native::FRAME_ID;
  found->prev_ok = f.prev_frame == point.expected_prev;

  // The first test is on the frame's own offset; its note stands on the
  // next_frame line all the same.
  using Next = FrameFindings::Next;
  if (offset >= base.end_frame) {
    found->next = Next::kNotBelowEnd;
  } else if (f.next_frame == offset) {
    found->next = Next::kCircular;
  } else if (offset == chain.tail && f.next_frame != native::NULL_FRAME) {
    found->next = Next::kLastNotNull;
  } else if (f.next_frame == native::NULL_FRAME && offset != chain.tail) {
    found->next = Next::kPrematureEnd;
  } else if (chain.check_num_msg && f.next_frame == native::NULL_FRAME && base.num_msg != point.position + 1) {
    found->next = Next::kShortOfNumMsg;
  }

  // A frame may end exactly at end_frame or where the next frame begins.
  const uint32_t frame_end =
      static_cast<uint32_t>(offset) + static_cast<uint32_t>(native::kFrameHeaderSize) + f.frame_length;
  found->frame_length_ok = !(frame_end > static_cast<uint32_t>(base.end_frame) ||
                             (f.next_frame > offset && frame_end > static_cast<uint32_t>(f.next_frame)));

  const int32_t least_length = static_cast<int32_t>(f.clen + native::kMessageHeaderSize);
  if (chain.message_checks && least_length > static_cast<int32_t>(f.msg_length)) {
    found->msg_length = FrameFindings::Length::kControlTooLong;
  } else if (f.msg_length > f.frame_length) {
    found->msg_length = FrameFindings::Length::kLongerThanFrame;
  }
}

// The idxofs and umsgid lines of the frame at chain position `position`.
// An index record that cannot be read shows as "(unreadable)", never as
// the contents of some earlier record.
void PrintIndexRecord(const FrameFindings& found, uint32_t position, int32_t offset, Reporter* r) {
  if (!found.index_readable) {
    r->Note("error reading index entry at %#010lx\n",
            Hex32(position * static_cast<uint32_t>(native::kIndexRecordSize)));
    r->Detail("idxofs=       (unreadable)");
  } else {
    r->Detail("idxofs=       %#010lx", Hex32(found.record.idxofs));
  }
  if (!found.idxofs_ok) {
    r->Note(" (should be %08lx!)\n", Hex32(offset));
  } else {
    r->Ok();
  }
  if (found.index_readable) {
    r->Detail("umsgid=       %#010lx\n", Hex32(found.record.umsgid));
  } else {
    r->Detail("umsgid=       (unreadable)\n");
  }
}

// The field lines of one frame whose header was read.
void PrintHeader(const ChainSpec& chain, const native::BaseHeader& base, const FrameFindings& found,
                 const WalkPoint& point, Reporter* r) {
  const FrameHeader& f = found.frame;
  if (chain.index_fd >= 0) PrintIndexRecord(found, point.position, point.offset, r);

  r->Detail("id=           %#010lx", Hex32(f.id));
  if (!found.id_ok) {
    r->Note(" (Should be %#010lx!)\n", Hex32(native::FRAME_ID));
  } else {
    r->Ok();
  }

  r->Detail("prev_frame=   %#010lx", Hex32(f.prev_frame));
  if (!found.prev_ok) {
    r->Note(" (Should be %#010lx.)\n", Hex32(point.expected_prev));
  } else {
    r->Ok();
  }

  r->Detail("next_frame=   %#010lx", Hex32(f.next_frame));
  using Next = FrameFindings::Next;
  switch (found.next) {
    case Next::kNotBelowEnd:
      r->Note(" (Should be less than end_frame [%#010lx]!)\n", Hex32(base.end_frame));
      break;
    case Next::kCircular: r->Note(" (Circular frame reference!)\n"); break;
    case Next::kLastNotNull: r->Note(" Last should be NULL_FRAME (0x00000000).\n"); break;
    case Next::kPrematureEnd: r->Note(" Premature link end. Chain should end at %#010lx.\n", Hex32(chain.tail)); break;
    case Next::kShortOfNumMsg:
      r->Note("\nErr!  Last msg is #%lu, but got chain end after %lu msgs!\n", Count32(base.num_msg),
              Count32(point.position + 1));
      break;
    case Next::kOk: r->Ok(); break;
  }

  r->Detail("frame_length= %lu", Count32(f.frame_length));
  if (!found.frame_length_ok) {
    r->Note(" Too long!\n");
  } else {
    r->Ok();
  }

  r->Detail("msg_length=   %lu", Count32(f.msg_length));
  switch (found.msg_length) {
    case FrameFindings::Length::kControlTooLong: r->Note("  (Control info is too long for frame!)\n"); break;
    case FrameFindings::Length::kLongerThanFrame: r->Note("  (Should be <= %lu!)\n", Count32(f.frame_length)); break;
    case FrameFindings::Length::kOk: r->Ok(); break;
  }
  r->Detail("clen=         %lu\n", Count32(f.clen));
  r->Detail("type=         %s\n", TypeName(f.frame_type));
}

void PrintFrameLine(const ChainSpec& chain, const WalkPoint& point, Reporter* r) {
  if (!r->modes().bugfind) {
    r->Always("%s frame at %#010lx: (#%lu)\n", chain.list_name, Hex32(point.offset), Count32(point.position + 1));
  }
}

// Everything shown of a frame, its problem prompt included.
PromptAnswer ReportFrame(const ChainSpec& chain, const native::BaseHeader& base, const FrameFindings& found,
                         const WalkPoint& point, int64_t file_size, uint64_t frames_visited, Reporter* r) {
  r->Detail("\n");
  PrintFrameLine(chain, point, r);
  r->Detail("\n");

  if (found.past_file_end) r->Note("frame offset too large (file size is %#010lx)!\n", Hex32(file_size));
  if (found.wrong_position) {
    r->Note("error: incorrect forward link for prior msg, #%ld\n", Long32(static_cast<int64_t>(point.position) - 1));
  }
  if (!found.have_header) {
    r->Note("error reading frame at %#010lx\n", Hex32(point.offset));
  } else {
    PrintHeader(chain, base, found, point, r);
    if (found.loops) {
      r->Note("error: the %s chain loops; walk stopped after %lu frames!\n", chain.list_name,
              Count32(static_cast<int64_t>(frames_visited)));
    }
  }
  const PromptAnswer answer = r->Prompt();
  if (answer != PromptAnswer::kAbort) r->Separator();
  return answer;
}

}  // namespace

// What a jump away from the run of frames reads: a frame header, with
// room to spare.
constexpr size_t kJumpHeaderRead = 512;

WalkResult WalkChain(const ChainSpec& chain, int data_fd, const native::BaseHeader& base,
                     Reporter* r) {
  bool walk_problem = false;
  uint32_t frames_seen = 0;

  if (chain.head == native::NULL_FRAME) {
    r->Detail("The %s list is empty.\n", chain.list_name);
  } else {
    const int64_t file_size = GetEnv()->Seek(data_fd, 0, Whence::kEnd);
    // The headers and index records are decoded where they lie in windows
    // of the files: neighbouring frames and consecutive records cost no
    // read of their own.
    ReadWindow data(data_fd);
    // Only a frame header is taken from each frame: a jump to a frame away
    // from the run (a message rewritten into a freed frame, the free chain)
    // reads little more than that.
    data.SetJumpReadSize(kJumpHeaderRead);
    std::optional<ReadWindow> index;
    if (chain.index_fd >= 0) index.emplace(chain.index_fd);
    // In the quiet modes a sound frame shows its frame line alone.
    const bool details = !r->modes().quiet && !r->modes().silent;
    // No chain of a sound file holds more frames than the file has room
    // for; a walk that gets past that count goes round a loop.
    const uint64_t most_frames = file_size > 0 ? static_cast<uint64_t>(file_size) / native::kFrameHeaderSize : 0;
    uint64_t frames_visited = 0;
    // The chain position is kept and printed whole: the frame number, the
    // index record and the num_msg check of a chain of more than 65535
    // frames are its own.
    WalkPoint point{chain.head, native::NULL_FRAME, 0};
    for (;;) {
      ++frames_seen;
      ++frames_visited;

      FrameFindings found;
      found.past_file_end = point.offset > file_size;
      const int64_t at = data.Seek(point.offset);
      found.wrong_position = at != point.offset;
      // The header is read at the offset itself, never where the file
      // happens to stand: a failed seek gives -1, which a link of -1
      // matches, and a negative offset has no header.  Without a header
      // there is no next_frame to follow: the walk ends after this frame's
      // prompt.
      const uint8_t* header = at == point.offset ? data.View(point.offset, native::kFrameHeaderSize) : nullptr;
      found.have_header = header != nullptr;
      if (found.have_header) {
        found.frame = native::DecodeFrameHeader(header);
        if (index) CheckIndexRecord(&*index, point, &found);
        CheckHeader(chain, base, found.frame, point, &found);
        found.loops = frames_visited > most_frames;
      }

      if (!details && found.Sound()) {
        PrintFrameLine(chain, point, r);
      } else {
        switch (ReportFrame(chain, base, found, point, file_size, frames_visited, r)) {
          case PromptAnswer::kAbort: return WalkResult::kAbort;
          case PromptAnswer::kContinue: walk_problem = true; break;
          case PromptAnswer::kNoProblem: break;
        }
      }

      if (!found.have_header || found.loops || found.frame.next_frame == native::NULL_FRAME) break;
      point.expected_prev = point.offset;
      point.offset = found.frame.next_frame;
      ++point.position;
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

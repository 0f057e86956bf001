/*
 * Walks the data file's frames into memory, damages them by chance, then writes the headers back,
 * scrambles the base header and overwrites some index records. DamageArea runs the steps in that
 * order because the walk needs a readable base header and intact frame ids. One Random serves all
 * the steps, so each draw shifts the damage that follows it, down to the index. The files are
 * changed in place, and a failure midway leaves the damage already written.
 */
#include "area_damage.h"

#include <unordered_map>
#include <vector>

#include "core/coding.h"
#include "message_maker.h"
#include "native/bv_format.h"
#include "platform/env.h"

namespace brevel::bench {
namespace {

using native::FrameHeader;
using native::kFrameHeaderSize;
using platform::Env;

// Frame offsets with one frame in so many damaged each way.
constexpr uint32_t kBreakLinkEvery = 400;
// Only message frames that passed the wipe and link draws get this draw, so the share of all
// frames orphaned is a little below one in 300.
constexpr uint32_t kOrphanEvery = 300;
constexpr uint32_t kWipeIdEvery = 700;
constexpr uint32_t kGarbageEvery = 250;
constexpr uint32_t kIndexDamageEvery = 500;
// Must be at least 34: a stray frame type is stored as two bytes at offset 8 + 24 = 32.
constexpr uint32_t kGarbageBytes = 48;

struct Frame {
  int32_t offset;
  FrameHeader header;
};

class AreaFile {
 public:
  AreaFile(Env* env, int fd) : env_(env), fd_(fd) {}
  // Seek and transfer share the descriptor's file position, so each access sets it anew. A short
  // read counts as failure.
  bool ReadAt(int64_t offset, uint8_t* bytes, size_t count) {
    return env_->Seek(fd_, offset, platform::Whence::kSet) == offset &&
           env_->Read(fd_, bytes, count) == static_cast<int64_t>(count);
  }
  bool WriteAt(int64_t offset, const uint8_t* bytes, size_t count) {
    return env_->Seek(fd_, offset, platform::Whence::kSet) == offset &&
           env_->Write(fd_, bytes, count) == static_cast<int64_t>(count);
  }
  // Rewrites the header alone; the frame's contents behind it stay as they are on disk.
  bool WriteFrame(const Frame& frame) {
    uint8_t raw[kFrameHeaderSize];
    native::EncodeFrameHeader(frame.header, raw);
    return WriteAt(frame.offset, raw, sizeof raw);
  }

 private:
  Env* env_;
  int fd_;
};

// Every frame from offset 256 to end_frame, back to back.
bool WalkFrames(AreaFile* file, int32_t end_frame, std::vector<Frame>* frames) {
  int64_t offset = native::kBaseHeaderSize;
  // A tail too short for a whole header ends the walk without an error. The bound also keeps
  // offset below the 32-bit end_frame, so the cast in the Frame loses nothing.
  while (offset + static_cast<int64_t>(kFrameHeaderSize) <= end_frame) {
    uint8_t raw[kFrameHeaderSize];
    if (!file->ReadAt(offset, raw, sizeof raw)) return false;
    const FrameHeader header = native::DecodeFrameHeader(raw);
    // Without a valid id the length cannot be relied on to find the next frame, so the walk gives
    // up. An area whose frame ids were wiped by an earlier run therefore fails here.
    if (header.id != native::FRAME_ID) return false;
    frames->push_back(Frame{static_cast<int32_t>(offset), header});
    offset += kFrameHeaderSize + header.frame_length;
  }
  return true;
}

bool DamageFrames(AreaFile* file, std::vector<Frame>& frames, Random* random,
                  DamageReport* report) {
  // Finds a link's target by file offset. The indexes stay valid because frames neither grows nor
  // shrinks below.
  std::unordered_map<int32_t, size_t> frame_at;
  for (size_t i = 0; i < frames.size(); ++i) frame_at[frames[i].offset] = i;
  for (size_t i = 0; i < frames.size(); ++i) {
    Frame& frame = frames[i];
    const bool message = frame.header.frame_type == native::FRAME_TYPE_MSG;
    // The draws form one else-if chain, so a frame is picked for at most one kind of damage,
    // though a neighbour's orphaning can still change its links. Adding or reordering a draw
    // changes the result for every later frame.
    if (random->Below(kWipeIdEvery) == 0) {
      frame.header.id = static_cast<uint32_t>(random->Next());
      ++report->wiped_ids;
    } else if (random->Below(kBreakLinkEvery) == 0) {
      if (random->Below(2) == 0) {
        frame.header.next_frame = static_cast<int32_t>(random->Next());
      } else {
        frame.header.prev_frame = static_cast<int32_t>(random->Next());
      }
      ++report->broken_links;
    } else if (message && random->Below(kOrphanEvery) == 0) {
      // The chain skips this frame: its neighbours link to each other.
      const int32_t prev = frame.header.prev_frame, next = frame.header.next_frame;
      // A link that names no walked frame, as at the end of a chain, is left alone. Links are read
      // from memory, so neighbouring orphans add up: in A-B-C-D, dropping B and then C leaves A
      // linked to D.
      if (auto it = frame_at.find(prev); it != frame_at.end()) {
        frames[it->second].header.next_frame = next;
      }
      if (auto it = frame_at.find(next); it != frame_at.end()) {
        frames[it->second].header.prev_frame = prev;
      }
      ++report->orphans;
    } else if (message && frame.header.msg_length >= native::kMessageHeaderSize + frame.header.clen +
                                                         2 * kGarbageBytes &&
               random->Below(kGarbageEvery) == 0) {
      // Garbage inside the text; now and then a stray frame id with a bad
      // frame type in it.
      uint8_t garbage[kGarbageBytes];
      for (uint8_t& byte : garbage) byte = static_cast<uint8_t>(random->Next());
      // In about half of the stretches, a scan for frame ids meets one at byte 8 whose type is
      // between 2 and 101.
      if (random->Below(2) == 0) {
        EncodeU32(garbage + 8, native::FRAME_ID);
        EncodeU16(garbage + 8 + 24, static_cast<uint16_t>(2 + random->Below(100)));
      }
      const int64_t text = frame.offset + kFrameHeaderSize + native::kMessageHeaderSize +
                           frame.header.clen;
      // The garbage covers text bytes 48 to 95. The length test above asks for at least 96 bytes
      // of text, so it stays inside the message.
      if (!file->WriteAt(text + kGarbageBytes, garbage, sizeof garbage)) return false;
      ++report->garbage;
    }
  }
  // Headers are written only now because orphaning a frame can change one visited earlier. This
  // does not undo the garbage, which lies behind the headers.
  for (const Frame& frame : frames) {
    if (!file->WriteFrame(frame)) return false;
  }
  return true;
}

bool DamageIndex(Env* env, const std::string& index_name, Random* random, DamageReport* report) {
  platform::OpenOptions options;
  options.access = platform::Access::kReadWrite;
  const int fd = env->Open(index_name, options);
  if (fd < 0) return false;
  AreaFile file(env, fd);
  // Whole records only; leftover bytes at the end are not touched.
  const int64_t records = env->FileSize(fd) / static_cast<int64_t>(native::kIndexRecordSize);
  bool ok = true;
  for (int64_t n = 0; n < records && ok; ++n) {
    if (random->Below(kIndexDamageEvery) != 0) continue;
    uint8_t raw[native::kIndexRecordSize];
    for (uint8_t& byte : raw) byte = static_cast<uint8_t>(random->Next());
    // Each chosen record is replaced where it stands, so the index keeps its size and its other
    // records keep their places.
    ok = file.WriteAt(n * static_cast<int64_t>(sizeof raw), raw, sizeof raw);
    ++report->index_records;
  }
  env->Close(fd);
  return ok;
}

}  // namespace

bool DamageArea(const std::string& base_path, uint64_t seed, DamageReport* report) {
  Env* env = platform::GetEnv();
  Random random(seed);
  platform::OpenOptions options;
  options.access = platform::Access::kReadWrite;
  const int fd = env->Open(base_path + ".bvd", options);
  if (fd < 0) return false;
  AreaFile file(env, fd);
  uint8_t raw_base[native::kBaseHeaderSize];
  std::vector<Frame> frames;
  bool ok = file.ReadAt(0, raw_base, sizeof raw_base);
  if (ok) {
    native::BaseHeader base = native::DecodeBaseHeader(raw_base);
    ok = WalkFrames(&file, base.end_frame, &frames) && DamageFrames(&file, frames, &random, report);
    // A header torn by the crash: counts and chain ends no longer agree.
    base.num_msg += 7;
    // end_frame keeps its value, so the extent of the frames can still be read from the header.
    base.begin_frame = static_cast<int32_t>(random.Next());
    native::EncodeBaseHeader(base, raw_base);
    ok = ok && file.WriteAt(0, raw_base, sizeof raw_base);
  }
  env->Close(fd);
  report->frames = static_cast<uint32_t>(frames.size());
  return ok && DamageIndex(env, base_path + ".bvi", &random, report);
}

}  // namespace brevel::bench

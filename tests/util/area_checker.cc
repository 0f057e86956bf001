/*
 * Checks an area's files against the format's rules and describes each breach in a line of text.
 * The frames are seen in two ways, along the chains as ReadArea followed them and back to back as
 * WalkFrames steps through the raw bytes, and the two views are compared by offset. The helpers
 * append to one shared list and mostly carry on after a fault, so that a single run shows as much
 * as possible. They stop only where the next step would have nothing sound to build on.
 */
#include "util/area_checker.h"

#include <cstdio>
#include <map>
#include <set>

#include "native/bv_format.h"
#include "util/area_reader.h"
#include "util/temp_dir.h"

namespace brevel::testing {
namespace {

using native::BaseHeader;
using native::FrameHeader;

// Takes three numbers at most, passed as long, so formats need the l modifier. A message with more
// numbers joins two calls, and text beyond 199 characters is cut.
std::string Format(const char* format, long a = 0, long b = 0, long c = 0) {
  char text[200];
  std::snprintf(text, sizeof text, format, a, b, c);
  return text;
}

// One chain as ReadArea followed it: no frame twice, links both ways, the
// frame type of the chain, the end the BaseHeader names.
void CheckChain(const char* name, const std::vector<FrameContents>& chain, int32_t last, uint16_t type,
                std::vector<std::string>* v) {
  std::set<int32_t> seen;
  int32_t prev = native::NULL_FRAME;
  for (const FrameContents& f : chain) {
    const std::string where = std::string(name) + Format(" chain: frame 0x%lx", f.offset);
    // After a repeat the remaining entries would only bring the same complaints again, so the
    // check ends here, without comparing the chain's end.
    if (!seen.insert(f.offset).second) {
      v->push_back(where + " comes twice (the chain loops)");
      return;
    }
    if (f.header.id != native::FRAME_ID) v->push_back(where + Format(" has a bad id 0x%lx", f.header.id));
    if (f.header.frame_type != type) v->push_back(where + Format(" has frame_type %ld", f.header.frame_type));
    if (f.header.prev_frame != prev) {
      v->push_back(where + Format(" has prev_frame 0x%lx, expected 0x%lx", f.header.prev_frame, prev));
    }
    // Takes the offset where the frame really is, not what its links say, so one wrong prev_frame
    // gives one complaint and not a series.
    prev = f.offset;
  }
  // For an empty chain prev is still NULL_FRAME, so the BaseHeader must name NULL_FRAME as the
  // last frame too.
  if (prev != last) v->push_back(std::string(name) + Format(" chain ends at 0x%lx, last frame named 0x%lx", prev, last));
}

// The frames laid back to back from offset 256 up to end_frame.
std::map<int32_t, FrameHeader> WalkFrames(const std::vector<uint8_t>& data, const BaseHeader& h,
                                          std::vector<std::string>* v) {
  std::map<int32_t, FrameHeader> frames;
  // 64 bits wide so that adding a huge frame_length cannot wrap round to a small offset.
  int64_t at = native::kBaseHeaderSize;
  while (at < h.end_frame) {
    // Must come before decoding, which would otherwise read past the end of the buffer.
    if (static_cast<uint64_t>(at) + native::kFrameHeaderSize > data.size()) {
      v->push_back(Format("frame header at 0x%lx lies past the end of the file", static_cast<long>(at)));
      break;
    }
    const FrameHeader f = native::DecodeFrameHeader(data.data() + at);
    // Without the id the length field says nothing about where the next frame starts, so the walk
    // ends.
    if (f.id != native::FRAME_ID) {
      v->push_back(Format("no frame at 0x%lx (frames lie back to back up to end_frame)", static_cast<long>(at)));
      break;
    }
    // A wrong type does not stop the walk, as the length still leads to the next frame. A busy
    // frame passes here, though CheckChain reports it if it is on a chain.
    if (f.frame_type != native::FRAME_TYPE_MSG && f.frame_type != native::FRAME_TYPE_FREE &&
        f.frame_type != native::FRAME_TYPE_UPDATE) {
      v->push_back(Format("frame 0x%lx has an invalid frame_type %ld", static_cast<long>(at), f.frame_type));
    }
    const int64_t next = at + h.sz_bvhdr + f.frame_length;
    // Ending exactly at end_frame is right: a frame at 256 with 28 + 300 bytes fits an end_frame
    // of 584, but not one of 583.
    if (next > h.end_frame) {
      v->push_back(Format("frame 0x%lx of length %ld runs past end_frame 0x%lx", static_cast<long>(at),
                          static_cast<long>(f.frame_length), h.end_frame));
      break;
    }
    frames[static_cast<int32_t>(at)] = f;
    at = next;
  }
  return frames;
}

void CheckIndex(const AreaContents& area, std::vector<std::string>* v) {
  const BaseHeader& h = area.base;
  // Only too few records are a fault. Extra ones, such as blanks, may follow, and the loop below
  // stops at num_msg to leave them out.
  if (area.index.size() < h.num_msg) {
    v->push_back(Format("index holds %ld records, fewer than num_msg %ld", static_cast<long>(area.index.size()), h.num_msg));
  }
  uint32_t previous_uid = 0;
  for (size_t n = 0; n < area.index.size() && n < h.num_msg; ++n) {
    const native::IndexRecord& r = area.index[n];
    const std::string where = Format("index record %ld", static_cast<long>(n + 1));
    // Gaps are fine, as a killed message leaves one: 1, 2, 4 passes, while 1, 2, 2 is reported at
    // the third record.
    if (r.umsgid == 0 || r.umsgid <= previous_uid) {
      v->push_back(where + Format(": UID %lu does not increase (previous %lu)", r.umsgid, previous_uid));
    }
    if (r.umsgid >= h.uid) v->push_back(where + Format(": UID %lu is not below the next UID %lu", r.umsgid, h.uid));
    previous_uid = r.umsgid;
    // With a chain shorter than the index there is no frame to compare, but the UID checks above
    // still cover the record.
    if (n >= area.messages.size()) continue;
    const FrameContents& m = area.messages[n];
    if (r.idxofs != m.offset) {
      v->push_back(where + Format(": idxofs 0x%lx, the chain has the message at 0x%lx", r.idxofs, m.offset));
      // The record points at another frame, so comparing hash and UID with this message would only
      // add follow-on complaints.
      continue;
    }
    if (!m.has_message) continue;
    if (r.hash != native::IndexHash(m.message)) {
      v->push_back(where + Format(": hash 0x%lx, the stored to_name gives 0x%lx", r.hash, native::IndexHash(m.message)));
    }
    if ((m.message.attributes & ATTR_UID_STORED) == 0 || m.message.stored_uid != r.umsgid) {
      v->push_back(where + Format(": the stored header does not carry UID %lu (stored_uid %lu)", r.umsgid,
                                  m.message.stored_uid));
    }
  }
}

}  // namespace

std::vector<std::string> CheckAreaInvariants(const std::string& base_path) {
  std::vector<std::string> v;
  const std::vector<uint8_t> data = ReadFileBytes(base_path + ".bvd");
  const AreaContents area = ReadArea(base_path);
  // With no BaseHeader there are no chains or limits to check, so this is the sole result.
  if (!area.base_ok) return {"the data file is shorter than a BaseHeader"};
  if (!area.problem.empty()) v.push_back(area.problem);
  const BaseHeader& h = area.base;
  if (h.len < 256 || h.len >= 1024) v.push_back(Format("len is %ld", h.len));
  if (h.num_msg != h.high_msg) v.push_back(Format("num_msg %ld differs from high_msg %ld", h.num_msg, h.high_msg));
  if (h.sz_bvhdr != native::kFrameHeaderSize) v.push_back(Format("sz_bvhdr is %ld", h.sz_bvhdr));
  // The file may be longer than end_frame but not shorter. The test against 256 comes first, so a
  // negative value is caught before the cast to unsigned.
  if (h.end_frame < 256 || static_cast<uint64_t>(h.end_frame) > data.size()) {
    v.push_back(Format("end_frame 0x%lx lies outside the data file of %ld bytes", h.end_frame, static_cast<long>(data.size())));
    return v;
  }

  CheckChain("message", area.messages, h.last_frame, native::FRAME_TYPE_MSG, &v);
  CheckChain("free", area.free, h.last_free_frame, native::FRAME_TYPE_FREE, &v);
  if (area.messages.size() != h.num_msg) {
    v.push_back(Format("message chain holds %ld frames, num_msg is %ld", static_cast<long>(area.messages.size()), h.num_msg));
  }
  for (const FrameContents& m : area.messages) {
    const FrameHeader& f = m.header;
    // The sum is made in 64 bits: in 32 bits a clen of 0xFFFFFFFF would wrap 238 + clen to 237 and
    // pass. A clen of 41 needs a msg_length of at least 279.
    if (uint64_t{f.msg_length} < native::kMessageHeaderSize + uint64_t{f.clen} || f.msg_length > f.frame_length) {
      v.push_back(Format("message frame 0x%lx: msg_length %ld, clen %ld", m.offset, f.msg_length, f.clen) +
                  Format(", frame_length %ld do not fit", f.frame_length));
    }
  }
  for (const FrameContents& m : area.free) {
    if (m.header.msg_length != 0 || m.header.clen != 0) {
      v.push_back(Format("free frame 0x%lx has msg_length %ld and clen %ld", m.offset, m.header.msg_length, m.header.clen));
    }
  }

  // Every frame on exactly one chain.
  const std::map<int32_t, FrameHeader> frames = WalkFrames(data, h, &v);
  // Counts how often each offset occurs on the two chains together; a sound area has 1 for each
  // frame of the walk.
  std::map<int32_t, int> chains_of;
  for (const FrameContents& m : area.messages) chains_of[m.offset] += 1;
  for (const FrameContents& m : area.free) chains_of[m.offset] += 1;
  for (const auto& [offset, count] : chains_of) {
    if (count > 1) v.push_back(Format("frame 0x%lx is on a chain twice or on both chains", offset));
    // If the walk broke off early, chain frames behind that point are reported here as well, so
    // the walk's own complaint is the one to look at first.
    if (frames.count(offset) == 0) v.push_back(Format("chain frame 0x%lx is not one of the frames laid back to back", offset));
  }
  // The opposite direction finds orphans: frames that the walk met but neither chain reaches.
  for (const auto& [offset, f] : frames) {
    if (chains_of.count(offset) == 0) v.push_back(Format("frame 0x%lx (type %ld) is on no chain", offset, f.frame_type));
  }

  CheckIndex(area, &v);
  return v;
}

}  // namespace brevel::testing

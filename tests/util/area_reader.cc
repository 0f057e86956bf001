/*
 * Turns the raw bytes of an area's files into plain structs. ReadArea loads the files and hands
 * the data and index images to ParseArea, which decodes the index and BaseHeader, then lets
 * ReadChain walk the message chain and the free chain. Both walks share one problem string, and
 * the first trouble found is the one kept.
 */
#include "util/area_reader.h"

#include <algorithm>
#include <cstring>

#include "core/coding.h"
#include "util/temp_dir.h"

namespace brevel::testing {

using native::FrameHeader;

namespace {

// A field filled to its last byte has no NUL, so the search is bounded by the field size.
std::string FieldText(const char* field, size_t size) { return std::string(field, strnlen(field, size)); }

// Follows one chain from `head`; stops at NULL_FRAME, at a frame outside the
// file, or after more frames than the file can hold (a loop).
void ReadChain(const std::vector<uint8_t>& data, int32_t head, const char* name,
               std::vector<FrameContents>* frames, std::string* problem) {
  const size_t limit = data.size() / native::kFrameHeaderSize;
  for (int32_t offset = head; offset != native::NULL_FRAME;) {
    if (frames->size() > limit) {
      if (problem->empty()) *problem = std::string(name) + " chain loops";
      return;
    }
    // The signed comparison comes first, so a negative offset is refused before the cast to size_t
    // could turn it into a huge value.
    if (offset < static_cast<int32_t>(native::kBaseHeaderSize) ||
        static_cast<size_t>(offset) + native::kFrameHeaderSize > data.size()) {
      if (problem->empty()) {
        *problem = std::string(name) + " chain leaves the file at " + std::to_string(offset);
      }
      return;
    }
    FrameContents frame;
    frame.offset = offset;
    frame.header = native::DecodeFrameHeader(data.data() + offset);
    const FrameHeader& h = frame.header;
    const size_t body = static_cast<size_t>(offset) + native::kFrameHeaderSize;
    // The sum is made in 64 bits so that a huge clen cannot wrap round and pass. With msg_length
    // 300 and clen 20, the text gets 300 - 238 - 20 = 42 bytes.
    if (h.msg_length >= native::kMessageHeaderSize + static_cast<uint64_t>(h.clen) &&
        body + h.msg_length <= data.size()) {
      frame.has_message = true;
      frame.message = native::DecodeMessageHeader(data.data() + body);
      const char* control = reinterpret_cast<const char*>(data.data() + body + native::kMessageHeaderSize);
      // With clen 0, clen - 1 would become a huge bound, hence the separate case.
      frame.control = std::string(control, h.clen == 0 ? 0 : strnlen(control, h.clen - 1));
      frame.text = std::string(control + h.clen, h.msg_length - native::kMessageHeaderSize - h.clen);
    }
    frames->push_back(frame);
    offset = h.next_frame;
  }
}

}  // namespace

std::vector<uint32_t> AreaContents::IndexUids() const {
  std::vector<uint32_t> uids;
  // Records past num_msg stay in index but are left out here.
  for (size_t i = 0; i < index.size() && i < base.num_msg; ++i) uids.push_back(index[i].umsgid);
  return uids;
}

std::vector<std::string> AreaContents::Subjects() const {
  std::vector<std::string> subjects;
  for (const FrameContents& f : messages) subjects.push_back(FieldText(f.message.subject, sizeof f.message.subject));
  return subjects;
}

AreaContents ParseArea(const std::vector<uint8_t>& data, const std::vector<uint8_t>& index) {
  AreaContents area;
  for (size_t at = 0; at + native::kIndexRecordSize <= index.size(); at += native::kIndexRecordSize) {
    area.index.push_back(native::DecodeIndexRecord(index.data() + at));
  }
  // The index is already decoded at this point, so it is returned even when the data file is too
  // short.
  if (data.size() < native::kBaseHeaderSize) {
    area.problem = "short BaseHeader";
    return area;
  }
  area.base_ok = true;
  area.base = native::DecodeBaseHeader(data.data());
  ReadChain(data, area.base.begin_frame, "message", &area.messages, &area.problem);
  ReadChain(data, area.base.free_frame, "free", &area.free, &area.problem);
  return area;
}

AreaContents ReadArea(const std::string& base_path) {
  AreaContents area = ParseArea(ReadFileBytes(base_path + ".bvd"), ReadFileBytes(base_path + ".bvi"));
  if (PathExists(base_path + ".bvl")) {
    area.has_lastread = true;
    const std::vector<uint8_t> bytes = ReadFileBytes(base_path + ".bvl");
    // Trailing bytes short of a whole value are ignored: 10 bytes give two entries.
    for (size_t at = 0; at + 4 <= bytes.size(); at += 4) area.lastread.push_back(DecodeU32(bytes.data() + at));
  }
  return area;
}

}  // namespace brevel::testing

// ReadArea parses a native area's files back into plain records, for test
// assertions: the BaseHeader, every frame of both chains with its message
// parts, every record of the index file and the lastread file.  It reads
// the files directly (not through the library) and never stops a test: a
// chain that cannot be followed ends there and `problem` says why.
#ifndef BREVEL_TESTS_UTIL_AREA_READER_H_
#define BREVEL_TESTS_UTIL_AREA_READER_H_

#include <cstdint>
#include <string>
#include <vector>

#include "native/bv_format.h"

namespace brevel::testing {

struct FrameContents {
  int32_t offset = 0;
  native::FrameHeader header;
  // Decoded when the frame's msg_length holds a MessageHeader and the
  // control information and text lie inside the file.
  bool has_message = false;
  MessageHeader message{};
  std::string control;  // clen bytes without the closing NUL
  std::string text;     // msg_length - 238 - clen bytes
};

struct AreaContents {
  bool base_ok = false;  // the data file holds a whole BaseHeader
  native::BaseHeader base;
  std::vector<FrameContents> messages;  // begin_frame along next_frame
  std::vector<FrameContents> free;      // free_frame along next_frame
  std::vector<native::IndexRecord> index;  // every whole record in the file
  bool has_lastread = false;
  std::vector<uint32_t> lastread;
  std::string problem;  // empty when both chains were followed to their end

  // UIDs of the index records 1 .. num_msg (as many as exist).
  std::vector<uint32_t> IndexUids() const;
  // Subjects of the message chain, in order.
  std::vector<std::string> Subjects() const;
};

// Reads base_path + ".bvd", ".bvi" and ".bvl" (exact names).
AreaContents ReadArea(const std::string& base_path);

// The same from file images in memory.
AreaContents ParseArea(const std::vector<uint8_t>& data, const std::vector<uint8_t>& index);

}  // namespace brevel::testing

#endif  // BREVEL_TESTS_UTIL_AREA_READER_H_

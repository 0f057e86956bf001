/*
 * Reads the limits from the damaged area's BaseHeader and turns its high-water UID into a count of
 * messages. Each step needs the one before it: an unreadable or implausible header returns the
 * defaults with header_usable false, and the index is read only when a mark is set.
 */
#include "kept_settings.h"

#include <algorithm>

#include "data_file_reader.h"

namespace brevel::bvfix {

bool PlausibleBaseHeader(const native::BaseHeader& header) {
  return header.len >= native::kBaseHeaderSize && header.len < 1024 &&
         header.sz_bvhdr == native::kFrameHeaderSize && header.reserved == 0 &&
         std::all_of(std::begin(header.reserved_tail), std::end(header.reserved_tail),
                     [](uint8_t byte) { return byte == 0; });
}

KeptSettings ReadKeptSettings(int data_fd, int index_fd) {
  KeptSettings kept;
  uint8_t raw[native::kBaseHeaderSize];
  if (ReadAt(data_fd, 0, raw, sizeof raw) < sizeof raw) return kept;
  const native::BaseHeader header = native::DecodeBaseHeader(raw);
  if (!PlausibleBaseHeader(header)) return kept;
  kept.header_usable = true;
  kept.max_msg = header.max_msg;
  kept.skip_msg = header.skip_msg;
  kept.keep_days = header.keep_days;
  // No mark is set, so the number stays 0 and high_water_lost stays false; a missing index does
  // not matter here.
  if (header.high_water == 0) return kept;

  // Every record of the index file counts, whatever num_msg says; blank
  // records (UID 0xFFFFFFFF) and UID 0 are no messages.
  const int64_t size = index_fd >= 0 ? platform::GetEnv()->FileSize(index_fd) : -1;
  bool no_memory = false;
  uint32_t at_or_below = 0;
  // A missing index and a failed FileSize both give a negative size and skip the read. The
  // division drops an incomplete record at the end.
  const bool read = size >= 0 &&
                    ReadIndexPieces(index_fd, static_cast<uint64_t>(size) / native::kIndexRecordSize, &no_memory,
                                    [&](const uint8_t* records, uint32_t count) {
                                      for (uint32_t i = 0; i < count; ++i) {
                                        const native::IndexRecord record =
                                            native::DecodeIndexRecord(records + i * native::kIndexRecordSize);
                                        // The records need not be sorted by UID, as each is
                                        // compared with the mark itself. With UIDs 12, 3, 9, 7 and
                                        // a high_water of 9 the count is 3.
                                        if (record.umsgid != 0 && record.umsgid != native::kBlankUid &&
                                            record.umsgid <= header.high_water) {
                                          ++at_or_below;
                                        }
                                      }
                                      return true;
                                    });
  // The count is taken over only after a complete read, since a partial one would put the mark too
  // low.
  if (read) {
    kept.high_water_number = at_or_below;
  } else {
    kept.high_water_lost = true;
  }
  return kept;
}

}  // namespace brevel::bvfix

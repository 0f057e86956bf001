// The users' lastread pointers across a repair.  Before the scan each
// pointer, a UID of the damaged area, becomes the number that message had in
// the damaged index; afterwards those numbers are written as the new lastread
// file.  The final pass gives the k-th message the UID k, so each number
// names the message at the same position of the rebuilt area.
#ifndef BREVEL_BVFIX_LASTREAD_H_
#define BREVEL_BVFIX_LASTREAD_H_

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace brevel::bvfix {

// One entry per 4 bytes of the lastread file: the old message number of the
// user's lastread message, or 0.
using LastreadTable = std::vector<uint32_t>;

// Prints "Reading lastread pointers..." and maps the lastread file of the
// area `area` (its name without extension) through the area's old index,
// the open file `index_fd` (-1 when the area has none).  Nothing when
// either file is missing or unreadable, or memory runs out.  The files may
// be of any size.
std::optional<LastreadTable> ReadLastreadPointers(const std::string& area, int index_fd);

// Maps lastread UIDs to 1-based positions in an index (12-byte records):
// the first record holding the UID, 0 for UID 0 or a UID that no record
// holds.  The index passes by piece after piece and is never held whole;
// only the UIDs of the lastread file are looked for, so a lastread file of
// a few users costs a few comparisons per record.
class LastreadUidMap {
 public:
  explicit LastreadUidMap(const std::vector<uint8_t>& lastread_image);
  // The next `count` records of the index, in order.
  void AddIndexRecords(const uint8_t* records, size_t count);
  LastreadTable Table() const;

 private:
  std::vector<uint32_t> lastread_;        // the UID of each entry
  std::vector<uint32_t> wanted_;          // the UIDs but 0, sorted, once each
  std::vector<uint32_t> first_position_;  // of each wanted UID, or 0
  uint32_t position_ = 0;                 // of the last record seen
};

// The same for an index image held whole.
LastreadTable MapLastreadUids(const std::vector<uint8_t>& index_image,
                              const std::vector<uint8_t>& lastread_image);

// Prints "Rewriting lastread pointers..." and writes `table` to the file
// `name`, where it waits until the repaired area takes the area's place
// (the old lastread file stays untouched until then).  False, with the
// message printed, when the file cannot be created or written whole (a
// file written in part is removed again): the run must then stop, leaving
// the users' pointers as they were.
bool WriteLastreadFile(const std::string& name, const LastreadTable& table);

}  // namespace brevel::bvfix

#endif  // BREVEL_BVFIX_LASTREAD_H_

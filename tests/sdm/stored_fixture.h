// Stored messages (FTS-0001) built byte by byte at their fixed offsets,
// independently of the library's own encoder, and *.MSG areas made of
// them.
#ifndef BREVEL_TESTS_SDM_STORED_FIXTURE_H_
#define BREVEL_TESTS_SDM_STORED_FIXTURE_H_

#include <cstdint>
#include <string>
#include <vector>

#include "core/brevel.h"

namespace brevel::testing {

struct StoredFields {
  std::string from = "Joe Sender";
  std::string to = "Sysop";
  std::string subject = "Hello";
  std::string date = "07 Mar 94  13:05:22";
  uint16_t times_read = 0;
  uint16_t dest_node = 2;
  uint16_t orig_node = 1;
  uint16_t cost = 0;
  uint16_t orig_net = 250;
  uint16_t dest_net = 104;
  uint16_t written_date = 0, written_time = 0;
  uint16_t arrived_date = 0, arrived_time = 0;
  uint16_t reply_to = 0;
  uint16_t attribute = 0;
  uint16_t next_reply = 0;
};

// The 190-byte header followed by `body`.
std::vector<uint8_t> StoredMessage(const StoredFields& fields, const std::string& body);

// Little-endian 16-bit value at `offset`.
uint16_t U16At(const std::vector<uint8_t>& bytes, size_t offset);
// The NUL-terminated text of a field at `offset` of `size` bytes.
std::string TextAt(const std::vector<uint8_t>& bytes, size_t offset, size_t size);

// Sets the library's default zone (LibraryInit with no hooks).
void UseDefaultZone(uint16_t zone);

}  // namespace brevel::testing

#endif  // BREVEL_TESTS_SDM_STORED_FIXTURE_H_

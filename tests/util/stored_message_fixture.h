// *.MSG files built and read byte by byte at their fixed offsets,
// independently of the library's own encoder: the 190-byte stored header
// followed by the body.
#ifndef BREVEL_TESTS_UTIL_STORED_MESSAGE_FIXTURE_H_
#define BREVEL_TESTS_UTIL_STORED_MESSAGE_FIXTURE_H_

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "core/brevel.h"

namespace brevel::testing {

struct StoredMsg {
  std::string from = "Joe Sender";
  std::string to = "Sysop";
  std::string subject = "Hello";
  std::string date_text = "07 Mar 94  13:05:22";
  uint16_t times_read = 0;
  uint16_t dest_node = 2;
  uint16_t orig_node = 1;
  uint16_t cost = 0;
  uint16_t orig_net = 250;
  uint16_t dest_net = 104;
  DosStamp written{}, arrived{};
  uint16_t reply_to = 0;
  uint16_t attribute = 0;
  uint16_t next_reply = 0;
  std::string body;  // kludge lines and text, as stored
};

constexpr size_t kStoredHeaderSize = 190;

// Text fields longer than their field are cut to its width, unterminated.
std::vector<uint8_t> EncodeStoredMsg(const StoredMsg& msg);
// Decodes a stored message file; `ok` false when it is shorter than 190.
StoredMsg DecodeStoredMsg(const std::vector<uint8_t>& bytes, bool* ok);

void WriteStoredMsg(const std::string& path, const StoredMsg& msg);
// Throws when the file is shorter than a stored header.
StoredMsg ReadStoredMsg(const std::string& path);

// Little-endian 16-bit value at `offset`.
uint16_t U16At(const std::vector<uint8_t>& bytes, size_t offset);
// The NUL-terminated text of a field at `offset` of `size` bytes.
std::string TextAt(const std::vector<uint8_t>& bytes, size_t offset, size_t size);

}  // namespace brevel::testing

#endif  // BREVEL_TESTS_UTIL_STORED_MESSAGE_FIXTURE_H_

// *.MSG fixtures written and read byte by byte: the 190-byte FTS-0001
// stored header followed by the body.
#ifndef BREVEL_TESTS_BVCONV_STORED_MSG_H_
#define BREVEL_TESTS_BVCONV_STORED_MSG_H_

#include <cstdint>
#include <string>

#include "core/brevel.h"

namespace brevel::testing {

struct StoredMsg {
  std::string from, to, subject, date_text;
  uint16_t times_read = 0, dest_node = 0, orig_node = 0, cost = 0, orig_net = 0, dest_net = 0;
  DosStamp written{}, arrived{};
  uint16_t reply_to = 0, attribute = 0, next_reply = 0;
  std::string body;  // kludge lines and text, as stored
};

constexpr size_t kStoredHeaderSize = 190;

std::string EncodeStoredMsg(const StoredMsg& msg);
// Decodes a stored message file; `ok` false when it is shorter than 190.
StoredMsg DecodeStoredMsg(const std::string& bytes, bool* ok);

void WriteStoredMsg(const std::string& path, const StoredMsg& msg);
StoredMsg ReadStoredMsg(const std::string& path);

}  // namespace brevel::testing

#endif  // BREVEL_TESTS_BVCONV_STORED_MSG_H_

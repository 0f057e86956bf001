// Reading one message of an open area through the library, as it is
// stored: header, control information and text, without conversion.
#ifndef BREVEL_BVEXPORT_MESSAGE_READER_H_
#define BREVEL_BVEXPORT_MESSAGE_READER_H_

#include <cstdint>
#include <string>
#include <vector>

#include "core/brevel.h"

namespace brevel::bvexport {

// The library's answer for a failed count, position or lookup.
constexpr uint32_t kFailed = 0xFFFFFFFFu;

struct StoredMessage {
  uint32_t number = 0;
  uint32_t uid = 0;
  MessageHeader header{};
  std::vector<std::string> kludges;  // the control information's elements
  std::string text;
};

enum class ReadOutcome {
  kRead,
  kBusy,    // another program is replacing the message
  kGone,    // deleted or no longer there since the area was opened
  kMoved,   // the number holds another message than the one with `uid`
  kFailed,  // the message cannot be read: last_error says why
};

// Reads message `number` of `area`; when `uid` is not 0, only if the
// message opened under that number is the one with that UID (another
// program's kill or purge renumbers the messages after it).  Takes no
// lock: another program may change the area meanwhile.
ReadOutcome ReadStoredMessage(AreaHandle* area, uint32_t number, uint32_t uid, StoredMessage* message);

// The elements of control information ("\x01MSGID: 1:2/3 1\x01PID: X").
std::vector<std::string> SplitControl(const std::string& control);

}  // namespace brevel::bvexport

#endif  // BREVEL_BVEXPORT_MESSAGE_READER_H_

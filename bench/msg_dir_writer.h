// Writes a *.MSG directory of generated messages, 1.msg to n.msg.
//
// The library's *.MSG back-end looks for the next free number with a
// directory search on every new message, which costs a pass over the
// whole directory each time; a directory of tens of thousands of messages
// would take hours to build that way.  The generator therefore writes the
// files itself, in the layout the back-end reads: the library's stored
// header encoding, the kludge lines of the control information, the text.
#ifndef BREVEL_BENCH_MSG_DIR_WRITER_H_
#define BREVEL_BENCH_MSG_DIR_WRITER_H_

#include <cstdint>
#include <string>

#include "message_maker.h"

namespace brevel::bench {

// Numbers in a *.MSG directory are 16-bit.
constexpr uint32_t kMostStoredMessages = 65535;

// Creates `dir` (when missing) and writes `count` messages into it.
bool WriteMessageDirectory(const std::string& dir, MessageMaker* maker, uint32_t count);

}  // namespace brevel::bench

#endif  // BREVEL_BENCH_MSG_DIR_WRITER_H_

// The final pass over the rebuilt area: its messages are ordered by date
// (arrived_at, else written_at), the message chain is relinked in that
// order, the UIDs are numbered 1..n and a new index is written.
#ifndef BREVEL_BVFIX_FINAL_PASS_H_
#define BREVEL_BVFIX_FINAL_PASS_H_

#include <cstdint>
#include <string>

#include "core/brevel.h"
#include "platform/large_memory.h"

namespace brevel::bvfix {

// The key by which the pass orders messages: arrived_at, else written_at,
// as a DosStamp (date word high, time word low), so keys compare as dates.
uint32_t DateKey(const MessageHeader& header);

// What the repair knows of the area it has just built, so that the pass
// need not read the whole data file again to learn it: the data file, held
// open (deny all) since the library closed the area, so that nobody can
// have changed it since, and the date key and header UID of every message
// in the order they were stored.  The pass checks this against the
// BaseHeader and the index and walks the chain instead when anything does
// not agree.
struct StoredMessage {
  uint32_t key;         // its DateKey
  uint32_t header_uid;  // the UID its MessageHeader holds; 0: that of its index record
};
struct BuiltArea {
  int data_fd = -1;
  platform::LargeVector<StoredMessage> messages;  // in the order stored
};

// Works on the area `area` (name without extension) with plain file
// operations, through `built->data_fd` when given.  False (message
// printed, exit code 1) on a failure.
//
// The new index is written to the file `new_index` and left there for the
// caller to put in place; without one it is written beside the index
// (NewIndexFile) and renamed over it at the end.  Either way the old index
// stays whole on disk until then.  A chain that ends before num_msg frames
// stops the pass with "Error reading" and leaves the area as the library
// wrote it.  Any number of messages is handled.
bool RunFinalPass(const std::string& area, const BuiltArea* built = nullptr, const std::string& new_index = "");

}  // namespace brevel::bvfix

#endif  // BREVEL_BVFIX_FINAL_PASS_H_

// The final pass over the rebuilt area: its messages are ordered by date
// (arrived_at, else written_at), the message chain is relinked in that
// order, the UIDs are numbered 1..n and a new index is written.
#ifndef BREVEL_BVFIX_FINAL_PASS_H_
#define BREVEL_BVFIX_FINAL_PASS_H_

#include <string>

namespace brevel::bvfix {

// Works on the area `area` (name without extension) with plain file
// operations.  False (message printed, exit code 1) on a failure.
//
// Everything the pass needs (the BaseHeader, the whole chain walk, memory
// for its table) is checked before the index file is emptied: a chain that
// ends before num_msg frames stops the pass with "Error reading" and leaves
// the area as the library wrote it, never with an empty or short index.
// Any number of messages is handled.
bool RunFinalPass(const std::string& area);

}  // namespace brevel::bvfix

#endif  // BREVEL_BVFIX_FINAL_PASS_H_

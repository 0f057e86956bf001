// The walk along one chain of frames (the message chain or the free chain):
// every frame's header printed field by field, each field checked, a prompt
// after every frame with a problem, and a count check at the end.
#ifndef BREVEL_BVINFO_CHAIN_WALK_H_
#define BREVEL_BVINFO_CHAIN_WALK_H_

#include <cstdint>
#include <optional>

#include "native/bv_format.h"
#include "reporter.h"

namespace brevel::bvinfo {

struct ChainSpec {
  const char* list_name = "";  // "message" or "free"
  int32_t head = native::NULL_FRAME;
  int32_t tail = native::NULL_FRAME;
  int index_fd = -1;               // the index file, or -1 for none
  bool check_num_msg = false;      // the chain must end after num_msg frames
  std::optional<uint32_t> expected_count;  // frames the chain should hold
  bool message_checks = false;     // msg_length must hold header and control info
};

enum class WalkResult { kSound, kProblem, kAbort };

WalkResult WalkChain(const ChainSpec& chain, int data_fd, const native::BaseHeader& base,
                     Reporter* reporter);

}  // namespace brevel::bvinfo

#endif  // BREVEL_BVINFO_CHAIN_WALK_H_

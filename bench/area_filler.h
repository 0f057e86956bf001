// Fills an area with generated messages through the library's public
// interface, the way a tosser does: LockArea around batches of new
// messages, and a few kills so that later messages reuse freed frames.
#ifndef BREVEL_BENCH_AREA_FILLER_H_
#define BREVEL_BENCH_AREA_FILLER_H_

#include <cstdint>

#include "core/brevel.h"
#include "message_maker.h"

namespace brevel::bench {

// Messages written between LockArea and UnlockArea.
constexpr uint32_t kBatchMessages = 10000;

// One new message at the end of the area.  False with last_error set.
bool WriteGeneratedMessage(AreaHandle* area, const GeneratedMessage& message);

// Writes `count` new messages in locked batches.  False on the first
// failure, with last_error set.
bool AddMessages(AreaHandle* area, MessageMaker* maker, uint32_t count, uint32_t* serial);

// Kills `kills` messages picked at random, then writes as many new ones so
// that the count is back where it was; first fit reuses some of the freed
// frames and the rest stay on the free chain.
bool KillAndRefill(AreaHandle* area, MessageMaker* maker, Random* random, uint32_t kills,
                   uint32_t* serial);

}  // namespace brevel::bench

#endif  // BREVEL_BENCH_AREA_FILLER_H_

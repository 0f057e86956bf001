// The UIDs that the final pass will give the messages of a repair, known
// before the scan stores the first of them.  The date key of every message
// the scan will salvage is read beforehand, on several threads, each
// walking a part of the damaged file; the UIDs follow from their order.
// Every MessageHeader is then stored with its final UID, where the running
// forecast (UidForecast) misses every message stored before one dated
// earlier than all of them (a message salvaged from garbage with a date of
// 1980, late in the file), and the final pass writes each of those headers
// a second time.
//
// The walk of a part starts at the part's first frame id, which may lie
// inside a message that the walk from the start of the file takes whole.
// The parts are joined where the walks meet, at a frame both handled: from
// there they are the same.  Where the walk from the part before does not
// meet this part's among its first frames, it goes on by itself until it
// does, or to the end of the part.
//
// Only a hint, like the forecast: the final pass still checks every UID.
// When a read or memory fails, nothing is foreseen; and Next checks each
// message's key against the one foreseen for it, and foresees nothing more
// after one that does not match.
#ifndef BREVEL_BVFIX_FORESEEN_UIDS_H_
#define BREVEL_BVFIX_FORESEEN_UIDS_H_

#include <cstddef>
#include <cstdint>

#include "platform/env.h"
#include "platform/large_memory.h"

namespace brevel::bvfix {

// The parts in which ForeseenUids reads a data file of `file_size` bytes,
// one a processor up to kMostParts; 0 where reading them does not pay: a
// file under kForeseeFrom bytes (writing the headers of the whole file
// again costs less than the read), fewer than three processors, or an Env
// that must not be called from several threads at once (a test double).
constexpr int64_t kForeseeFrom = int64_t{256} << 20;
constexpr unsigned kMostParts = 8;
unsigned PartsToForesee(int64_t file_size, const platform::Env& env);

class ForeseenUids {
 public:
  ForeseenUids() = default;

  // Reads the date keys of the messages in the data file `fd` in `parts`
  // parts, each on a thread of its own (the first on this one), each with
  // a scan buffer of `buffer_size` bytes.  Nothing is printed.
  static ForeseenUids Read(int fd, unsigned parts, size_t buffer_size);

  // The DateKeys foreseen, in the order the scan will store the messages.
  const platform::LargeVector<uint32_t>& keys() const { return keys_; }

  // The UID of the next message the scan stores, whose DateKey is `key`;
  // 0 when it is not foreseen (nothing was, or a message before or this
  // one was not the one foreseen).
  uint32_t Next(uint32_t key);

 private:
  platform::LargeVector<uint32_t> keys_;  // in the order stored
  platform::LargeVector<uint32_t> uids_;  // of each, in the same order
  size_t next_ = 0;
  bool off_track_ = false;
};

}  // namespace brevel::bvfix

#endif  // BREVEL_BVFIX_FORESEEN_UIDS_H_

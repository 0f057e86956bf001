// The trial repair of bvfix -n: the whole scan and sort into a scratch area
// in a private directory outside the area's own, removed at the end, and
// the verdict whether the area needs a repair.
#ifndef BREVEL_BVFIX_TRIAL_RUN_H_
#define BREVEL_BVFIX_TRIAL_RUN_H_

#include <cstdint>
#include <string>

#include "frame_scan.h"

namespace brevel::bvfix {

// A directory only this user may enter, under a name nobody can foresee,
// in the directory for temporary files.  When the object goes away every
// file in it is deleted, and then the directory.
class ScratchDirectory {
 public:
  ScratchDirectory() = default;
  ~ScratchDirectory();
  ScratchDirectory(const ScratchDirectory&) = delete;
  ScratchDirectory& operator=(const ScratchDirectory&) = delete;

  // False when no directory can be made.
  bool Create();
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// What the area shows before the scan: whether its BaseHeader passes the
// library's checks and both chains the diagnostic walk with no problem (as
// bvinfo -e judges them), and how many messages its header counts.
struct AreaCondition {
  bool sound = false;
  uint32_t num_msg = 0;
};

// `data_fd` and `index_fd` are the area's data and index files, held open
// by the repair (`index_fd` -1 when the index could not be opened).
AreaCondition ExamineArea(int data_fd, int index_fd, const std::string& area);

// The area needs no repair when it is sound and the scan salvaged exactly
// the messages it counts, with no damaged frame header on the way.
inline bool NeedsRepair(const AreaCondition& condition, const ScanCounters& counters) {
  return !condition.sound || counters.repaired_frames != condition.num_msg || counters.damaged_frames != 0;
}

}  // namespace brevel::bvfix

#endif  // BREVEL_BVFIX_TRIAL_RUN_H_

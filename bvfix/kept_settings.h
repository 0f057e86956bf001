// The settings a repair carries over from the damaged area: the limits
// max_msg, skip_msg and keep_days, and the high-water mark.  The scan
// otherwise makes a new area, whose settings would all be 0: an area
// repaired at night would silently stop purging.
#ifndef BREVEL_BVFIX_KEPT_SETTINGS_H_
#define BREVEL_BVFIX_KEPT_SETTINGS_H_

#include <cstdint>

#include "native/bv_format.h"

namespace brevel::bvfix {

struct KeptSettings {
  bool header_usable = false;  // the damaged BaseHeader passed PlausibleBaseHeader
  uint32_t max_msg = 0;
  uint32_t skip_msg = 0;
  uint16_t keep_days = 0;
  // The mark as a message number: how many messages of the damaged index
  // have a UID at or below the damaged header's high_water.  The final
  // pass gives the k-th message the UID k, so the mark stays between the
  // same messages, as the lastread pointers do.
  uint32_t high_water_number = 0;
  bool high_water_lost = false;  // a mark was set but no index could be read
};

// A BaseHeader as the library writes it: len from 256 to 1023, sz_bvhdr
// 28 and both reserved stretches zero.  A header overwritten by anything
// else (text, another frame, zeros) fails at least one of these, and then
// none of its values is believed.
bool PlausibleBaseHeader(const native::BaseHeader& header);

// Reads the BaseHeader at the start of the damaged data file `data_fd`
// and, for the high-water mark, the area's index file `index_fd` (-1 when
// it could not be opened).
KeptSettings ReadKeptSettings(int data_fd, int index_fd);

}  // namespace brevel::bvfix

#endif  // BREVEL_BVFIX_KEPT_SETTINGS_H_

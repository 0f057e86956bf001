// Damages a copy of a native area the way crashes and bad disks do, so that
// the repair program has real work: broken chain links, orphaned message
// frames, frame ids wiped, garbage (with stray frame ids) written into
// texts, a scrambled BaseHeader and index records overwritten.
#ifndef BREVEL_BENCH_AREA_DAMAGE_H_
#define BREVEL_BENCH_AREA_DAMAGE_H_

#include <cstdint>
#include <string>

namespace brevel::bench {

struct DamageReport {
  uint32_t frames = 0;          // frames walked back to back
  uint32_t broken_links = 0;    // next_frame or prev_frame set to garbage
  uint32_t orphans = 0;         // message frames the chain now skips
  uint32_t wiped_ids = 0;       // frame ids overwritten
  uint32_t garbage = 0;         // stretches of garbage written into texts
  uint32_t index_records = 0;   // index records overwritten
};

// Damages the area at `base_path` (.bvd and .bvi) in place.  False when its
// files cannot be read or written.
bool DamageArea(const std::string& base_path, uint64_t seed, DamageReport* report);

}  // namespace brevel::bench

#endif  // BREVEL_BENCH_AREA_DAMAGE_H_

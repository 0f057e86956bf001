/*
 * Gathers every broken rule into one list, going on after a failure: general invariants and the
 * reader's complaint first, then index size, UIDs and date order.
 */
#include "rebuilt_area_check.h"

#include "util/area_checker.h"
#include "util/area_reader.h"

namespace brevel::bvfix {

uint32_t RebuildSortKey(const MessageHeader& header) {
  const DosStamp& stamp =
      (header.arrived_at.date != 0 || header.arrived_at.time != 0) ? header.arrived_at : header.written_at;
  // The date fills the high 16 bits, so it outranks the time: date 2, time 0 gives 0x20000, above
  // date 1, time 0xFFFF at 0x1FFFF.
  return (static_cast<uint32_t>(stamp.date) << 16) | stamp.time;
}

std::vector<std::string> CheckRebuiltArea(const std::string& base_path) {
  std::vector<std::string> problems = testing::CheckAreaInvariants(base_path);
  const testing::AreaContents area = testing::ReadArea(base_path);
  if (!area.problem.empty()) problems.push_back("reader: " + area.problem);
  const size_t n = area.messages.size();
  if (area.index.size() != n) {
    problems.push_back("index holds " + std::to_string(area.index.size()) + " records for " +
                       std::to_string(n) + " messages");
  }
  for (size_t i = 0; i < area.index.size(); ++i) {
    if (area.index[i].umsgid != i + 1) problems.push_back("record " + std::to_string(i + 1) + " has a UID out of 1..n");
  }
  // For an empty area the next UID must be 1.
  if (area.base.uid != n + 1) problems.push_back("next uid " + std::to_string(area.base.uid));
  // Equal keys pass; with fewer than two messages there is no pair to compare.
  for (size_t i = 1; i < n; ++i) {
    if (RebuildSortKey(area.messages[i - 1].message) > RebuildSortKey(area.messages[i].message)) {
      problems.push_back("message " + std::to_string(i + 1) + " is older than the one before it");
    }
  }
  return problems;
}

}  // namespace brevel::bvfix

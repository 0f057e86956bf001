// Sorting a table that is mostly in order already, such as the messages of
// an area by date: a tosser stores them as they arrive, but for a few
// written into frames freed earlier in the file.  The entries out of order
// are taken out, sorted alone and merged back from the end, so that a whole
// sort is paid only for those.  When a few entries rise above the ones
// after them, those few are taken out, not every entry behind them.
#ifndef BREVEL_BVFIX_SORT_NEARLY_SORTED_H_
#define BREVEL_BVFIX_SORT_NEARLY_SORTED_H_

#include <algorithm>
#include <cstddef>
#include <new>

#include "platform/large_memory.h"

namespace brevel::bvfix {

// The longest rise of entries taken out to keep the one after them.
constexpr size_t kLongestRiseTakenOut = 16;

// Sorts `table` by `less`, a strict total order (no two entries equal), so
// that the result is the one std::sort gives.  Without memory for the
// entries taken out, the whole table is sorted in place.
template <typename T, typename Less>
void SortNearlySorted(platform::LargeVector<T>* table, Less less) {
  platform::LargeVector<T>& t = *table;
  platform::LargeVector<T> out;
  size_t kept = 0;  // t[0, kept) is in order; kept + out.size() entries seen
  for (size_t i = 0; i < t.size(); ++i) {
    // Room for a whole rise and the entry before anything moves, so that
    // a failed allocation finds every entry in `t` or `out`.
    if (out.capacity() < out.size() + kLongestRiseTakenOut + 1) {
      try {
        out.reserve(std::max(2 * out.capacity(), out.size() + kLongestRiseTakenOut + 1));
      } catch (const std::bad_alloc&) {
        std::copy(out.begin(), out.end(), t.begin() + static_cast<std::ptrdiff_t>(kept));
        std::sort(t.begin(), t.end(), less);
        return;
      }
    }
    const T entry = t[i];
    size_t rise = 0;  // kept entries above this one, at the end of the kept ones
    while (rise < kept && rise <= kLongestRiseTakenOut && less(entry, t[kept - 1 - rise])) ++rise;
    if (rise <= kLongestRiseTakenOut) {
      for (; rise > 0; --rise) out.push_back(t[--kept]);
      t[kept++] = entry;
    } else {
      out.push_back(entry);
    }
  }
  if (out.empty()) return;
  std::sort(out.begin(), out.end(), less);
  size_t from_kept = kept;
  size_t from_out = out.size();
  size_t to = t.size();
  while (from_out > 0) {
    if (from_kept > 0 && less(out[from_out - 1], t[from_kept - 1])) {
      t[--to] = t[--from_kept];
    } else {
      t[--to] = out[--from_out];
    }
  }
}

}  // namespace brevel::bvfix

#endif  // BREVEL_BVFIX_SORT_NEARLY_SORTED_H_

// The sort for tables mostly in order: every shape of table gives what
// std::sort gives.
#include "sort_nearly_sorted.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <random>
#include <string>
#include <utility>
#include <vector>

namespace brevel::bvfix {
namespace {

// (key, place): equal keys keep their places, as dates keep chain order.
using Entry = std::pair<uint32_t, uint32_t>;

// Pairs a key with its index, so no two entries of a table are equal and std::sort has a single
// possible result. Comparing whole tables therefore also checks that equal keys kept their places.
platform::LargeVector<Entry> WithPlaces(const std::vector<uint32_t>& keys) {
  platform::LargeVector<Entry> table;
  for (uint32_t i = 0; i < keys.size(); ++i) table.emplace_back(keys[i], i);
  return table;
}

TEST(SortNearlySortedTest, EveryShapeComesOutAsAWholeSortHasIt) {
  std::mt19937 random(7);
  const auto rising = [](size_t n) {
    std::vector<uint32_t> keys(n);
    for (size_t i = 0; i < n; ++i) keys[i] = static_cast<uint32_t>(10 * i);
    return keys;
  };
  // A run of `count` keys far above their neighbours, at `at`.
  const auto high_run = [&](size_t count, size_t at) {
    // The rising keys end at 19990, so a run from 1000000 up lies above all of them while still
    // rising within itself. at + count may reach 2000 but not pass it: 1995 + 5 just fits.
    std::vector<uint32_t> keys = rising(2000);
    for (size_t i = 0; i < count; ++i) keys[at + i] = 1000000 + static_cast<uint32_t>(i);
    return keys;
  };
  struct Case {
    std::string name;
    std::vector<uint32_t> keys;
  };
  std::vector<Case> cases = {
      {"empty", {}},
      {"one", {5}},
      {"in order", rising(3000)},
      {"one high", high_run(1, 100)},
      {"the longest rise taken out", high_run(kLongestRiseTakenOut, 100)},
      {"a rise one longer", high_run(kLongestRiseTakenOut + 1, 100)},
      {"a long rise", high_run(300, 100)},
      {"a rise at the end", high_run(5, 1995)},
      {"reversed", {}},
      {"all equal", std::vector<uint32_t>(500, 42)},
      {"random", {}},
      {"in order, one in ten anywhere", rising(5000)},
  };
  // Cases are filled by position: 8 is "reversed", 10 "random" and 11 "one in ten anywhere". A
  // case inserted ahead of them shifts these numbers.
  cases[8].keys = rising(1000);
  std::reverse(cases[8].keys.begin(), cases[8].keys.end());
  // 4000 keys out of 1000 values must repeat some.
  for (int i = 0; i < 4000; ++i) cases[10].keys.push_back(random() % 1000);
  // The range matches that of rising(5000), which ends at 49990, so a changed key may belong far
  // ahead of its place or far behind it.
  for (uint32_t& key : cases[11].keys) {
    if (random() % 10 == 0) key = static_cast<uint32_t>(random() % 50000);
  }
  for (Case& c : cases) {
    platform::LargeVector<Entry> expected = WithPlaces(c.keys);
    std::sort(expected.begin(), expected.end());
    platform::LargeVector<Entry> table = WithPlaces(c.keys);
    SortNearlySorted(&table, std::less<Entry>());
    EXPECT_TRUE(table == expected) << c.name;
  }
}

}  // namespace
}  // namespace brevel::bvfix

#include "uid_forecast.h"

#include <algorithm>
#include <functional>
#include <new>

namespace brevel::bvfix {

uint32_t UidForecast::Next(uint32_t key) {
  const uint32_t number = stored_++;
  if (given_up_) return kFirstUid + number;

  // The recent messages later than this one.
  const uint32_t known = std::min(number, kRecentKeys);
  uint32_t above = 0;
  if (!highest_.empty() && RecentKey(highest_.front()) > key) {
    for (uint32_t i = 0; i < known; ++i) above += recent_[i] > key ? 1 : 0;
  }

  // This one takes the place of the oldest; the least recent key is then
  // the floor.
  const bool full = known == kRecentKeys;
  const uint32_t oldest = recent_[number % kRecentKeys];
  if (full) {
    const uint32_t leaving = number - kRecentKeys;
    if (highest_.front() == leaving) highest_.pop_front();
    if (lowest_.front() == leaving) lowest_.pop_front();
  }
  recent_[number % kRecentKeys] = key;
  while (!highest_.empty() && RecentKey(highest_.back()) <= key) highest_.pop_back();
  highest_.push_back(number);
  while (!lowest_.empty() && RecentKey(lowest_.back()) >= key) lowest_.pop_back();
  lowest_.push_back(number);
  const uint32_t floor = RecentKey(lowest_.front());

  // Older keys at or below every recent one are not expected above a
  // coming message.  The older keys kept lie mostly above this one.
  while (!later_.empty() && later_.back() <= floor) later_.pop_back();
  if (later_.empty() || later_.back() > key) {
    above += static_cast<uint32_t>(later_.size());
  } else {
    above += static_cast<uint32_t>(std::lower_bound(later_.begin(), later_.end(), key, std::greater<>()) -
                                   later_.begin());
  }

  bool out_of_memory = false;
  if (full && oldest > floor) {
    try {
      later_.insert(std::lower_bound(later_.begin(), later_.end(), oldest, std::greater<>()), oldest);
    } catch (const std::bad_alloc&) {
      out_of_memory = true;
    }
  }
  if (out_of_memory || later_.size() > std::max<size_t>(kMostLaterKeys, stored_ / kMessagesPerLaterKey)) {
    given_up_ = true;
    std::deque<uint32_t>().swap(later_);
  }
  return kFirstUid + number - above;
}

}  // namespace brevel::bvfix

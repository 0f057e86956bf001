// The UID forecast against the places a sort by date gives: right for every
// message of an area filled as mail arrived but the late ones, right again
// after a message out of line, and the file order once the dates are past
// forecasting.
#include "uid_forecast.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <cstdint>
#include <numeric>
#include <random>
#include <string>
#include <vector>

namespace brevel::bvfix {
namespace {

// The UID each message gets when the messages are numbered from kFirstUid
// by date, equal dates in the order stored.
std::vector<uint32_t> UidsByDate(const std::vector<uint32_t>& keys) {
  std::vector<uint32_t> order(keys.size());
  std::iota(order.begin(), order.end(), 0);
  std::stable_sort(order.begin(), order.end(), [&](uint32_t a, uint32_t b) { return keys[a] < keys[b]; });
  std::vector<uint32_t> uids(keys.size());
  for (uint32_t place = 0; place < order.size(); ++place) uids[order[place]] = kFirstUid + place;
  return uids;
}

std::vector<uint32_t> Forecasts(const std::vector<uint32_t>& keys) {
  UidForecast forecast;
  std::vector<uint32_t> uids;
  for (uint32_t key : keys) uids.push_back(forecast.Next(key));
  return uids;
}

// Rising dates, two messages to each date, with `late` messages among them
// whose dates lie past the last of the others, in no order of their own:
// the mail that a tosser wrote into frames that a purge had freed earlier
// in the file.
std::vector<uint32_t> TosserArea(size_t n, size_t late, std::mt19937* random) {
  std::vector<uint32_t> keys(n);
  for (size_t i = 0; i < n; ++i) keys[i] = 1000 + static_cast<uint32_t>(i / 2);
  for (size_t i = 0; i < late; ++i) {
    keys[(*random)() % n] = 1000000 + static_cast<uint32_t>((*random)() % 50);
  }
  return keys;
}

TEST(UidForecastTest, EveryMessageInLineIsForeseen) {
  std::mt19937 random(11);
  struct Case {
    std::string name;
    std::vector<uint32_t> keys;
  };
  const std::vector<Case> cases = {
      {"in date order", TosserArea(3000, 0, &random)},
      {"one late message", TosserArea(3000, 1, &random)},
      {"late messages in no order", TosserArea(3000, 60, &random)},
      {"hundreds of late messages", TosserArea(20000, 400, &random)},
      {"every date the same", std::vector<uint32_t>(500, 7)},
      {"a batch of late messages", [] {
         std::vector<uint32_t> keys;
         for (uint32_t i = 0; i < 100; ++i) keys.push_back(i);
         for (uint32_t i = 0; i < 30; ++i) keys.push_back(5000 + i);
         for (uint32_t i = 100; i < 200; ++i) keys.push_back(i);
         return keys;
       }()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::vector<uint32_t> forecast = Forecasts(c.keys);
    const std::vector<uint32_t> by_date = UidsByDate(c.keys);
    // A late message itself cannot be foreseen: the ones stored after it
    // go before it.
    uint32_t least_after = UINT32_MAX;
    size_t foreseeable = 0;
    for (size_t i = c.keys.size(); i-- > 0;) {
      if (c.keys[i] <= least_after) {
        ++foreseeable;
        ASSERT_EQ(forecast[i], by_date[i]) << "message " << i;
      }
      least_after = std::min(least_after, c.keys[i]);
    }
    EXPECT_GT(foreseeable, c.keys.size() * 3 / 4);
  }
}

// A message dated before the ones stored ahead of it (a date of 0, or a
// clock set wrong): the forecasts of those and of itself are wrong, and
// every one after it is right again.
TEST(UidForecastTest, AfterAMessageDatedTooEarlyTheForecastIsRightAgain) {
  std::vector<uint32_t> keys;
  for (uint32_t i = 0; i < 300; ++i) keys.push_back(100 + i);
  const size_t early_at = 150;
  keys[early_at] = 0;
  const std::vector<uint32_t> forecast = Forecasts(keys);
  const std::vector<uint32_t> by_date = UidsByDate(keys);
  EXPECT_NE(forecast[early_at], by_date[early_at]);
  EXPECT_NE(forecast[0], by_date[0]);
  for (size_t i = early_at + 1; i < keys.size(); ++i) {
    ASSERT_EQ(forecast[i], by_date[i]) << "message " << i;
  }
}

// In shuffled dates the keys the forecast would need to keep grow with
// the messages; it stops keeping them and forecasts the file order.
TEST(UidForecastTest, ShuffledDatesEndInTheFileOrder) {
  std::mt19937 random(3);
  std::vector<uint32_t> keys(30000);
  for (uint32_t& key : keys) key = random();
  const std::vector<uint32_t> forecast = Forecasts(keys);
  for (size_t i = keys.size() - 1000; i < keys.size(); ++i) {
    ASSERT_EQ(forecast[i], kFirstUid + i) << "message " << i;
  }
}

}  // namespace
}  // namespace brevel::bvfix

// The UID that the final pass will give a message, forecast while the
// repair stores the messages in the order of the damaged file.  The pass
// numbers the messages 1..n by date, and every MessageHeader must then
// hold its message's UID: a header stored with the right one already need
// not be written a second time.
//
// The forecast of a message is the first UID plus the number of messages
// stored before it with no later date.  That is its place in date order
// when no message stored after it has an earlier date.  In an area that a
// tosser filled as the mail arrived, the dates follow the file but for the
// messages written into frames freed earlier in the file: those come late
// in date order, and every message stored after them is forecast right.
// Dates that each of the last kRecentKeys messages has passed are
// forgotten, so a batch of more late messages than that in a row, or a
// message dated before the recent ones, throws the forecast off for a
// while; in shuffled dates nearly every forecast is wrong.
//
// A wrong forecast costs a write in the final pass, never a wrong UID: the
// pass compares each header's UID with the one it gives.
#ifndef BREVEL_BVFIX_UID_FORECAST_H_
#define BREVEL_BVFIX_UID_FORECAST_H_

#include <cstddef>
#include <cstdint>
#include <deque>

namespace brevel::bvfix {

// The UID the final pass gives the first message in date order.
constexpr uint32_t kFirstUid = 1;

class UidForecast {
 public:
  // The forecast for the next message stored, whose date key (DateKey) is
  // `key`.
  // Without memory for the keys it keeps, the forecast is the file order
  // from then on.
  uint32_t Next(uint32_t key);

 private:
  // The keys of the last kRecentKeys messages are kept as they are; an
  // older key is kept only while it lies above all of them.  A message
  // below every recent key is out of line and not foreseen.
  static constexpr uint32_t kRecentKeys = 32;
  // In an area whose dates are shuffled nearly every forecast is wrong and
  // the keys kept would only grow: past this many, and past one for every
  // kMessagesPerLaterKey messages, the forecast is the file order.
  static constexpr size_t kMostLaterKeys = 1024;
  static constexpr size_t kMessagesPerLaterKey = 32;

  // Numbers of recent messages, oldest first, at most kRecentKeys.
  class RecentRing {
   public:
    bool empty() const { return size_ == 0; }
    uint32_t front() const { return numbers_[head_]; }
    uint32_t back() const { return numbers_[(head_ + size_ - 1) % kRecentKeys]; }
    void pop_front() {
      head_ = (head_ + 1) % kRecentKeys;
      --size_;
    }
    void pop_back() { --size_; }
    void push_back(uint32_t number) { numbers_[(head_ + size_++) % kRecentKeys] = number; }

   private:
    uint32_t numbers_[kRecentKeys] = {};
    uint32_t head_ = 0;
    uint32_t size_ = 0;
  };

  uint32_t RecentKey(uint32_t number) const { return recent_[number % kRecentKeys]; }

  uint32_t stored_ = 0;  // messages forecast so far
  uint32_t recent_[kRecentKeys] = {};  // the key of message n at n % kRecentKeys
  // The recent messages that no later recent one reaches (so the first has
  // the largest key) and those no later recent one goes below (the first
  // has the least): most messages are later than every recent one, and
  // then neither needs a look at all of them.
  RecentRing highest_;
  RecentRing lowest_;
  // The older keys still kept, largest first.  A message later than all of
  // them goes in at the front, the least are dropped from the back: a
  // deque moves neither.
  std::deque<uint32_t> later_;
  bool given_up_ = false;
};

}  // namespace brevel::bvfix

#endif  // BREVEL_BVFIX_UID_FORECAST_H_

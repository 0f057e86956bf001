#include "foreseen_uids.h"

#include <algorithm>
#include <limits>
#include <new>
#include <system_error>
#include <thread>
#include <vector>

#include "final_pass.h"
#include "frame_scan.h"
#include "platform/env.h"
#include "sort_nearly_sorted.h"
#include "uid_forecast.h"

namespace brevel::bvfix {
namespace {

// A frame that the walk of a part handled, and how many messages it had
// stored before it.
struct Head {
  int64_t frame;
  size_t messages_before;
};

// The first frames a part's walk handles, where the walk from the part
// before is looked for: the walks mostly meet at the first or second.
constexpr size_t kHeads = 64;

struct Part {
  int64_t start = 0;
  int64_t until = 0;  // the next part's start: the walk stops at a frame there or past it
  platform::LargeBytes buffer;
  platform::LargeVector<uint32_t> keys;
  std::vector<Head> heads;
  WalkEnd end = WalkEnd::kFailed;
  int64_t stopped_at = -1;
};

bool Append(platform::LargeVector<uint32_t>* keys, uint32_t key) {
  try {
    keys->push_back(key);
    return true;
  } catch (const std::bad_alloc&) {
    return false;
  } catch (const std::length_error&) {
    return false;
  }
}

// Keeps the keys of a part's messages and its first frames.
class PartSink : public MessageSink {
 public:
  explicit PartSink(Part* part) : part_(part) {}
  bool Reached(int64_t frame) override {
    if (frame >= part_->until) return false;
    if (part_->heads.size() < kHeads) part_->heads.push_back(Head{frame, part_->keys.size()});
    return true;
  }
  // Without memory for the key the walk fails, and nothing is foreseen.
  bool Store(const SalvagedMessage& message) override { return Append(&part_->keys, DateKey(message.header)); }

 private:
  Part* part_;
};

// The walk from the end of one part into the next, until it meets a frame
// that the next part's walk handled first, or passes the part.
class JoinSink : public MessageSink {
 public:
  JoinSink(const Part& part, platform::LargeVector<uint32_t>* keys) : part_(part), keys_(keys) {}
  bool Reached(int64_t frame) override {
    if (frame >= part_.until) return false;
    const auto head = std::lower_bound(part_.heads.begin(), part_.heads.end(), frame,
                                       [](const Head& h, int64_t f) { return h.frame < f; });
    if (head != part_.heads.end() && head->frame == frame) {
      met_ = head;
      return false;
    }
    return true;
  }
  bool Store(const SalvagedMessage& message) override { return Append(keys_, DateKey(message.header)); }
  // The head where the walks met, or nullptr.
  const Head* met() const { return met_ != part_.heads.end() ? &*met_ : nullptr; }

 private:
  const Part& part_;
  platform::LargeVector<uint32_t>* keys_;
  std::vector<Head>::const_iterator met_ = part_.heads.end();
};

void WalkPart(int fd, Part* part) {
  PartSink sink(part);
  ScanCounters counters;
  part->end = WalkFrames(fd, part->buffer.data(), part->buffer.capacity(), part->start, &sink, &counters,
                         &part->stopped_at, false);
}

// The keys of the walk from the start of the file, put together from the
// parts' walks; false when a walk failed.
bool JoinParts(int fd, std::vector<Part>* parts, platform::LargeVector<uint32_t>* keys) {
  Part& first = (*parts)[0];
  if (first.end == WalkEnd::kFailed) return false;
  keys->swap(first.keys);
  // Where the walk from the start goes on: a frame at or past the next
  // part's start, or -1 at the end of the file.
  int64_t next = first.end == WalkEnd::kStopped ? first.stopped_at : -1;
  for (size_t k = 1; k < parts->size() && next >= 0; ++k) {
    Part& part = (*parts)[k];
    if (part.end == WalkEnd::kFailed) return false;
    JoinSink join(part, keys);
    ScanCounters counters;
    int64_t stopped_at = -1;
    const WalkEnd end = WalkFrames(fd, first.buffer.data(), first.buffer.capacity(), next, &join, &counters,
                                   &stopped_at, false);
    if (end == WalkEnd::kFailed) return false;
    if (end == WalkEnd::kEndOfFile) return true;
    if (join.met() == nullptr) {
      next = stopped_at;  // the walk passed the whole part by
      continue;
    }
    try {
      keys->insert(keys->end(), part.keys.begin() + static_cast<std::ptrdiff_t>(join.met()->messages_before),
                   part.keys.end());
    } catch (const std::bad_alloc&) {
      return false;
    } catch (const std::length_error&) {
      return false;
    }
    platform::LargeVector<uint32_t>().swap(part.keys);
    next = part.end == WalkEnd::kStopped ? part.stopped_at : -1;
  }
  return true;
}

}  // namespace

unsigned PartsToForesee(int64_t file_size, const platform::Env& env) {
  const unsigned processors = env.ProcessorsAvailable();
  if (file_size < kForeseeFrom || processors < 3 || !env.SafeForConcurrentTransfers()) return 0;
  return std::min(processors, kMostParts);
}

ForeseenUids ForeseenUids::Read(int fd, unsigned parts_wanted, size_t buffer_size) {
  ForeseenUids foreseen;
  const int64_t file_size = std::max<int64_t>(platform::GetEnv()->FileSize(fd), 0);
  const unsigned count = std::max(parts_wanted, 1u);
  std::vector<Part> parts;
  try {
    parts.resize(count);
    for (unsigned k = 0; k < count; ++k) {
      Part& part = parts[k];
      part.start = file_size / count * k;
      part.until = k + 1 < count ? file_size / count * (k + 1) : std::numeric_limits<int64_t>::max();
      part.buffer = platform::LargeBytes(buffer_size);
      if (part.buffer.data() == nullptr) return foreseen;
      part.heads.reserve(kHeads);
    }
  } catch (const std::bad_alloc&) {
    return foreseen;
  }

  std::vector<std::thread> threads;
  for (unsigned k = 1; k < count; ++k) {
    try {
      threads.emplace_back(WalkPart, fd, &parts[k]);
    } catch (const std::system_error&) {
      WalkPart(fd, &parts[k]);  // no thread to be had: walked here
    }
  }
  WalkPart(fd, &parts[0]);
  for (std::thread& thread : threads) thread.join();

  platform::LargeVector<uint32_t> keys;
  if (!JoinParts(fd, &parts, &keys)) return foreseen;
  parts.clear();
  if (keys.size() >= std::numeric_limits<uint32_t>::max()) return foreseen;

  // The pass numbers the messages by date, equal dates in the order stored.
  platform::LargeVector<uint64_t> order;
  platform::LargeVector<uint32_t> uids;
  try {
    order.resize(keys.size());
    uids.resize(keys.size());
  } catch (const std::bad_alloc&) {
    return foreseen;
  }
  for (size_t i = 0; i < keys.size(); ++i) order[i] = (static_cast<uint64_t>(keys[i]) << 32) | i;
  SortNearlySorted(&order, [](uint64_t a, uint64_t b) { return a < b; });
  for (size_t rank = 0; rank < order.size(); ++rank) {
    uids[static_cast<uint32_t>(order[rank])] = kFirstUid + static_cast<uint32_t>(rank);
  }
  foreseen.keys_.swap(keys);
  foreseen.uids_.swap(uids);
  return foreseen;
}

uint32_t ForeseenUids::Next(uint32_t key) {
  if (off_track_ || next_ >= keys_.size() || keys_[next_] != key) {
    off_track_ = true;
    return 0;
  }
  return uids_[next_++];
}

}  // namespace brevel::bvfix

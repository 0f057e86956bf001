// Micro-benchmarks of the library's native back-end on generated messages.
// Each works in its own directory below the current one, removed at the end.
#include <benchmark/benchmark.h>

#include <filesystem>
#include <string>
#include <vector>

#include "area_filler.h"
#include "core/brevel.h"
#include "message_maker.h"

namespace brevel::bench {
namespace {

constexpr uint64_t kSeed = 77;

// A scratch directory, removed with everything in it.
class ScratchDir {
 public:
  explicit ScratchDir(const std::string& name) : path_("library_bench." + name) {
    std::filesystem::remove_all(path_);
    std::filesystem::create_directories(path_);
  }
  ~ScratchDir() { std::filesystem::remove_all(path_); }
  std::string Area(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

AreaHandle* NewArea(const std::string& path, uint32_t messages, benchmark::State& state) {
  AreaHandle* area = OpenArea(path.c_str(), OPEN_CREATE, AREA_TYPE_NATIVE);
  MessageMaker maker(kSeed);
  uint32_t serial = 1;
  if (area == nullptr || !AddMessages(area, &maker, messages, &serial)) {
    state.SkipWithError("cannot build the area");
  }
  return area;
}

// Generated messages, made before the clock runs.
std::vector<GeneratedMessage> Messages(uint32_t count) {
  MessageMaker maker(kSeed);
  std::vector<GeneratedMessage> messages;
  messages.reserve(count);
  for (uint32_t i = 0; i < count; ++i) messages.push_back(maker.Next(i + 1));
  return messages;
}

// Creating an area and writing N messages into it under one LockArea.
void BM_WriteUnderLock(benchmark::State& state) {
  const uint32_t count = static_cast<uint32_t>(state.range(0));
  const std::vector<GeneratedMessage> messages = Messages(count);
  ScratchDir dir("write");
  for (auto _ : state) {
    AreaHandle* area = OpenArea(dir.Area("area").c_str(), OPEN_CREATE, AREA_TYPE_NATIVE);
    if (area == nullptr || area->ops->LockArea(area) != 0) {
      state.SkipWithError("cannot create the area");
      break;
    }
    for (const GeneratedMessage& message : messages) {
      if (!WriteGeneratedMessage(area, message)) state.SkipWithError("write failed");
    }
    area->ops->CloseArea(area);
  }
  state.SetItemsProcessed(state.iterations() * count);
}
BENCHMARK(BM_WriteUnderLock)->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond);

// Reading every message, header, control information and text, in order.
void BM_ReadInOrder(benchmark::State& state) {
  const uint32_t count = static_cast<uint32_t>(state.range(0));
  ScratchDir dir("read");
  AreaHandle* area = NewArea(dir.Area("area"), count, state);
  if (area == nullptr) return;
  std::vector<uint8_t> text(kLongestText), control(256);
  for (auto _ : state) {
    for (uint32_t n = 1; n <= area->num_msg; ++n) {
      MsgHandle* msg = area->ops->OpenMessage(area, MODE_READ, n);
      if (msg == nullptr) {
        state.SkipWithError("open failed");
        break;
      }
      MessageHeader header;
      benchmark::DoNotOptimize(area->ops->ReadMessage(msg, &header, 0, kLongestText, text.data(),
                                                      static_cast<uint32_t>(control.size()),
                                                      control.data()));
      area->ops->CloseMessage(msg);
    }
  }
  state.SetItemsProcessed(state.iterations() * count);
  area->ops->CloseArea(area);
}
BENCHMARK(BM_ReadInOrder)->Arg(10000)->Unit(benchmark::kMillisecond);

// UidToNumber under LockArea: the index is in memory, each lookup a binary
// search.
void BM_UidToNumberLocked(benchmark::State& state) {
  const uint32_t count = static_cast<uint32_t>(state.range(0));
  ScratchDir dir("uid");
  AreaHandle* area = NewArea(dir.Area("area"), count, state);
  if (area == nullptr) return;
  area->ops->LockArea(area);
  Random random(kSeed);
  for (auto _ : state) {
    const uint32_t uid = 1 + random.Below(count);
    benchmark::DoNotOptimize(area->ops->UidToNumber(area, uid, LOOKUP_EXACT));
  }
  area->ops->CloseArea(area);
}
BENCHMARK(BM_UidToNumberLocked)->Arg(10000)->Arg(100000);

// Killing the first message of a large area outside LockArea: the index
// file's tail moves down by one record.
void BM_KillFirstMessage(benchmark::State& state) {
  const uint32_t count = static_cast<uint32_t>(state.range(0));
  ScratchDir dir("kill");
  AreaHandle* area = NewArea(dir.Area("area"), count, state);
  if (area == nullptr) return;
  for (auto _ : state) {
    if (area->num_msg == 0 || area->ops->KillMessage(area, 1) != 0) {
      state.SkipWithError("kill failed");
      break;
    }
  }
  area->ops->CloseArea(area);
}
BENCHMARK(BM_KillFirstMessage)->Arg(100000)->Iterations(500)->Unit(benchmark::kMicrosecond);

// A new message in a full area: the purge against max_msg removes the
// oldest message first.
void BM_PurgeAgainstMaxMsg(benchmark::State& state) {
  const uint32_t count = static_cast<uint32_t>(state.range(0));
  ScratchDir dir("purge");
  AreaHandle* area = NewArea(dir.Area("area"), count, state);
  if (area == nullptr) return;
  SetAreaLimits(area, count, 0xFFFFFFFFu, 0xFFFFFFFFu);
  MessageMaker maker(kSeed + 1);
  uint32_t serial = count + 1;
  for (auto _ : state) {
    if (!WriteGeneratedMessage(area, maker.Next(serial++))) {
      state.SkipWithError("write failed");
      break;
    }
  }
  if (area->num_msg != count) state.SkipWithError("the purge did not keep max_msg messages");
  area->ops->CloseArea(area);
}
BENCHMARK(BM_PurgeAgainstMaxMsg)->Arg(10000)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace brevel::bench

BENCHMARK_MAIN();

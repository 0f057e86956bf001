// bvgen: builds the areas that the benchmarks run on.
//
//   bvgen native <base> <count> [seed] [text KiB]
//                                        native area with lastread file;
//                                        texts of 1 KiB on average, or of
//                                        the mean given (1 to 32)
//   bvgen shuffled <base> <count> [seed] [text KiB]
//                                        the same with dates in no order
//   bvgen msgdir <dir> <count> [seed]    *.MSG directory (at most 65535)
//   bvgen damage <base> [seed]           damages a native area in place
//   bvgen warm <MiB>                     takes that much memory, touches
//                                        every page and gives it back
//
// Everything is written through the library (or, for the damage, the
// platform layer), from a seeded generator: the same arguments give the
// same files.
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "area_damage.h"
#include "area_filler.h"
#include "core/brevel.h"
#include "core/coding.h"
#include "message_maker.h"
#include "msg_dir_writer.h"
#include "platform/env.h"
#include "platform/large_memory.h"

namespace brevel::bench {
namespace {

constexpr uint64_t kDefaultSeed = 1011;
constexpr uint32_t kLastreadUsers = 64;
// One message in so many is killed (at most kMostKills), leaving frames on
// the free chain.
constexpr uint32_t kKillEvery = 100;
constexpr uint32_t kMostKills = 1000;
// The largest mean text length of `native` and `shuffled`, in KiB.
constexpr uint64_t kMostTextKib = 32;

int Usage() {
  std::printf(
      "usage: bvgen native <base> <count> [seed] [text KiB]\n"
      "       bvgen shuffled <base> <count> [seed] [text KiB]\n"
      "       bvgen msgdir <dir> <count> [seed]\n"
      "       bvgen damage <base> [seed]\n"
      "       bvgen warm <MiB>\n");
  return 1;
}

bool ParseNumber(const char* text, uint64_t* value) {
  char* end = nullptr;
  *value = std::strtoull(text, &end, 10);
  return *text != '\0' && *end == '\0';
}

// One lastread pointer per user: the UID of a message somewhere in the
// area, or 0 for a user who has read nothing.
bool WriteLastread(AreaHandle* area, const std::string& base, Random* random) {
  std::vector<uint8_t> bytes(kLastreadUsers * 4);
  for (uint32_t user = 0; user < kLastreadUsers; ++user) {
    uint32_t uid = 0;
    if (area->num_msg != 0 && user % 8 != 0) {
      uid = area->ops->NumberToUid(area, 1 + random->Below(area->num_msg));
      if (uid == 0xFFFFFFFFu) return false;
    }
    EncodeU32(bytes.data() + 4 * user, uid);
  }
  platform::Env* env = platform::GetEnv();
  platform::OpenOptions options;
  options.access = platform::Access::kWrite;
  options.create = true;
  options.truncate = true;
  const int fd = env->Open(base + ".bvl", options);
  if (fd < 0) return false;
  const bool ok = env->Write(fd, bytes.data(), bytes.size()) == static_cast<int64_t>(bytes.size());
  return env->Close(fd) == 0 && ok;
}

int MakeNativeArea(const std::string& name, uint32_t count, uint64_t seed, DateOrder dates, uint32_t text_kib) {
  AreaHandle* area = OpenArea(name.c_str(), OPEN_CREATE, AREA_TYPE_NATIVE);
  if (area == nullptr) {
    std::printf("bvgen: cannot create %s (error %d)\n", name.c_str(), last_error);
    return 1;
  }
  MessageMaker maker(seed, dates, text_kib);
  Random random(seed ^ 0x5EEDu);
  uint32_t serial = 1;
  const uint32_t kills = std::min(count / kKillEvery, kMostKills);
  bool ok = AddMessages(area, &maker, count, &serial) &&
            KillAndRefill(area, &maker, &random, kills, &serial) &&
            WriteLastread(area, name, &random);
  if (!ok) std::printf("bvgen: writing %s failed (error %d)\n", name.c_str(), last_error);
  const uint32_t written = area->num_msg;
  if (area->ops->CloseArea(area) != 0) ok = false;
  if (ok) {
    std::printf("%s: %" PRIu32 " messages, %" PRIu32 " killed and rewritten\n", name.c_str(),
                written, kills);
  }
  return ok ? 0 : 1;
}

int MakeMessageDirectory(const std::string& dir, uint32_t count, uint64_t seed) {
  MessageMaker maker(seed);
  if (!WriteMessageDirectory(dir, &maker, count)) {
    std::printf("bvgen: writing %s failed\n", dir.c_str());
    return 1;
  }
  std::printf("%s: %" PRIu32 " messages\n", dir.c_str(), count);
  return 0;
}

int Damage(const std::string& base, uint64_t seed) {
  DamageReport report;
  if (!DamageArea(base, seed, &report)) {
    std::printf("bvgen: cannot damage %s\n", base.c_str());
    return 1;
  }
  std::printf(
      "%s: %" PRIu32 " frames; %" PRIu32 " broken links, %" PRIu32 " orphans, %" PRIu32
      " wiped ids, %" PRIu32 " garbage stretches, %" PRIu32 " index records\n",
      base.c_str(), report.frames, report.broken_links, report.orphans, report.wiped_ids,
      report.garbage, report.index_records);
  return 0;
}

// Takes `mib` MiB of memory, writes every page of it and gives it back.
// On a virtual machine that hands free memory back to its host, memory
// left free for a few seconds costs the next program that takes it dearly
// (the host backs it again); the benchmarks run this right before each
// timed command, so that the command takes memory the machine holds, as
// every command after another does on a machine of its own.
int WarmMemory(uint64_t mib) {
  const size_t size = static_cast<size_t>(mib) << 20;
  platform::LargeBytes memory(size);
  if (memory.data() == nullptr) {
    std::fprintf(stderr, "bvgen: no %" PRIu64 " MiB to warm\n", mib);
    return 1;
  }
  std::memset(memory.data(), 0x5A, size);
  return 0;
}

int Run(int argc, char** argv) {
  if (argc < 3) return Usage();
  const std::string command = argv[1];
  uint64_t seed = kDefaultSeed;
  if (command == "warm") {
    uint64_t mib = 0;
    if (!ParseNumber(argv[2], &mib) || mib > (uint64_t{1} << 20)) return Usage();
    return WarmMemory(mib);
  }
  if (command == "damage") {
    if (argc > 3 && !ParseNumber(argv[3], &seed)) return Usage();
    return Damage(argv[2], seed);
  }
  uint64_t count = 0;
  if (argc < 4 || !ParseNumber(argv[3], &count) || count > 1000000) return Usage();
  if (argc > 4 && !ParseNumber(argv[4], &seed)) return Usage();
  uint64_t text_kib = 1;
  if (command == "native" || command == "shuffled") {
    if (argc > 5 && (!ParseNumber(argv[5], &text_kib) || text_kib < 1 || text_kib > kMostTextKib)) return Usage();
    const DateOrder dates = command == "native" ? DateOrder::kArrival : DateOrder::kShuffled;
    return MakeNativeArea(argv[2], static_cast<uint32_t>(count), seed, dates, static_cast<uint32_t>(text_kib));
  }
  if (command == "msgdir") {
    if (count > kMostStoredMessages) return Usage();
    return MakeMessageDirectory(argv[2], static_cast<uint32_t>(count), seed);
  }
  return Usage();
}

}  // namespace
}  // namespace brevel::bench

int main(int argc, char** argv) {
  const int result = brevel::bench::Run(argc, argv);
  LibraryTerm();
  return result;
}

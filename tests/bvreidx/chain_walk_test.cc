// The walk that reads the message chain straight from the data file must
// give what opening every message through the library gives: the same
// index file, the same output and exit code, on sound areas and on every
// kind of damaged or odd chain.  Each case runs both walks on the same
// files, the chain walk with several read sizes, so that frames fall
// across the ends of its reads.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "bvset/captured_run.h"
#include "core/brevel.h"
#include "native/bv_format.h"
#include "run_bvreidx.h"
#include "util/area_builder.h"
#include "util/current_directory.h"
#include "util/lock_retry.h"
#include "util/temp_dir.h"

namespace brevel::bvreidx {
namespace {

using native::FrameHeader;
using testing::AreaBuilder;
using testing::ReadFileBytes;
using testing::TempDir;
using testing::WriteFileBytes;

using Bytes = std::vector<uint8_t>;

// What a run leaves: its exit code and output, the index file and the
// data file.
struct Outcome {
  int exit_code = -1;
  std::string output;
  Bytes index;
  Bytes data;
  bool temp_left = false;
};

// Read sizes of the chain walk: shorter than one frame and its header,
// a few frames, many frames, the program's own.
const size_t kReadSizes[] = {64, 700, 4096, kChainReadSize};

class ChainWalkTest : public ::testing::Test {
 protected:
  std::string Area() const { return dir_.File("area"); }

  // Puts the images in place and runs BVREIDX on them.  Lock retries (a
  // busy frame makes the program start again) wait a millisecond.
  Outcome Run(const AreaBuilder::Images& images, const WalkSettings& settings) {
    WriteFileBytes(Area() + ".bvd", images.data);
    WriteFileBytes(Area() + ".bvi", images.index);
    std::remove(dir_.File(kTempIndexName).c_str());
    testing::ShortSleepEnv short_sleep;
    platform::ScopedEnv scoped(&short_sleep);
    const testing::ProgramResult result = testing::RunCaptured(
        [&](int argc, char** argv, FILE* out) { return RunBvreidxWith(argc, argv, out, settings); }, "bvreidx",
        {Area()});
    Outcome outcome;
    outcome.exit_code = result.exit_code;
    outcome.output = result.output;
    outcome.index = ReadFileBytes(Area() + ".bvi");
    outcome.data = ReadFileBytes(Area() + ".bvd");
    outcome.temp_left = testing::PathExists(dir_.File(kTempIndexName));
    return outcome;
  }

  // Runs the library walk and the chain walk with each read size; every
  // outcome must be the library's.  Returns the library's.
  Outcome ExpectSameWalks(const AreaBuilder::Images& images, const std::string& what) {
    WalkSettings library;
    library.chain_walk = false;
    const Outcome expected = Run(images, library);
    for (size_t read_size : kReadSizes) {
      WalkSettings chain;
      chain.read_size = read_size;
      const Outcome got = Run(images, chain);
      const std::string where = what + ", read size " + std::to_string(read_size);
      EXPECT_EQ(got.exit_code, expected.exit_code) << where;
      EXPECT_EQ(got.output, expected.output) << where;
      EXPECT_TRUE(got.index == expected.index) << where;
      EXPECT_TRUE(got.data == images.data) << where;
      EXPECT_EQ(got.temp_left, expected.temp_left) << where;
    }
    return expected;
  }

  TempDir dir_;
  testing::CurrentDirectory cwd_{dir_.path()};
};

// Texts of many lengths (some longer than the smaller reads), names with
// upper-case letters and bytes above 0x7F, some messages received.
testing::MessageSpec VariedMessage(int i) {
  std::string to = "User " + std::to_string(i);
  if (i % 4 == 1) to += " \xC4\xD6 Name";
  testing::MessageSpec m =
      testing::Msg("Sender", to, "Subject " + std::to_string(i), std::string(static_cast<size_t>(i * 97 % 1500), 't'));
  if (i % 3 == 0) m.header.attributes |= ATTR_RECEIVED;
  if (i % 7 == 3) m.text = std::string(5000, 'L');
  if (i % 5 == 2) m.control = "\x01MSGID: 1:2/3 " + std::to_string(i);
  if (i % 6 == 4) m.spare = 300;
  return m;
}

// `count` varied messages with a free frame after every seventh; `pieces`
// gets the piece of each message.
AreaBuilder VariedArea(int count, std::vector<size_t>* pieces) {
  AreaBuilder b;
  for (int i = 0; i < count; ++i) {
    pieces->push_back(b.AddMessage(VariedMessage(i)));
    if (i % 7 == 6) b.AddFree(200 + 50 * static_cast<uint32_t>(i), 0xEE);
  }
  return b;
}

// Links the messages in the order `order` (indices into `pieces`) instead
// of the file's: the chain jumps back and forth through the file.
void LinkInOrder(AreaBuilder* b, const std::vector<size_t>& pieces, const std::vector<size_t>& order) {
  for (size_t i = 0; i < order.size(); ++i) {
    const int32_t prev = i == 0 ? native::NULL_FRAME : b->Offset(pieces[order[i - 1]]);
    const int32_t next = i + 1 == order.size() ? native::NULL_FRAME : b->Offset(pieces[order[i + 1]]);
    b->EditFrame(pieces[order[i]], [prev, next](FrameHeader& f) {
      f.prev_frame = prev;
      f.next_frame = next;
    });
  }
  const int32_t first = b->Offset(pieces[order.front()]);
  const int32_t last = b->Offset(pieces[order.back()]);
  b->EditBase([first, last](native::BaseHeader& h) {
    h.begin_frame = first;
    h.last_frame = last;
  });
}

void SetType(AreaBuilder* b, size_t piece, uint16_t type) {
  b->EditFrame(piece, [type](FrameHeader& f) { f.frame_type = type; });
}

// end_frame and last_frame moved back, the frames behind them still in
// the file and in the chain (the free chain left empty, so that the area
// opens).
void EndFrameAt(AreaBuilder* b, int32_t end, int32_t last) {
  b->EditBase([end, last](native::BaseHeader& h) {
    h.end_frame = end;
    h.last_frame = last;
    h.free_frame = native::NULL_FRAME;
    h.last_free_frame = native::NULL_FRAME;
  });
}

constexpr int kMessages = 23;

TEST_F(ChainWalkTest, SoundAreaGivesTheLibrarysIndex) {
  std::vector<size_t> pieces;
  const AreaBuilder b = VariedArea(kMessages, &pieces);
  const Outcome outcome = ExpectSameWalks(b.Build(), "sound area");
  // The comparison is about a real rebuild: every message has its record.
  EXPECT_EQ(outcome.exit_code, 0);
  EXPECT_EQ(outcome.index.size(), kMessages * native::kIndexRecordSize);
}

// One case of damage or oddity: what it does to the builder of a varied
// area (its message pieces given).
struct DamageCase {
  const char* name;
  std::function<void(AreaBuilder&, const std::vector<size_t>&)> apply;
};

TEST_F(ChainWalkTest, DamagedAndOddChainsGiveTheLibrarysIndex) {
  using P = const std::vector<size_t>&;
  const std::vector<DamageCase> cases = {
      {"free frame in the chain", [](AreaBuilder& b, P p) { SetType(&b, p[9], native::FRAME_TYPE_FREE); }},
      {"busy frame in the chain", [](AreaBuilder& b, P p) { SetType(&b, p[6], native::FRAME_TYPE_UPDATE); }},
      {"busy first frame", [](AreaBuilder& b, P p) { SetType(&b, p[0], native::FRAME_TYPE_UPDATE); }},
      {"frame type 2", [](AreaBuilder& b, P p) { SetType(&b, p[11], 2); }},
      {"bad frame id", [](AreaBuilder& b, P p) { b.EditFrame(p[4], [](FrameHeader& f) { f.id = 0x12345678; }); }},
      {"next link past end_frame",
       [](AreaBuilder& b, P p) { b.EditFrame(p[8], [](FrameHeader& f) { f.next_frame = 0x7FFFFF00; }); }},
      {"prev link past end_frame",
       [](AreaBuilder& b, P p) { b.EditFrame(p[8], [](FrameHeader& f) { f.prev_frame = 0x7FFFFF00; }); }},
      {"chain ends early", [](AreaBuilder& b, P p) { b.EditFrame(p[13], [](FrameHeader& f) { f.next_frame = 0; }); }},
      {"link into the BaseHeader",
       [](AreaBuilder& b, P p) { b.EditFrame(p[2], [](FrameHeader& f) { f.next_frame = 100; }); }},
      {"link into a message body",
       [&](AreaBuilder& b, P p) {
         const int32_t inside = b.Offset(p[15]) + 60;
         b.EditFrame(p[5], [inside](FrameHeader& f) { f.next_frame = inside; });
       }},
      {"chain loops back",
       [&](AreaBuilder& b, P p) {
         const int32_t back = b.Offset(p[3]);
         b.EditFrame(p[17], [back](FrameHeader& f) { f.next_frame = back; });
       }},
      {"frame links to itself",
       [&](AreaBuilder& b, P p) {
         const int32_t self = b.Offset(p[7]);
         b.EditFrame(p[7], [self](FrameHeader& f) { f.next_frame = self; });
       }},
      {"chain jumps through the file",
       [](AreaBuilder& b, P p) {
         LinkInOrder(&b, p, {0, 20, 1, 2, 19, 18, 3, 4, 5, 22, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 21});
       }},
      {"chain into the free chain",
       [&](AreaBuilder& b, P p) {
         const int32_t free_frame = b.Offset(b.FreePiece(1));
         b.EditFrame(p[12], [free_frame](FrameHeader& f) { f.next_frame = free_frame; });
       }},
      {"no first frame", [](AreaBuilder& b, P) { b.EditBase([](native::BaseHeader& h) { h.begin_frame = 0; }); }},
      {"more messages counted than chained",
       [](AreaBuilder& b, P) { b.EditBase([](native::BaseHeader& h) { h.num_msg = h.high_msg = kMessages + 4; }); }},
      {"fewer messages counted than chained",
       [](AreaBuilder& b, P) { b.EditBase([](native::BaseHeader& h) { h.num_msg = h.high_msg = 10; }); }},
      // The area opens only with its chain ends at or before end_frame.
      {"end_frame at a frame that ends the chain",
       [&](AreaBuilder& b, P p) {
         EndFrameAt(&b, b.Offset(p[19]), b.Offset(p[18]));
         b.EditFrame(p[19], [](FrameHeader& f) { f.next_frame = native::NULL_FRAME; });
       }},
      {"end_frame inside a frame header",
       [&](AreaBuilder& b, P p) { EndFrameAt(&b, b.Offset(p[19]) + 10, b.Offset(p[18])); }},
      {"end_frame cuts a MessageHeader",
       [&](AreaBuilder& b, P p) { EndFrameAt(&b, b.Offset(p[19]) + 40, b.Offset(p[18])); }},
      {"file ends inside a MessageHeader",
       [&](AreaBuilder& b, P p) { b.TruncateData(b.Offset(p[kMessages - 1]) + 100); }},
      {"file ends inside a FrameHeader",
       [&](AreaBuilder& b, P p) { b.TruncateData(b.Offset(p[kMessages - 1]) + 20); }},
      {"longer frame header distance",
       [](AreaBuilder& b, P) { b.EditBase([](native::BaseHeader& h) { h.sz_bvhdr = 60; }); }},
      {"frame header distance past the frames",
       [](AreaBuilder& b, P) { b.EditBase([](native::BaseHeader& h) { h.sz_bvhdr = 40000; }); }},
      {"to_name without its NUL",
       [&](AreaBuilder& b, P p) {
         b.PatchData(static_cast<size_t>(b.Offset(p[10])) + native::kFrameHeaderSize + 40, Bytes(36, 'Q'));
       }},
      {"empty to_name received",
       [&](AreaBuilder& b, P p) {
         const size_t header = static_cast<size_t>(b.Offset(p[1])) + native::kFrameHeaderSize;
         b.PatchData(header, {ATTR_RECEIVED, 0, 0, 0});
         b.PatchData(header + 40, {0});
       }},
  };
  for (const DamageCase& c : cases) {
    std::vector<size_t> pieces;
    AreaBuilder b = VariedArea(kMessages, &pieces);
    c.apply(b, pieces);
    ExpectSameWalks(b.Build(), c.name);
  }
}

// Random damage to a varied area: links, types and ids of frames set to
// values that matter (other frames, the ends of the file, inside a body or
// the BaseHeader), chain ends and counts of the BaseHeader, bytes of the
// MessageHeaders, a shorter file.  Seeded, so a failure repeats.
TEST_F(ChainWalkTest, RandomDamageGivesTheLibrarysIndex) {
  std::vector<size_t> pieces;
  AreaBuilder b = VariedArea(kMessages, &pieces);
  LinkInOrder(&b, pieces, {0, 1, 2, 3, 4, 5, 6, 7, 15, 16, 8, 9, 10, 11, 12, 13, 14, 17, 18, 19, 20, 21, 22});
  const AreaBuilder::Images sound = b.Build();
  std::vector<int32_t> frames;
  for (size_t piece : pieces) frames.push_back(b.Offset(piece));
  frames.push_back(b.Offset(b.FreePiece(0)));
  const int32_t end = static_cast<int32_t>(sound.data.size());

  std::mt19937 random(20261217);
  auto pick = [&](size_t n) { return static_cast<size_t>(random() % n); };
  // Changes bytes only where the (maybe shortened) file has them.
  auto put8 = [](Bytes& data, size_t at, uint8_t value) {
    if (at < data.size()) data[at] = value;
  };
  auto put32 = [&](Bytes& data, size_t at, uint32_t value) {
    for (size_t i = 0; i < 4; ++i) put8(data, at + i, static_cast<uint8_t>(value >> (8 * i)));
  };
  auto link_value = [&]() -> uint32_t {
    const int32_t frame = frames[pick(frames.size())];
    const int32_t values[] = {0, 100, 256, frame, frame + 40, end, end + 1, end - 10, static_cast<int32_t>(random())};
    return static_cast<uint32_t>(values[pick(std::size(values))]);
  };

  constexpr int kRounds = 100;
  int finished = 0;
  for (int round = 0; round < kRounds; ++round) {
    AreaBuilder::Images images = sound;
    Bytes& data = images.data;
    const int changes = 1 + static_cast<int>(pick(3));
    for (int change = 0; change < changes; ++change) {
      const size_t frame = static_cast<size_t>(frames[pick(frames.size())]);
      switch (pick(8)) {
        case 0: put32(data, frame + 4, link_value()); break;                       // next_frame
        case 1: put32(data, frame + 8, link_value()); break;                       // prev_frame
        case 2: put8(data, frame + 24, static_cast<uint8_t>(pick(4))); break;      // frame_type
        case 3: put8(data, frame + pick(4), static_cast<uint8_t>(random())); break;  // id
        case 4: put32(data, 104 + 4 * pick(5), link_value()); break;              // chain ends, end_frame
        case 5: {                                                                  // num_msg = high_msg
          const uint32_t count = static_cast<uint32_t>(pick(kMessages + 5));
          put32(data, 4, count);
          put32(data, 8, count);
          break;
        }
        case 6: put8(data, frame + native::kFrameHeaderSize + pick(80), static_cast<uint8_t>(random())); break;
        default: data.resize(std::min(data.size(), frame + pick(300))); break;
      }
    }
    const Outcome outcome = ExpectSameWalks(images, "round " + std::to_string(round));
    if (outcome.exit_code == 0) ++finished;
    if (::testing::Test::HasFailure()) break;
  }
  // The damage is not all of one kind: some rounds leave an area whose
  // index is rebuilt whole, others end short or refuse it.
  EXPECT_GT(finished, 0);
  EXPECT_LT(finished, kRounds);
}

}  // namespace
}  // namespace brevel::bvreidx

// The UIDs read before the scan: the walks of the parts, joined, must give
// exactly the messages the scan from the start stores, whatever the parts'
// boundaries cut (stray frame ids in texts, messages longer than a part,
// free frames and garbage), and the UIDs must be those the final pass
// gives.
#include "foreseen_uids.h"

#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "data_file_reader.h"
#include "final_pass.h"
#include "fix_run.h"
#include "frame_scan.h"
#include "native/bv_format.h"
#include "platform/env.h"
#include "repair_area.h"
#include "util/area_builder.h"
#include "util/area_reader.h"
#include "util/current_directory.h"
#include "util/temp_dir.h"

namespace brevel::bvfix {
namespace {

using testing::AreaBuilder;
using testing::MakeHeader;
using testing::MakeStamp;
using testing::MessageSpec;
using testing::TempDir;

// What the scan from the start stores: each message's DateKey and subject.
class KeySink : public MessageSink {
 public:
  bool Store(const SalvagedMessage& m) override {
    keys.push_back(DateKey(m.header));
    subjects.emplace_back(m.header.subject, strnlen(m.header.subject, sizeof m.header.subject));
    return true;
  }
  std::vector<uint32_t> keys;
  std::vector<std::string> subjects;
};

ScopedFile OpenData(const std::string& path) {
  platform::OpenOptions options;
  options.share = platform::Share::kDenyWrite;
  return ScopedFile::Open(path, options);
}

KeySink Scanned(const std::string& path) {
  ScopedFile file = OpenData(path);
  EXPECT_TRUE(file.is_open());
  std::vector<uint8_t> buffer(FrameIdSearch::kBufferSize);
  KeySink sink;
  ScanCounters counters;
  ::testing::internal::CaptureStdout();
  ScanDataFile(file.fd(), buffer.data(), buffer.size(), &sink, &counters);
  ::testing::internal::GetCapturedStdout();
  return sink;
}

ForeseenUids Foreseen(const std::string& path, unsigned parts, size_t buffer_size = FrameIdSearch::kBufferSize) {
  ScopedFile file = OpenData(path);
  EXPECT_TRUE(file.is_open());
  return ForeseenUids::Read(file.fd(), parts, buffer_size);
}

std::vector<uint32_t> Keys(const ForeseenUids& foreseen) {
  return std::vector<uint32_t>(foreseen.keys().begin(), foreseen.keys().end());
}

// "m<i>" (built in two steps: GCC 12 warns wrongly of "m" + to_string).
std::string Numbered(uint32_t i) {
  std::string subject = "m";
  subject += std::to_string(i);
  return subject;
}

MessageSpec Dated(const std::string& subject, DosStamp date, const std::string& text) {
  MessageSpec m;
  m.header = MakeHeader("A", "B", subject, date);
  m.text = text;
  return m;
}

// The bytes of a FrameHeader of a message frame, as they would stand in a
// text that quotes or holds one: a part's walk that starts in that text
// takes them for a frame.
std::string FrameBytes(uint32_t frame_length, uint32_t msg_length, uint32_t clen) {
  native::FrameHeader fh;
  fh.frame_length = frame_length;
  fh.msg_length = msg_length;
  fh.clen = clen;
  uint8_t raw[native::kFrameHeaderSize];
  native::EncodeFrameHeader(fh, raw);
  return std::string(reinterpret_cast<const char*>(raw), sizeof raw);
}

// A damaged data file of random messages, stray frames in their texts,
// free frames and garbage holding frame ids.
std::vector<uint8_t> RandomImage(unsigned seed) {
  std::mt19937 random(seed);
  const auto below = [&](uint32_t n) { return static_cast<uint32_t>(random() % n); };
  AreaBuilder b;
  const uint32_t messages = 1 + below(40);
  for (uint32_t i = 0; i < messages; ++i) {
    std::string text;
    const uint32_t pieces = below(6);
    for (uint32_t p = 0; p < pieces; ++p) {
      text += std::string(below(1500), static_cast<char>('a' + below(26)));
      if (below(2) == 0) text += FrameBytes(below(6000), below(6000), below(300));
    }
    text += "\r";
    const DosStamp date = MakeStamp(1981 + static_cast<int>(below(40)), 1 + static_cast<int>(below(12)),
                                    1 + static_cast<int>(below(28)), static_cast<int>(below(24)));
    b.AddMessage(Dated(Numbered(i), date, text));
    switch (below(6)) {
      case 0:
        b.AddFree(10 + below(3000), static_cast<uint8_t>(below(256)));
        break;
      case 1: {
        std::vector<uint8_t> garbage(below(400));
        for (uint8_t& byte : garbage) byte = static_cast<uint8_t>(random());
        const std::string frame = FrameBytes(below(500), below(500), below(50));
        garbage.insert(garbage.begin() + below(static_cast<uint32_t>(garbage.size()) + 1), frame.begin(),
                       frame.end());
        b.AddGarbage(garbage);
        break;
      }
      default:
        break;
    }
  }
  return b.Build().data;
}

TEST(ForeseenUidsTest, JoinedPartsGiveTheMessagesTheScanStores) {
  struct Case {
    const char* name;
    std::vector<uint8_t> image;
  };
  std::vector<Case> cases;
  cases.push_back({"empty file", {}});
  cases.push_back({"base header only", std::vector<uint8_t>(256, 0)});
  {
    AreaBuilder b;
    for (int i = 0; i < 30; ++i) {
      b.AddMessage(Dated(Numbered(i), MakeStamp(1990 + i % 20, 1 + i % 12, 1), std::string(i * 97, 'x')));
    }
    cases.push_back({"plain messages", b.Build().data});
  }
  {
    // A text full of stray frames, each claiming to hold a message: a walk
    // that starts among them salvages them, the scan from the start does not.
    AreaBuilder b;
    b.AddMessage(Dated("before", MakeStamp(1995, 1, 1), "x\r"));
    std::string text;
    for (int i = 0; i < 200; ++i) {
      text.append("quoted ");
      text.append(FrameBytes(4000, 3000 + static_cast<uint32_t>(i), 0));
      text.append(static_cast<size_t>(i % 50), 'q');
    }
    text.append("\r");
    b.AddMessage(Dated("quoting", MakeStamp(1996, 1, 1), text));
    b.AddMessage(Dated("after", MakeStamp(1981, 1, 1), "y\r"));
    cases.push_back({"stray frames in a long text", b.Build().data});
  }
  {
    // One message longer than several parts, between small ones.
    AreaBuilder b;
    b.AddMessage(Dated("small", MakeStamp(1999, 1, 1), "s\r"));
    b.AddMessage(Dated("large", MakeStamp(1998, 1, 1), std::string(600 << 10, 'L') + "\r"));
    b.AddFree(5000);
    b.AddMessage(Dated("last", MakeStamp(1997, 1, 1), "t\r"));
    cases.push_back({"a message over many parts", b.Build().data});
  }
  for (unsigned seed = 1; seed <= 150; ++seed) cases.push_back({"random", RandomImage(seed)});

  for (size_t c = 0; c < cases.size(); ++c) {
    SCOPED_TRACE(std::string(cases[c].name) + " #" + std::to_string(c));
    TempDir dir;
    testing::WriteFileBytes(dir.File("area.bvd"), cases[c].image);
    const std::vector<uint32_t> scanned = Scanned(dir.File("area.bvd")).keys;
    for (unsigned parts : {1u, 2u, 3u, 5u, 8u, 16u}) {
      EXPECT_EQ(Keys(Foreseen(dir.File("area.bvd"), parts)), scanned) << parts << " parts";
    }
    // A small buffer: more reads, and the long messages read piece by piece.
    EXPECT_EQ(Keys(Foreseen(dir.File("area.bvd"), 7, 4096)), scanned) << "small buffer";
  }
}

// Dates out of file order, and the last message dated before all others:
// the running forecast misses every message before it; the UIDs foreseen
// are those the final pass gives, and the repair stores them.
TEST(ForeseenUidsTest, UidsAreThoseTheFinalPassGivesAndTheRepairStoresThem) {
  TempDir dir;
  AreaBuilder b;
  for (int i = 0; i < 40; ++i) {
    const int day = 1 + (i * 7) % 28;  // shuffled within each month
    b.AddMessage(Dated(Numbered(i), MakeStamp(2001 + i / 10, 1 + i % 12, day), "text\r"));
  }
  b.AddMessage(Dated("early", MakeStamp(1981, 1, 1), "garbage\r"));
  b.AddMessage(Dated("twin", MakeStamp(2003, 4, 8), "same date as another\r"));
  b.Write(dir.File("area"));

  const KeySink scanned = Scanned(dir.File("area.bvd"));
  ForeseenUids foreseen = Foreseen(dir.File("area.bvd"), 3);
  ASSERT_EQ(Keys(foreseen), scanned.keys);
  std::vector<uint32_t> uids;
  {
    ForeseenUids copy = Foreseen(dir.File("area.bvd"), 3);
    for (uint32_t key : scanned.keys) uids.push_back(copy.Next(key));
  }

  // The repair area with and without them: the headers it stores.
  const auto stored_uids = [&](ForeseenUids* given) {
    platform::LargeVector<StoredMessage> stored;
    RepairArea repair;
    EXPECT_TRUE(repair.Create(dir.File("repair")));
    if (given != nullptr) repair.Foresee(std::move(*given));
    ScopedFile file = OpenData(dir.File("area.bvd"));
    std::vector<uint8_t> buffer(FrameIdSearch::kBufferSize);
    ScanCounters counters;
    ::testing::internal::CaptureStdout();
    EXPECT_TRUE(ScanDataFile(file.fd(), buffer.data(), buffer.size(), &repair, &counters));
    ::testing::internal::GetCapturedStdout();
    EXPECT_TRUE(repair.Close());
    repair.TakeStoredMessages(&stored);
    std::vector<uint32_t> header_uids;
    for (const StoredMessage& m : stored) header_uids.push_back(m.header_uid);
    return header_uids;
  };
  EXPECT_EQ(stored_uids(&foreseen), uids);
  EXPECT_NE(stored_uids(nullptr), uids);  // the forecast misses them

  // The whole program on the area: each message ends with the UID foreseen.
  {
    testing::CurrentDirectory here(dir.path());
    const FixRun run = RunFix({"area"});
    ASSERT_EQ(run.code, 0) << run.output;
  }
  const testing::AreaContents repaired = testing::ReadArea(dir.File("area"));
  ASSERT_TRUE(repaired.problem.empty()) << repaired.problem;
  ASSERT_EQ(repaired.messages.size(), scanned.subjects.size());
  for (size_t j = 0; j < scanned.subjects.size(); ++j) {
    SCOPED_TRACE(scanned.subjects[j]);
    bool found = false;
    for (const testing::FrameContents& frame : repaired.messages) {
      if (std::string(frame.message.subject) != scanned.subjects[j]) continue;
      EXPECT_EQ(frame.message.stored_uid, uids[j]);
      found = true;
    }
    EXPECT_TRUE(found);
  }
}

TEST(ForeseenUidsTest, NothingMoreIsForeseenAfterAMessageThatWasNotTheOneForeseen) {
  TempDir dir;
  AreaBuilder b;
  b.AddMessage(Dated("a", MakeStamp(1995, 1, 1), "x\r"));
  b.AddMessage(Dated("b", MakeStamp(1994, 1, 1), "y\r"));
  b.AddMessage(Dated("c", MakeStamp(1996, 1, 1), "z\r"));
  b.Write(dir.File("area"));
  const std::vector<uint32_t> keys = Scanned(dir.File("area.bvd")).keys;
  ASSERT_EQ(keys.size(), 3u);

  ForeseenUids in_line = Foreseen(dir.File("area.bvd"), 2);
  EXPECT_EQ(in_line.Next(keys[0]), 2u);
  EXPECT_EQ(in_line.Next(keys[1]), 1u);
  EXPECT_EQ(in_line.Next(keys[2]), 3u);
  EXPECT_EQ(in_line.Next(keys[2]), 0u);  // more messages than foreseen

  ForeseenUids off_track = Foreseen(dir.File("area.bvd"), 2);
  EXPECT_EQ(off_track.Next(keys[0]), 2u);
  EXPECT_EQ(off_track.Next(keys[1] + 1), 0u);
  EXPECT_EQ(off_track.Next(keys[2]), 0u);

  EXPECT_EQ(ForeseenUids().Next(keys[0]), 0u);
}

// The number of parts: one a processor, only for a large file, and only
// through an Env that may be called from several threads.
class ProcessorsEnv : public platform::ForwardingEnv {
 public:
  ProcessorsEnv(unsigned processors, bool safe)
      : ForwardingEnv(platform::DefaultEnv()), processors_(processors), safe_(safe) {}
  unsigned ProcessorsAvailable() const override { return processors_; }
  bool SafeForConcurrentTransfers() const override { return safe_; }

 private:
  unsigned processors_;
  bool safe_;
};

TEST(ForeseenUidsTest, PartsOnlyForALargeFileWithProcessorsToSpare) {
  struct Case {
    int64_t file_size;
    unsigned processors;
    bool safe;
    unsigned parts;
  };
  const Case cases[] = {
      {kForeseeFrom, 3, true, 3},          {kForeseeFrom, 15, true, kMostParts},
      {kForeseeFrom - 1, 15, true, 0},     {kForeseeFrom, 2, true, 0},
      {kForeseeFrom, 15, false, 0},        {int64_t{1} << 31, 4, true, 4},
  };
  for (const Case& c : cases) {
    ProcessorsEnv env(c.processors, c.safe);
    EXPECT_EQ(PartsToForesee(c.file_size, env), c.parts) << c.file_size << " " << c.processors << " " << c.safe;
  }
}

}  // namespace
}  // namespace brevel::bvfix

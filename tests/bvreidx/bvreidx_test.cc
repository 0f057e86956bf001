#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "bvset/captured_run.h"
#include "core/brevel.h"
#include "native/bv_format.h"
#include "platform/env.h"
#include "platform/fault_env.h"
#include "run_bvreidx.h"
#include "util/area_builder.h"
#include "util/current_directory.h"
#include "util/temp_dir.h"

namespace brevel::bvreidx {
namespace {

using native::IndexRecord;
using testing::AreaBuilder;
using testing::ProgramResult;
using testing::ReadFileBytes;
using testing::TempDir;
using testing::WriteFileBytes;

// One message as the area builder takes it.
using BuilderMessage = decltype(testing::Msg("", "", "", ""));

const char kBanner[] =
    "\nBVREIDX  BrevelMail Database Reindexing Utility, Version 1.11.\n"
    "Rebuilds the index file of a Brevel message area from its data file.\n"
    "\n";

std::vector<IndexRecord> DecodeIndex(const std::vector<uint8_t>& bytes) {
  std::vector<IndexRecord> records;
  for (size_t at = 0; at + native::kIndexRecordSize <= bytes.size(); at += native::kIndexRecordSize) {
    records.push_back(native::DecodeIndexRecord(&bytes[at]));
  }
  return records;
}

std::vector<std::string> DirectoryNames(const std::string& dir) {
  std::vector<platform::DirEntry> entries;
  platform::GetEnv()->ListDirectory(dir, &entries);
  std::vector<std::string> names;
  for (const platform::DirEntry& e : entries) names.push_back(e.name);
  std::sort(names.begin(), names.end());
  return names;
}

// Writes the area's files under upper-case names, as copied from DOS.
void WriteUpperCase(const AreaBuilder& b, const std::string& base) {
  const AreaBuilder::Images images = b.Build();
  WriteFileBytes(base + ".BVD", images.data);
  WriteFileBytes(base + ".BVI", images.index);
}

// Every test runs in its own directory, where the program makes its
// temporary file.
class BvreidxTest : public ::testing::Test {
 protected:
  std::string Area() const { return dir_.File("area"); }
  std::string Temp() const { return dir_.File(kTempIndexName); }

  ProgramResult Reindex(const std::vector<std::string>& args) {
    return testing::RunCaptured(RunBvreidx, "bvreidx", args);
  }

  // What the program prints before its own lines for `area`.
  static std::string Heading(const std::string& area) {
    return std::string(kBanner) + "Rebuilding index for area " + area + "\n";
  }

  TempDir dir_;
  testing::CurrentDirectory cwd_{dir_.path()};
};

// Twelve messages with UIDs 100, 110, ..., a free frame among them and a
// damaged old index.
AreaBuilder TwelveMessages(std::vector<size_t>* pieces) {
  AreaBuilder b;
  for (int i = 0; i < 12; ++i) {
    BuilderMessage m = testing::Msg("Sender", "User " + std::to_string(i), "Subject " + std::to_string(i),
                                 "Text of message " + std::to_string(i) + ".\r");
    m.uid = 100 + 10 * i;
    if (i == 2) m.control = "\x01MSGID: 1:2/3 1234abcd";
    pieces->push_back(b.AddMessage(m));
    if (i == 5) b.AddFree(100, 0xEE);
  }
  b.EditIndex(0, [](IndexRecord& r) { r.idxofs = 0x7777; });
  b.EditIndex(4, [](IndexRecord& r) { r.umsgid = 3; });
  return b;
}

TEST_F(BvreidxTest, WithoutAreaNamePrintsUsageAndTouchesNothing) {
  const ProgramResult result = Reindex({});
  EXPECT_EQ(result.exit_code, 1);
  EXPECT_EQ(result.output,
            std::string(kBanner) +
                "Command-line format:\n\n"
                "  BVREIDX <area_name>\n\n"
                "BVREIDX will reconstruct the .BVI file for the named area.  (If the linked\n"
                "lists are grunged, or you wish to rebuild the entire file, try using\n"
                "BVFIX instead.)\n");
  EXPECT_TRUE(DirectoryNames(dir_.path()).empty());
}

TEST_F(BvreidxTest, RebuildsTwelveMessagesInChainOrder) {
  std::vector<size_t> pieces;
  const AreaBuilder b = TwelveMessages(&pieces);
  b.Write(Area());
  const std::vector<uint8_t> data_before = ReadFileBytes(Area() + ".bvd");

  const ProgramResult result = Reindex({Area()});
  EXPECT_EQ(result.exit_code, 0);
  EXPECT_EQ(result.output, Heading(Area()) + "Msg: 5\rMsg: 10\r\nDone!\n");

  const std::vector<IndexRecord> records = DecodeIndex(ReadFileBytes(Area() + ".bvi"));
  ASSERT_EQ(records.size(), 12u);
  for (size_t i = 0; i < 12; ++i) {
    EXPECT_EQ(records[i].idxofs, b.Offset(pieces[i])) << i;
    EXPECT_EQ(records[i].umsgid, i + 1) << i;
    EXPECT_EQ(records[i].hash, native::NameHash(("User " + std::to_string(i)).c_str())) << i;
  }
  EXPECT_EQ(ReadFileBytes(Area() + ".bvi").size(), 12u * 12u);
  // The data file is only read: its next UID and the stored UIDs stay.
  EXPECT_EQ(ReadFileBytes(Area() + ".bvd"), data_before);
  EXPECT_FALSE(testing::PathExists(Temp()));
}

// The walk reads the data file in large windows: going back to the area's
// header before each message (as the library's open does) costs no read
// of its own, so a megabyte of messages takes a few reads, not two a
// message.
TEST_F(BvreidxTest, WalkReadsTheDataFileAWindowAtATime) {
  constexpr int kMessages = 300;
  AreaBuilder b;
  for (int i = 0; i < kMessages; ++i) {
    b.AddMessage(testing::Msg("Sender", "User " + std::to_string(i), "Subject",
                              std::string(3000, static_cast<char>('a' + i % 26)) + "\r"));
  }
  b.Write(Area());
  platform::FaultEnv counter;
  counter.Plan(0, platform::kFaultRead);
  ProgramResult result;
  {
    platform::ScopedEnv scoped(&counter);
    result = Reindex({Area()});
  }
  EXPECT_EQ(result.exit_code, 0);
  EXPECT_EQ(DecodeIndex(ReadFileBytes(Area() + ".bvi")).size(), static_cast<size_t>(kMessages));
  EXPECT_LT(counter.calls(), 40u);
}

// Allocations of the library's general family, counted through its hooks.
unsigned g_library_allocations = 0;
void* CountingAllocate(uint32_t size) {
  ++g_library_allocations;
  return std::malloc(size);
}

// The walk takes the messages of a sound chain without a handle each: the
// library's memory is asked for a few times per run, not per message.
TEST_F(BvreidxTest, WalkTakesNoMemoryPerMessage) {
  constexpr int kMessages = 300;
  AreaBuilder b;
  for (int i = 0; i < kMessages; ++i) b.AddMessage(testing::Msg("Sender", "User", "Subject", "Text.\r"));
  b.Write(Area());
  InitRecord init{};
  init.version_wanted = 1;
  init.default_zone = 1;
  init.allocate = CountingAllocate;
  init.release = std::free;
  ASSERT_EQ(LibraryInit(&init), 0);
  g_library_allocations = 0;
  const ProgramResult result = Reindex({Area()});
  EXPECT_EQ(result.exit_code, 0);
  EXPECT_EQ(DecodeIndex(ReadFileBytes(Area() + ".bvi")).size(), static_cast<size_t>(kMessages));
  EXPECT_LT(g_library_allocations, 30u);
}

TEST_F(BvreidxTest, LibraryReadsEveryMessageThroughTheNewIndex) {
  std::vector<size_t> pieces;
  TwelveMessages(&pieces).Write(Area());
  ASSERT_EQ(Reindex({Area()}).exit_code, 0);

  AreaHandle* area = OpenArea(Area().c_str(), OPEN_EXISTING, AREA_TYPE_NATIVE);
  ASSERT_NE(area, nullptr) << last_error;
  EXPECT_EQ(area->num_msg, 12u);
  // Numbers far from the current one are looked up in the index.
  for (uint32_t number : {12u, 1u, 7u, 3u, 10u, 5u, 2u, 9u, 4u, 11u, 6u, 8u}) {
    MsgHandle* msg = area->ops->OpenMessage(area, MODE_READ, number);
    ASSERT_NE(msg, nullptr) << number << " error " << last_error;
    MessageHeader header{};
    uint8_t text[64] = {};
    const uint32_t got = area->ops->ReadMessage(msg, &header, 0, sizeof text, text, 0, nullptr);
    const std::string expected_text = "Text of message " + std::to_string(number - 1) + ".\r";
    EXPECT_EQ(std::string(reinterpret_cast<char*>(text), got), expected_text);
    EXPECT_STREQ(header.subject, ("Subject " + std::to_string(number - 1)).c_str());
    area->ops->CloseMessage(msg);
  }
  EXPECT_EQ(area->ops->UidToNumber(area, 7, LOOKUP_EXACT), 7u);
  EXPECT_EQ(area->ops->NumberToUid(area, 12), 12u);
  area->ops->CloseArea(area);
}

TEST_F(BvreidxTest, HashFoldsCaseAndMarksReceivedMessages) {
  AreaBuilder b;
  b.AddMessage(testing::Msg("A", "ABC", "one", "1"));
  b.AddMessage(testing::Msg("A", "abc", "two", "2"));
  BuilderMessage received = testing::Msg("A", "aBc", "three", "3");
  received.header.attributes |= ATTR_RECEIVED;
  b.AddMessage(received);
  b.Write(Area());
  ASSERT_EQ(Reindex({Area()}).exit_code, 0);
  const std::vector<IndexRecord> records = DecodeIndex(ReadFileBytes(Area() + ".bvi"));
  ASSERT_EQ(records.size(), 3u);
  EXPECT_EQ(records[0].hash, 0x00006783u);
  EXPECT_EQ(records[1].hash, 0x00006783u);
  EXPECT_EQ(records[2].hash, 0x80006783u);
}

TEST_F(BvreidxTest, EmptyAreaGetsAnEmptyIndex) {
  AreaBuilder b;
  b.AddBlankIndexRecords(3);
  b.Write(Area());
  const ProgramResult result = Reindex({Area()});
  EXPECT_EQ(result.exit_code, 0);
  EXPECT_EQ(result.output, Heading(Area()) + "\nDone!\n");
  EXPECT_TRUE(ReadFileBytes(Area() + ".bvi").empty());
  EXPECT_TRUE(testing::PathExists(Area() + ".bvi"));
}

TEST_F(BvreidxTest, MissingIndexIsCreated) {
  AreaBuilder b;
  b.AddMessage(testing::Msg("A", "B", "one", "1"));
  b.AddMessage(testing::Msg("A", "C", "two", "2"));
  b.Write(Area());
  ASSERT_EQ(unlink((Area() + ".bvi").c_str()), 0);
  const ProgramResult result = Reindex({Area()});
  EXPECT_EQ(result.exit_code, 0) << result.output;
  EXPECT_EQ(DecodeIndex(ReadFileBytes(Area() + ".bvi")).size(), 2u);
}

TEST_F(BvreidxTest, UpperCaseFilesAreTheOnesRewritten) {
  AreaBuilder b;
  b.AddMessage(testing::Msg("A", "B", "one", "1"));
  b.KeepIndexRecords(0);
  WriteUpperCase(b, dir_.File("MAIL"));
  const ProgramResult result = Reindex({dir_.File("mail")});
  EXPECT_EQ(result.exit_code, 0) << result.output;
  EXPECT_EQ(DirectoryNames(dir_.path()), (std::vector<std::string>{"MAIL.BVD", "MAIL.BVI"}));
  EXPECT_EQ(DecodeIndex(ReadFileBytes(dir_.File("MAIL.BVI"))).size(), 1u);
}

// The index is only reset once the area is known to open; each of these
// areas must keep its index, and no temporary file is left.
TEST_F(BvreidxTest, UnreadableAreaKeepsItsIndex) {
  struct Case {
    const char* what;
    std::function<void(const std::string& area)> spoil;
  };
  int holder = -1;
  const Case cases[] = {
      {"no data file", [](const std::string& area) { unlink((area + ".bvd").c_str()); }},
      {"short header",
       [](const std::string& area) {
         std::vector<uint8_t> data = ReadFileBytes(area + ".bvd");
         data.resize(200);
         WriteFileBytes(area + ".bvd", data);
       }},
      {"invalid header",
       [](const std::string& area) {
         std::vector<uint8_t> data = ReadFileBytes(area + ".bvd");
         data[8] = 9;  // high_msg differs from num_msg
         WriteFileBytes(area + ".bvd", data);
       }},
      {"header locked by another program",
       [&holder](const std::string& area) {
         platform::OpenOptions o;
         o.access = platform::Access::kReadWrite;
         holder = platform::GetEnv()->Open(area + ".bvd", o);
         platform::GetEnv()->LockRegion(holder, 0, 1);
       }},
      {"data file held deny-all",
       [&holder](const std::string& area) {
         platform::OpenOptions o;
         o.access = platform::Access::kReadWrite;
         o.share = platform::Share::kDenyAll;
         holder = platform::GetEnv()->Open(area + ".bvd", o);
       }},
  };
  for (const Case& c : cases) {
    std::vector<size_t> pieces;
    TwelveMessages(&pieces).Write(Area());
    c.spoil(Area());
    const std::vector<uint8_t> index_before = ReadFileBytes(Area() + ".bvi");
    platform::FaultEnv no_sleep;  // the tries for the lock cost no time
    ProgramResult result;
    {
      platform::ScopedEnv scoped(&no_sleep);
      result = Reindex({Area()});
    }
    EXPECT_EQ(result.exit_code, 1) << c.what;
    EXPECT_EQ(result.output, Heading(Area()) + "Error opening area `" + Area() + "' for read!\n")
        << c.what;
    EXPECT_EQ(ReadFileBytes(Area() + ".bvi"), index_before) << c.what;
    EXPECT_FALSE(testing::PathExists(Temp())) << c.what;
    if (holder >= 0) platform::GetEnv()->Close(holder);
    holder = -1;
  }
}

// A planted link or a non-file at the temporary name is refused, and
// neither it, what it points to nor the area's index changes.
TEST_F(BvreidxTest, TemporaryFileIsNeverOpenedThroughALink) {
  struct Case {
    const char* what;
    std::function<void()> plant;
  };
  const std::string victim = dir_.File("victim");
  const Case cases[] = {
      {"link to a file", [&] { ASSERT_EQ(symlink(victim.c_str(), kTempIndexName), 0); }},
      {"dangling link", [&] { ASSERT_EQ(symlink("nowhere", kTempIndexName), 0); }},
      {"directory", [&] { ASSERT_EQ(mkdir(kTempIndexName, 0755), 0); }},
  };
  for (const Case& c : cases) {
    std::vector<size_t> pieces;
    TwelveMessages(&pieces).Write(Area());
    WriteFileBytes(victim, {'k', 'e', 'e', 'p'});
    c.plant();
    const std::vector<uint8_t> index_before = ReadFileBytes(Area() + ".bvi");
    const ProgramResult result = Reindex({Area()});
    EXPECT_EQ(result.exit_code, 1) << c.what;
    EXPECT_EQ(result.output,
              Heading(Area()) + "Error opening index file `" + Temp() + "' for write!\n")
        << c.what;
    EXPECT_EQ(ReadFileBytes(victim), (std::vector<uint8_t>{'k', 'e', 'e', 'p'})) << c.what;
    EXPECT_FALSE(testing::PathExists(dir_.File("nowhere"))) << c.what;
    EXPECT_EQ(ReadFileBytes(Area() + ".bvi"), index_before) << c.what;
    rmdir(kTempIndexName);
    unlink(kTempIndexName);
  }
}

TEST_F(BvreidxTest, IndexThatCannotBeWrittenIsReported) {
  AreaBuilder b;
  b.AddMessage(testing::Msg("A", "B", "one", "1"));
  b.Write(Area());
  ASSERT_EQ(unlink((Area() + ".bvi").c_str()), 0);
  ASSERT_EQ(mkdir((Area() + ".bvi").c_str(), 0755), 0);
  const ProgramResult result = Reindex({Area()});
  EXPECT_EQ(result.exit_code, 1);
  EXPECT_EQ(result.output,
            Heading(Area()) + "Error opening index file `" + Area() + ".bvi' for write!\n");
  EXPECT_FALSE(testing::PathExists(Temp()));
}

// A message that does not open ends the usable part of the rebuilt index;
// the area cannot be used with such an index, which the program says.
TEST_F(BvreidxTest, ChainBrokenByAFreedFrameIsReported) {
  AreaBuilder b;
  std::vector<size_t> pieces;
  for (int i = 0; i < 6; ++i) {
    pieces.push_back(b.AddMessage(testing::Msg("A", "B", "s" + std::to_string(i), "t")));
  }
  b.EditFrame(pieces[2], [](native::FrameHeader& f) { f.frame_type = native::FRAME_TYPE_FREE; });
  b.Write(Area());
  const ProgramResult result = Reindex({Area()});
  EXPECT_EQ(result.exit_code, 1);
  EXPECT_EQ(result.output, Heading(Area()) +
                               "Msg: 5\r\nOnly 2 of 6 messages could be read; try BVFIX on "
                               "this area.\n");
  const std::vector<IndexRecord> records = DecodeIndex(ReadFileBytes(Area() + ".bvi"));
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[1].idxofs, b.Offset(pieces[1]));
}

// The disk fills up while the records are written: the progress lines of
// the numbers whose records all reached the file come out, then the error,
// and the index stays as it was.  The first write puts the twelve records
// (144 bytes) in the temporary file.  Table: a write that moves nothing
// gives no line; one that moves half the bytes (six records) gives the
// line for 5, which follows four records, and not the one for 10.
TEST_F(BvreidxTest, FailedWriteOfTheTemporaryFileIsReported) {
  struct Case {
    platform::FaultKind kind;
    std::string lines;
  } cases[] = {{platform::FaultKind::kFail, ""}, {platform::FaultKind::kShortWrite, "Msg: 5\r"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.lines);
    std::vector<size_t> pieces;
    TwelveMessages(&pieces).Write(Area());
    const std::vector<uint8_t> index_before = ReadFileBytes(Area() + ".bvi");
    platform::FaultEnv faults;
    faults.Plan(1, platform::kFaultWrite, c.kind);
    ProgramResult result;
    {
      platform::ScopedEnv scoped(&faults);
      result = Reindex({Area()});
    }
    EXPECT_TRUE(faults.fired());
    EXPECT_EQ(result.exit_code, 1);
    EXPECT_EQ(result.output, Heading(Area()) + c.lines + "\nError writing index file `" + Temp() + "'!\n");
    EXPECT_FALSE(testing::PathExists(Temp()));
    EXPECT_EQ(ReadFileBytes(Area() + ".bvi"), index_before);
  }
}

TEST_F(BvreidxTest, FailedRenameKeepsTheRebuiltIndexInTheTemporaryFile) {
  std::vector<size_t> pieces;
  TwelveMessages(&pieces).Write(Area());
  const std::vector<uint8_t> index_before = ReadFileBytes(Area() + ".bvi");
  platform::FaultEnv faults;
  faults.Plan(1, platform::kFaultRename);
  ProgramResult result;
  {
    platform::ScopedEnv scoped(&faults);
    result = Reindex({Area()});
  }
  EXPECT_TRUE(faults.fired());
  EXPECT_EQ(result.exit_code, 1);
  EXPECT_EQ(result.output, Heading(Area()) + "Msg: 5\rMsg: 10\r\nError renaming `" + Temp() + "' to `" +
                               Area() + ".bvi'!\n");
  EXPECT_EQ(DecodeIndex(ReadFileBytes(Temp())).size(), 12u);
  EXPECT_EQ(ReadFileBytes(Area() + ".bvi"), index_before);
}

// Another program steps in after the checks before the walk: it enters an
// exclusive section just as BVREIDX opens the area, or opens the area
// (and keeps it open) while the walk runs, or every write of the rebuilt
// index fails.  Each run fails, and the index is left as it was, byte for
// byte.
class Intruder : public platform::ForwardingEnv {
 public:
  enum class Act { kLockAtAreaOpen, kHoldIndexAfterWalk, kFullDiskForTheTemporaryFile };
  Intruder(Act act, std::string area) : ForwardingEnv(platform::DefaultEnv()), act_(act), area_(std::move(area)) {}
  ~Intruder() override {
    if (other_ >= 0) target()->Close(other_);
  }

  int Open(const std::string& path, const platform::OpenOptions& options) override {
    // The library opens the data file for reading and writing; a check
    // beforehand only reads it.
    const bool area_open = path == area_ + ".bvd" && options.access == platform::Access::kReadWrite;
    if (area_open && other_ < 0 && act_ == Act::kLockAtAreaOpen) {
      other_ = target()->Open(path, ReadWrite());
      target()->LockRegion(other_, 0, 1);
    }
    const int fd = target()->Open(path, options);
    if (path.find(kTempIndexName) != std::string::npos) temp_fd_ = fd;
    return fd;
  }
  int64_t Write(int fd, const void* buffer, size_t count) override {
    if (fd == temp_fd_ && act_ == Act::kFullDiskForTheTemporaryFile) return -1;
    return target()->Write(fd, buffer, count);
  }
  // Asked first right after the walk, before the rebuilt index takes the
  // old one's place.
  bool OpenElsewhere(int fd) override {
    if (act_ == Act::kHoldIndexAfterWalk && other_ < 0) other_ = target()->Open(area_ + ".bvi", ReadWrite());
    return target()->OpenElsewhere(fd);
  }
  void SleepSeconds(unsigned) override {}

 private:
  static platform::OpenOptions ReadWrite() {
    platform::OpenOptions o;
    o.access = platform::Access::kReadWrite;
    return o;
  }
  Act act_;
  std::string area_;
  int temp_fd_ = -1;
  int other_ = -1;
};

TEST_F(BvreidxTest, AProgramSteppingInLeavesTheIndexAsItWas) {
  const struct {
    Intruder::Act act;
    const char* what;
  } cases[] = {
      {Intruder::Act::kLockAtAreaOpen, "exclusive section at the open"},
      {Intruder::Act::kHoldIndexAfterWalk, "index held open after the walk"},
      {Intruder::Act::kFullDiskForTheTemporaryFile, "no room for the rebuilt index"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<size_t> pieces;
    TwelveMessages(&pieces).Write(Area());
    const std::vector<uint8_t> index_before = ReadFileBytes(Area() + ".bvi");
    ProgramResult result;
    {
      Intruder intruder(c.act, Area());
      platform::ScopedEnv scoped(&intruder);
      result = Reindex({Area()});
    }
    EXPECT_EQ(result.exit_code, 1) << result.output;
    EXPECT_EQ(ReadFileBytes(Area() + ".bvi"), index_before);
    EXPECT_FALSE(testing::PathExists(Temp()));
  }
}

// Every area of a directory is rebuilt under the same temporary name.  A
// second BVREIDX, another process, runs on another area of the directory
// while the first waits to put its rebuilt index in place: the second is
// refused the temporary file, and the first area's index holds that
// area's records, never the other's.
class SecondRunWhileWaiting : public platform::ForwardingEnv {
 public:
  SecondRunWhileWaiting(std::string dir, std::string other)
      : ForwardingEnv(platform::DefaultEnv()), dir_(std::move(dir)), other_(std::move(other)) {}
  bool OpenElsewhere(int fd) override {
    if (second_exit_code_ < 0) {
      const std::string command =
          "cd " + testing::ShellQuote(dir_) + " && " + BVREIDX_PATH + " " + testing::ShellQuote(other_) + " 2>&1";
      second_exit_code_ = testing::RunCommand(command, &second_output_);
    }
    return target()->OpenElsewhere(fd);
  }
  int second_exit_code() const { return second_exit_code_; }
  const std::string& second_output() const { return second_output_; }

 private:
  std::string dir_, other_;
  int second_exit_code_ = -1;
  std::string second_output_;
};

TEST_F(BvreidxTest, SecondRunInTheDirectoryNeverWritesIntoTheFirstRunsIndex) {
  std::vector<size_t> pieces;
  TwelveMessages(&pieces).Write(Area());
  // The index an undisturbed run rebuilds, in a directory of its own.
  TempDir alone;
  TwelveMessages(&pieces).Write(alone.File("area"));
  ASSERT_EQ(Reindex({alone.File("area")}).exit_code, 0);
  const std::vector<uint8_t> index_of_area = ReadFileBytes(alone.File("area.bvi"));
  AreaBuilder other;
  other.AddMessage(testing::Msg("X", "Y", "other", "text of the other area"));
  other.Write(dir_.File("other"));
  const std::vector<uint8_t> index_of_other = ReadFileBytes(dir_.File("other.bvi"));
  ProgramResult result;
  SecondRunWhileWaiting env(dir_.path(), "other");
  {
    platform::ScopedEnv scoped(&env);
    result = Reindex({Area()});
  }
  EXPECT_EQ(result.exit_code, 0) << result.output;
  EXPECT_EQ(ReadFileBytes(Area() + ".bvi"), index_of_area);
  EXPECT_EQ(env.second_exit_code(), 1) << env.second_output();
  EXPECT_NE(env.second_output().find("Error opening index file `$$TEMP$$.BVI' for write!"), std::string::npos)
      << env.second_output();
  EXPECT_EQ(ReadFileBytes(dir_.File("other.bvi")), index_of_other);
  EXPECT_FALSE(testing::PathExists(Temp()));
}

// The rebuilt index keeps the old one's owner and permissions: a sysop
// running this as root (or as another user) must not take the index away
// from the mail programs that write it.
TEST_F(BvreidxTest, RebuiltIndexKeepsTheOwnerAndPermissions) {
  std::vector<size_t> pieces;
  TwelveMessages(&pieces).Write(Area());
  const std::string index = Area() + ".bvi";
  ASSERT_EQ(chmod(index.c_str(), 0660), 0);
  const bool privileged = geteuid() == 0;
  if (privileged) {
    ASSERT_EQ(chown(index.c_str(), 1234, 4321), 0);
  }
  const ProgramResult result = Reindex({Area()});
  ASSERT_EQ(result.exit_code, 0) << result.output;
  struct stat st;
  ASSERT_EQ(stat(index.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0660u);
  if (privileged) {
    EXPECT_EQ(st.st_uid, 1234u);
    EXPECT_EQ(st.st_gid, 4321u);
  }
}

// A real limit on the size of files, in a child process: the rebuilt index
// (144 bytes) does not fit under 100 bytes, while the old index (twelve
// records, also 144 bytes) stays as it was.
TEST_F(BvreidxTest, FileSizeLimitLeavesTheIndexAsItWas) {
  std::vector<size_t> pieces;
  TwelveMessages(&pieces).Write(Area());
  const std::vector<uint8_t> index_before = ReadFileBytes(Area() + ".bvi");
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    signal(SIGXFSZ, SIG_IGN);
    struct rlimit limit {100, 100};
    setrlimit(RLIMIT_FSIZE, &limit);
    const ProgramResult result = Reindex({Area()});
    const bool reported = result.output.find("Error writing index file") != std::string::npos;
    _exit(result.exit_code == 1 && reported ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_EQ(ReadFileBytes(Area() + ".bvi"), index_before);
  EXPECT_FALSE(testing::PathExists(Temp()));
}

// BVREIDX killed (SIGKILL) at moments spread over its run: the index is
// always either the old one, byte for byte, or the whole new one.
TEST_F(BvreidxTest, KilledAtAnyMomentLeavesTheOldIndexOrTheNewOne) {
  AreaBuilder b;
  for (int i = 0; i < 3000; ++i) b.AddMessage(testing::Msg("A", "To " + std::to_string(i % 7), "s", "text"));
  b.EditIndex(0, [](IndexRecord& r) { r.idxofs = 0x7777; });
  b.Write(Area());
  const std::vector<uint8_t> old_index = ReadFileBytes(Area() + ".bvi");
  const std::vector<uint8_t> data = ReadFileBytes(Area() + ".bvd");
  // The new index, from a run that is not disturbed, and how long it takes.
  const auto start = std::chrono::steady_clock::now();
  ASSERT_EQ(Reindex({Area()}).exit_code, 0);
  const auto took = std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - start);
  const std::vector<uint8_t> new_index = ReadFileBytes(Area() + ".bvi");
  ASSERT_NE(new_index, old_index);
  int old_seen = 0, new_seen = 0;
  constexpr int kKills = 24;
  for (int k = 0; k < kKills; ++k) {
    WriteFileBytes(Area() + ".bvi", old_index);
    unlink(Temp().c_str());
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      FILE* out = fopen("/dev/null", "w");
      std::string name = Area();
      char program[] = "bvreidx";
      char* argv[] = {program, name.data(), nullptr};
      _exit(RunBvreidx(2, argv, out));
    }
    usleep(static_cast<useconds_t>(took.count() * 4 * k / kKills));
    kill(child, SIGKILL);
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    const std::vector<uint8_t> index = ReadFileBytes(Area() + ".bvi");
    if (index == old_index) {
      ++old_seen;
    } else {
      EXPECT_EQ(index, new_index) << "kill " << k << ": " << index.size() << " bytes";
      ++new_seen;
    }
    EXPECT_EQ(ReadFileBytes(Area() + ".bvd"), data);
  }
  std::printf("bvreidx killed %d times: old index left %d times, new index %d times\n", kKills, old_seen, new_seen);
}

// The temporary file lies beside the area, not in the current directory.
TEST_F(BvreidxTest, TemporaryFileLiesBesideTheArea) {
  TempDir elsewhere;
  std::vector<size_t> pieces;
  TwelveMessages(&pieces).Write(elsewhere.File("area"));
  // A link at the name in the current directory is not used at all.
  ASSERT_EQ(symlink("nowhere", kTempIndexName), 0);
  const ProgramResult result = Reindex({elsewhere.File("area")});
  EXPECT_EQ(result.exit_code, 0) << result.output;
  EXPECT_EQ(DecodeIndex(ReadFileBytes(elsewhere.File("area.bvi"))).size(), 12u);
  EXPECT_FALSE(testing::PathExists(elsewhere.File(kTempIndexName)));
  unlink(kTempIndexName);
  // In the temporary file's own place a link is refused.
  ASSERT_EQ(symlink("nowhere", elsewhere.File(kTempIndexName).c_str()), 0);
  const ProgramResult refused = Reindex({elsewhere.File("area")});
  EXPECT_EQ(refused.exit_code, 1);
  EXPECT_EQ(refused.output, Heading(elsewhere.File("area")) + "Error opening index file `" +
                                elsewhere.File(kTempIndexName) + "' for write!\n");
  EXPECT_FALSE(testing::PathExists(elsewhere.File("nowhere")));
}

TEST_F(BvreidxTest, TooLongAreaNameIsRefused) {
  const std::string too_long(116, 'a');
  const ProgramResult refused = Reindex({too_long});
  EXPECT_EQ(refused.exit_code, 1);
  EXPECT_EQ(refused.output, std::string(kBanner) + "Error!  The area name `" + too_long +
                                "' is too long (at most 115 characters).\n");
  EXPECT_TRUE(DirectoryNames(dir_.path()).empty());
  // 115 characters fit the 120-byte buffer with ".bvi" and the NUL.
  const std::string fits(115, 'a');
  EXPECT_EQ(Reindex({fits}).output, Heading(fits) + "Error opening area `" + fits + "' for read!\n");
}

TEST_F(BvreidxTest, BinaryRebuildsInTheCurrentDirectory) {
  AreaBuilder b;
  b.AddMessage(testing::Msg("A", "B", "one", "1"));
  b.AddMessage(testing::Msg("A", "C", "two", "2"));
  b.KeepIndexRecords(1);
  WriteUpperCase(b, dir_.File("AREA"));
  std::string output;
  const std::string command = "cd " + testing::ShellQuote(dir_.path()) + " && " +
                              BVREIDX_PATH + " area 2>&1";
  EXPECT_EQ(testing::RunCommand(command, &output), 0);
  EXPECT_EQ(output, Heading("area") + "\nDone!\n");
  EXPECT_EQ(DecodeIndex(ReadFileBytes(dir_.File("AREA.BVI"))).size(), 2u);
  EXPECT_EQ(DirectoryNames(dir_.path()), (std::vector<std::string>{"AREA.BVD", "AREA.BVI"}));
  EXPECT_EQ(testing::RunCommand(std::string(BVREIDX_PATH) + " >/dev/null 2>&1", nullptr), 1);
}

}  // namespace
}  // namespace brevel::bvreidx

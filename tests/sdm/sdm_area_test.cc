// A *.MSG area as a whole: opening and making the directory, the scan into
// the message-number list, numbering new messages, UID lookups.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "core/brevel.h"
#include "platform/env.h"
#include "sdm/api_sdm.h"
#include "util/stored_message_fixture.h"
#include "sdm/default_zone.h"
#include "util/temp_dir.h"

namespace brevel {
namespace {

using testing::PathExists;
using testing::StoredMsg;
using testing::TempDir;
using testing::WriteFileBytes;
using testing::WriteStoredMsg;

// Runs a *.MSG directory through OpenArea and the area's operation table, on real files in a
// temporary directory. Tests usually put message files in place, open the area so that its scan
// finds them, and compare num_msg, high_msg and the walked number list with what is on disk. The
// creation tests then add files behind the open area, from this process, a forked child or a
// wrapped environment, and check that the number handed out avoids them. The fixture owns just the
// directory, so a test closes its messages first and then its area.
class SdmAreaTest : public ::testing::Test {
 protected:
  // Zone 1 is also what CreateMessage puts into both addresses, so its headers agree with the
  // library default.
  void SetUp() override { testing::UseDefaultZone(1); }

  // The name is used exactly as given, which lets a test choose letter case, leading zeros and
  // extension. The file goes straight to disk: an area that is already open is not told about it.
  void PutMessage(const std::string& name, size_t body_bytes = 10) {
    StoredMsg m;
    m.body = std::string(body_bytes, 'x');
    WriteStoredMsg(dir_.File(name), m);
  }

  // The caller owns the handle and has to close it through ops->CloseArea. Files must be in place
  // before this call if the opening scan is to list them.
  AreaHandle* Open(uint16_t type = AREA_TYPE_MSG, uint16_t mode = OPEN_EXISTING) {
    return OpenArea(dir_.path().c_str(), mode, type);
  }

  // Collects the list by asking again and again for the lowest number at or above n + 1. With 2, 3
  // and 10 listed the queries 1, 3, 4 and 11 give 2, 3, 10 and 0, and the 0 ends the walk.
  static std::vector<uint32_t> Numbers(AreaHandle* area) {
    std::vector<uint32_t> numbers;
    // UIDs count in 16 bits: the walk ends at 65535.
    for (uint32_t n = 0; n < 65535;) {
      // Going on from n + 1 keeps the walk rising. After 65535 the query would be 65536, whose low
      // 16 bits are 0, and the search would begin again at the lowest number, hence the loop
      // limit.
      n = area->ops->UidToNumber(area, n + 1, LOOKUP_NEXT_HIGHER);
      if (n == 0) break;
      numbers.push_back(n);
    }
    return numbers;
  }

  // Creates a new message with a header and closes it; its number.
  static uint32_t CreateMessage(AreaHandle* area) {
    // Number 0 asks the area to choose the number. A failed open gives 0 to the caller, which no
    // message has, so tests can tell it from a real number.
    MsgHandle* msg = area->ops->OpenMessage(area, MODE_CREATE, 0);
    if (msg == nullptr) return 0;
    MessageHeader header{};
    std::strcpy(header.from_name, "A");
    header.orig_addr.zone = header.dest_addr.zone = 1;
    // Null text with zero lengths stores a header alone, which is enough for a later scan to list
    // the file.
    area->ops->WriteMessage(msg, 0, &header, nullptr, 0, 0, 0, nullptr);
    // The open made the new message current, so current_msg tells which number was chosen.
    const uint32_t number = area->current_msg;
    area->ops->CloseMessage(msg);
    return number;
  }

  TempDir dir_;
};

// Of six files three count: 7.MSG has 100 bytes where a header needs 190, FOO has no number and
// 5.txt has another extension. The order is numeric; sorted as text, 10 would come before 2.
TEST_F(SdmAreaTest, ScanSortsNumbersAndSkipsShortAndUnnumberedFiles) {
  PutMessage("3.MSG");
  PutMessage("10.msg");
  PutMessage("2.Msg");
  WriteFileBytes(dir_.File("7.MSG"), std::vector<uint8_t>(100, 0));  // shorter than a header
  PutMessage("FOO.MSG");
  PutMessage("5.txt");
  AreaHandle* area = Open();
  ASSERT_NE(area, nullptr) << last_error;
  EXPECT_EQ(last_error, ERR_NONE);
  EXPECT_EQ(area->num_msg, 3u);
  EXPECT_EQ(area->high_msg, 10u);
  EXPECT_EQ(area->current_msg, 0u);
  // All ones means that the mark is not known yet. Opening an area does not look it up;
  // GetHighWater does.
  EXPECT_EQ(area->high_water, 0xFFFFFFFFu);
  EXPECT_EQ(area->header_size, MESSAGE_HEADER_SIZE);
  EXPECT_EQ(area->area_type, AREA_TYPE_MSG);
  EXPECT_EQ(Numbers(area), (std::vector<uint32_t>{2, 3, 10}));
  // The next new message is 11, created in lower case.
  EXPECT_EQ(CreateMessage(area), 11u);
  EXPECT_TRUE(PathExists(dir_.File("11.msg")));
  EXPECT_EQ(Numbers(area), (std::vector<uint32_t>{2, 3, 10, 11}));
  EXPECT_EQ(area->ops->CloseArea(area), 0);
}

// Both names read as the number 10. num_msg counts distinct numbers, not files, so two files give
// a count of 1.
TEST_F(SdmAreaTest, LeadingZerosCountAndDuplicateNumbersAreListedOnce) {
  PutMessage("0010.MSG");
  PutMessage("10.msg");
  AreaHandle* area = Open();
  ASSERT_NE(area, nullptr);
  EXPECT_EQ(Numbers(area), (std::vector<uint32_t>{10}));
  EXPECT_EQ(area->num_msg, 1u);
  area->ops->CloseArea(area);
}

// 65535 is the highest number the list takes. Larger ones are dropped rather than cut to 16 bits,
// where 65536 would turn into 0.
TEST_F(SdmAreaTest, NumbersAbove65535AreLeftOut) {
  PutMessage("65535.msg");
  PutMessage("65536.msg");
  PutMessage("70001.MSG");
  AreaHandle* area = Open();
  ASSERT_NE(area, nullptr);
  EXPECT_EQ(Numbers(area), (std::vector<uint32_t>{65535}));
  EXPECT_EQ(area->high_msg, 65535u);
  // 70001 cannot be opened, killed, or mistaken for 70001 - 65536 = 4465.
  EXPECT_EQ(area->ops->OpenMessage(area, MODE_READ, 70001), nullptr);
  EXPECT_EQ(last_error, ERR_NOT_FOUND);
  EXPECT_EQ(area->ops->KillMessage(area, 70001), -1);
  EXPECT_TRUE(PathExists(dir_.File("70001.MSG")));
  // No number is left for a new message.
  EXPECT_EQ(area->ops->OpenMessage(area, MODE_CREATE, 0), nullptr);
  // An explicit number has the same upper limit as a chosen one. The ERR_BAD_ARG checked next
  // belongs to this call; the one before is tested for its null result only.
  EXPECT_EQ(area->ops->OpenMessage(area, MODE_CREATE, 65536), nullptr);
  EXPECT_EQ(last_error, ERR_BAD_ARG);
  area->ops->CloseArea(area);
}

// A plain area starts at 1 and an echo area at 2. The echo part needs a directory of its own,
// because the first one already holds messages 1 and 2.
TEST_F(SdmAreaTest, EmptyDirectoryNumbersFromOneOrTwoInEchoAreas) {
  AreaHandle* area = Open();
  ASSERT_NE(area, nullptr);
  EXPECT_EQ(area->num_msg, 0u);
  EXPECT_EQ(area->high_msg, 0u);
  EXPECT_EQ(CreateMessage(area), 1u);
  EXPECT_EQ(CreateMessage(area), 2u);
  area->ops->CloseArea(area);

  TempDir echo_dir;
  // The echo flag travels in the type argument and is taken apart on opening: echo_flag becomes 1
  // and area_type keeps the bare type.
  AreaHandle* echo = OpenArea(echo_dir.path().c_str(), OPEN_EXISTING, AREA_TYPE_MSG | AREA_FLAG_ECHO);
  ASSERT_NE(echo, nullptr);
  EXPECT_EQ(echo->echo_flag, 1);
  EXPECT_EQ(echo->area_type, AREA_TYPE_MSG);
  EXPECT_EQ(CreateMessage(echo), 2u) << "message 1 is the high-water message";
  EXPECT_EQ(CreateMessage(echo), 3u);
  EXPECT_FALSE(PathExists(echo_dir.File("1.msg")));
  echo->ops->CloseArea(echo);
}

// The list from the opening scan is {1, 10}, so 11 would be next, but 11.MSG is on disk by now.
// Meeting it makes the area scan again, which also brings in 5, and the new message becomes 12.
TEST_F(SdmAreaTest, MessageAddedByAnotherProgramMakesTheNextNumberRescan) {
  PutMessage("1.msg");
  PutMessage("10.msg");
  AreaHandle* area = Open();
  ASSERT_NE(area, nullptr);
  PutMessage("11.MSG");
  PutMessage("5.MSG");
  EXPECT_EQ(CreateMessage(area), 12u);
  EXPECT_EQ(Numbers(area), (std::vector<uint32_t>{1, 5, 10, 11, 12}));
  EXPECT_EQ(area->num_msg, 5u);
  area->ops->CloseArea(area);
}

// Another process adds a message file between two create-opens of this
// one, in any letter case, at the next number or further on: the next
// number this area hands out steps over it and its bytes stay as written.
TEST_F(SdmAreaTest, FilesAnotherProcessAddsBetweenCreatesAreNeverOverwritten) {
  PutMessage("1.msg");
  AreaHandle* area = Open();
  ASSERT_NE(area, nullptr);
  ASSERT_EQ(CreateMessage(area), 2u);
  // With ahead at 1 the other file sits on the very number that is due next, once for each
  // spelling of the extension. With 2 or 3 it lies further on and leaves a gap.
  struct Case {
    int ahead;  // the other file's number: the last one created + this
    const char* suffix;
  } cases[] = {{1, ".MSG"}, {1, ".Msg"}, {1, ".msg"}, {1, ".mSg"}, {2, ".MSG"}, {3, ".msG"}};
  std::vector<std::pair<std::string, std::vector<uint8_t>>> others;
  std::vector<uint32_t> expected = {1, 2};
  uint32_t last = 2;
  for (const Case& c : cases) {
    const uint32_t number = last + static_cast<uint32_t>(c.ahead);
    const std::string name = std::to_string(number) + c.suffix;
    SCOPED_TRACE(name);
    // A real second process writes the file, so nothing in this process's memory can hint at it.
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      StoredMsg m;
      // Sender and length both depend on the number, for example 43 body bytes for message 3, so
      // one file's content cannot pass for another's.
      m.from = "Other " + name;
      m.body = std::string(40 + number, 'o');
      WriteStoredMsg(dir_.File(name), m);
      // Leaves at once, without destructors or exit handlers. Falling through would let the child
      // run the rest of the test as a second copy on the same directory.
      _exit(0);
    }
    int status = 0;
    // Waiting here makes sure that the file is complete before the next create, and that a failed
    // child is noticed.
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    // The bytes are taken before this area creates anything more. All earlier snapshots are
    // compared in each round, so late damage to an old file shows as well.
    others.emplace_back(name, testing::ReadFileBytes(dir_.File(name)));
    expected.push_back(number);
    // Until the next number is free.
    last = CreateMessage(area);
    ASSERT_NE(last, 0u);
    // After message 2 an ahead of 1 puts the other file at 3, and the new number has to be above
    // it. With a larger ahead the gap may be filled, so only a clash is ruled out.
    if (c.ahead == 1) {
      EXPECT_GT(last, number);
    }
    EXPECT_NE(last, number);
    expected.push_back(last);
    for (const auto& [other, bytes] : others) {
      EXPECT_EQ(testing::ReadFileBytes(dir_.File(other)), bytes) << other << " was overwritten";
    }
  }
  // Numbers were collected in order of creation, where another program's number can precede a
  // lower one of this area. Sorting and dropping repeats gives the form in which the area lists
  // them.
  std::sort(expected.begin(), expected.end());
  expected.erase(std::unique(expected.begin(), expected.end()), expected.end());
  EXPECT_EQ(Numbers(area), expected);
  area->ops->CloseArea(area);
  // One file per number: none of this area's own beside another's.
  size_t files = 0;
  // Numbers(area) would hide a second spelling of the same number; counting the files brings it to
  // light.
  for (const auto& entry : std::filesystem::directory_iterator(dir_.path())) files += entry.is_regular_file();
  EXPECT_EQ(files, expected.size());
}

// Another program makes the very file of the next number between this
// area's lookup of the number and its open: that file is left as it is and
// the new message takes the next number.
class CreatesBeforeOpen : public platform::ForwardingEnv {
 public:
  // Wraps the environment in force at construction, so it has to be built before ScopedEnv
  // installs it. path is the name to wait for, other the file to make at that moment.
  CreatesBeforeOpen(const std::string& path, const std::string& other)
      : ForwardingEnv(platform::GetEnv()), path_(path), other_(other) {}
  int Open(const std::string& path, const platform::OpenOptions& options) override {
    // Only a creating open of the watched name sets this off, and only once. done_ is set before
    // the write, so an open of the same name made during the write would pass straight through.
    if (options.create && path == path_ && !done_) {
      done_ = true;
      StoredMsg m;
      m.from = "Other program";
      m.body = "theirs";
      WriteStoredMsg(other_, m);
    }
    // The real open runs last and meets a directory that has changed since the number was looked
    // up.
    return ForwardingEnv::Open(path, options);
  }

 private:
  std::string path_, other_;
  bool done_ = false;
};

TEST_F(SdmAreaTest, FileMadeBetweenTheNumberLookupAndTheOpenIsNotOverwritten) {
  for (const char* other : {"3.msg", "3.MSG"}) {
    SCOPED_TRACE(other);
    TempDir dir;
    StoredMsg first;
    // Messages 1 and 2 make 3 the next number, the one the wrapper waits for.
    WriteStoredMsg(dir.File("1.msg"), first);
    WriteStoredMsg(dir.File("2.msg"), first);
    AreaHandle* area = OpenArea(dir.path().c_str(), OPEN_EXISTING, AREA_TYPE_MSG);
    ASSERT_NE(area, nullptr);
    {
      // The block ends before CloseArea. Within it scoped goes before env, so the installed
      // environment is never left pointing at a destroyed object.
      CreatesBeforeOpen env(dir.File("3.msg"), dir.File(other));
      platform::ScopedEnv scoped(&env);
      const uint32_t number = CreateMessage(area);
      if (std::string(other) == "3.msg") {
        // The exact name: the open sees it and steps on.
        EXPECT_EQ(number, 4u);
        EXPECT_EQ(testing::ReadStoredMsg(dir.File(other)).body, "theirs");
        EXPECT_EQ(Numbers(area), (std::vector<uint32_t>{1, 2, 3, 4}));
      } else {
        // Another letter case, made after every spelling was looked up:
        // this message gets its own file beside it, never that one.
        EXPECT_EQ(number, 3u);
        EXPECT_EQ(testing::ReadStoredMsg(dir.File(other)).body, "theirs");
        EXPECT_EQ(testing::ReadStoredMsg(dir.File("3.msg")).from, "A");
      }
    }
    area->ops->CloseArea(area);
  }
}

// Four bytes are too few to be listed as a message, yet the name still occupies number 2. The new
// message therefore becomes 3 and the partial file keeps its size.
TEST_F(SdmAreaTest, FileStillBeingWrittenByAnotherProgramIsNotOverwritten) {
  PutMessage("1.msg");
  AreaHandle* area = Open();
  ASSERT_NE(area, nullptr);
  WriteFileBytes(dir_.File("2.msg"), {'p', 'a', 'r', 't'});  // shorter than a header
  EXPECT_EQ(CreateMessage(area), 3u);
  EXPECT_EQ(testing::ReadFileBytes(dir_.File("2.msg")).size(), 4u);
  area->ops->CloseArea(area);
}

// In an empty echo area the first new message is number 2, which another
// program may have made since the area was opened, whole, still being
// written, in either letter case, or between the lookup and the open.
TEST_F(SdmAreaTest, EchoAreaNeverOverwritesAMessage2ThatAnotherProgramMade) {
  struct Case {
    const char* name;
    size_t bytes;     // of the other program's file; 4 is shorter than a header
    bool before_open;  // made between the number's lookup and the open
  };
  for (const Case& c : {Case{"2.msg", 300, false}, Case{"2.MSG", 300, false}, Case{"2.msg", 4, false},
                        Case{"2.msg", 300, true}}) {
    SCOPED_TRACE(std::string(c.name) + " " + std::to_string(c.bytes) + (c.before_open ? " before the open" : ""));
    TempDir dir;
    AreaHandle* echo = OpenArea(dir.path().c_str(), OPEN_EXISTING, AREA_TYPE_MSG | AREA_FLAG_ECHO);
    ASSERT_NE(echo, nullptr);
    const std::vector<uint8_t> theirs(c.bytes, 't');
    uint32_t number = 0;
    if (c.before_open) {
      CreatesBeforeOpen env(dir.File("2.msg"), dir.File(c.name));
      platform::ScopedEnv scoped(&env);
      number = CreateMessage(echo);
    } else {
      WriteFileBytes(dir.File(c.name), theirs);
      number = CreateMessage(echo);
    }
    EXPECT_EQ(number, 3u);
    if (c.before_open) {
      EXPECT_EQ(testing::ReadStoredMsg(dir.File(c.name)).body, "theirs");
    } else {
      EXPECT_EQ(testing::ReadFileBytes(dir.File(c.name)), theirs);
    }
    EXPECT_EQ(testing::ReadStoredMsg(dir.File("3.msg")).from, "A");
    EXPECT_FALSE(PathExists(dir.File("1.msg")));
    echo->ops->CloseArea(echo);
  }
}

// Explicit numbers may lie beyond the end or be in use already. The chosen number after them is 3,
// not 51, so it has to be inserted between 2 and 50 rather than appended.
TEST_F(SdmAreaTest, ExplicitNumbersKeepTheListSorted) {
  PutMessage("2.msg");
  AreaHandle* area = Open();
  ASSERT_NE(area, nullptr);
  MsgHandle* msg = area->ops->OpenMessage(area, MODE_CREATE, 50);
  ASSERT_NE(msg, nullptr);
  area->ops->CloseMessage(msg);
  msg = area->ops->OpenMessage(area, MODE_CREATE, 2);  // re-created: listed once
  ASSERT_NE(msg, nullptr);
  area->ops->CloseMessage(msg);
  EXPECT_EQ(CreateMessage(area), 3u);
  EXPECT_EQ(Numbers(area), (std::vector<uint32_t>{2, 3, 50}));
  area->ops->CloseArea(area);
}

// The list has to grow twice: during the scan of 600 files, then by 300 creates to 900. Looking
// down from 1000 finds 900, which shows that the end of the list is in order.
TEST_F(SdmAreaTest, ListGrowsPastItsFirstBlock) {
  for (int n = 1; n <= 600; ++n) PutMessage(std::to_string(n) + ".msg", 0);
  AreaHandle* area = Open();
  ASSERT_NE(area, nullptr);
  EXPECT_EQ(area->num_msg, 600u);
  EXPECT_EQ(area->high_msg, 600u);
  EXPECT_EQ(area->ops->UidToNumber(area, 600, LOOKUP_EXACT), 600u);
  for (int i = 0; i < 300; ++i) ASSERT_NE(CreateMessage(area), 0u);
  EXPECT_EQ(area->num_msg, 900u);
  EXPECT_EQ(area->ops->UidToNumber(area, 1000, LOOKUP_NEXT_LOWER), 900u);
  area->ops->CloseArea(area);
}

TEST_F(SdmAreaTest, OpenModesAndDirectoryCreation) {
  const std::string missing = dir_.File("net");
  EXPECT_EQ(OpenArea(missing.c_str(), OPEN_EXISTING, AREA_TYPE_MSG), nullptr);
  EXPECT_EQ(last_error, ERR_NOT_FOUND);
  EXPECT_FALSE(PathExists(missing));
  EXPECT_EQ(AreaExists(AREA_TYPE_MSG, missing.c_str()), 0);
  for (uint16_t mode : {OPEN_CREATE, OPEN_CREATE_IF_NEEDED}) {
    // The mode in the name gives each pass a directory that does not exist yet. The trailing '/'
    // has to be accepted by OpenArea and AreaExists alike.
    const std::string name = missing + std::to_string(mode) + "/";
    AreaHandle* area = OpenArea(name.c_str(), mode, AREA_TYPE_MSG);
    ASSERT_NE(area, nullptr) << mode;
    EXPECT_TRUE(PathExists(name));
    EXPECT_NE(AreaExists(AREA_TYPE_MSG, name.c_str()), 0);
    EXPECT_EQ(last_error, ERR_NONE);
    area->ops->CloseArea(area);
  }
  // A directory that cannot be made.
  EXPECT_EQ(OpenArea(dir_.File("no/such/dir").c_str(), OPEN_CREATE, AREA_TYPE_MSG), nullptr);
  EXPECT_EQ(last_error, ERR_NOT_FOUND);
  // Type 0 selects this back-end as well.
  AreaHandle* area = OpenArea(dir_.path().c_str(), OPEN_EXISTING, 0);
  ASSERT_NE(area, nullptr);
  EXPECT_EQ(area->area_type, 0);
  area->ops->CloseArea(area);
}

TEST_F(SdmAreaTest, NameThatDoesNotFitIsRefusedWhole) {
  // 78 characters + '/' + NUL fit exactly; one more does not.
  std::string fits = dir_.path() + "/";
  // Needs a temporary path shorter than 78 characters, since the subtraction is unsigned.
  fits += std::string(78 - fits.size(), 'a');
  ASSERT_EQ(mkdir(fits.c_str(), 0755), 0);
  AreaHandle* area = OpenArea(fits.c_str(), OPEN_EXISTING, AREA_TYPE_MSG);
  ASSERT_NE(area, nullptr);
  area->ops->CloseArea(area);
  // 79 characters without a slash would take 81 bytes with '/' and NUL. The name is refused before
  // anything is made, instead of being cut to the directory that does exist.
  const std::string too_long = fits + "b";
  EXPECT_EQ(OpenArea(too_long.c_str(), OPEN_CREATE, AREA_TYPE_MSG), nullptr);
  EXPECT_EQ(last_error, ERR_BAD_ARG);
  EXPECT_FALSE(PathExists(too_long));
  // With its own trailing '/', the 79-character name fits.
  area = OpenArea((fits + "/").c_str(), OPEN_EXISTING, AREA_TYPE_MSG);
  ASSERT_NE(area, nullptr);
  area->ops->CloseArea(area);
  // An empty name is a bad argument even when creating is allowed.
  EXPECT_EQ(OpenArea("", OPEN_CREATE, AREA_TYPE_MSG), nullptr);
  EXPECT_EQ(last_error, ERR_BAD_ARG);
}

// One lookup against the list {2, 3, 10}. An expected value of 0 can stand for failure because no
// message has that number.
struct LookupCase {
  uint32_t uid;
  uint16_t mode;
  uint32_t expected;  // 0: ERR_NOT_FOUND
};

// Derives from the area fixture, so each parameter set gets its own directory and area.
class UidToNumberTest : public SdmAreaTest, public ::testing::WithParamInterface<LookupCase> {};

// last_error is checked on success too, so a lookup that finds something has to leave ERR_NONE.
TEST_P(UidToNumberTest, LooksUpTheList) {
  PutMessage("2.msg");
  PutMessage("3.msg");
  PutMessage("10.msg");
  AreaHandle* area = Open();
  ASSERT_NE(area, nullptr);
  const LookupCase& c = GetParam();
  EXPECT_EQ(area->ops->UidToNumber(area, c.uid, c.mode), c.expected);
  EXPECT_EQ(last_error, c.expected == 0 ? ERR_NOT_FOUND : ERR_NONE);
  area->ops->CloseArea(area);
}

// A number in the list answers itself in all three modes. Past either end there is no wrapping: 11
// upwards and 1 downwards find nothing. 0x10003 is cut to 3 before the search.
INSTANTIATE_TEST_SUITE_P(Lookups, UidToNumberTest,
                         ::testing::Values(LookupCase{5, LOOKUP_EXACT, 0},
                                           LookupCase{5, LOOKUP_NEXT_HIGHER, 10},
                                           LookupCase{5, LOOKUP_NEXT_LOWER, 3},
                                           LookupCase{3, LOOKUP_EXACT, 3},
                                           LookupCase{3, LOOKUP_NEXT_HIGHER, 3},
                                           LookupCase{3, LOOKUP_NEXT_LOWER, 3},
                                           LookupCase{11, LOOKUP_NEXT_HIGHER, 0},
                                           LookupCase{1, LOOKUP_NEXT_LOWER, 0},
                                           // Only the low 16 bits of a UID count.
                                           LookupCase{0x10003, LOOKUP_EXACT, 3}));

// In this format UID and number are the same, so 4 maps to 4. GetNextUid runs after the unlock and
// reports ERR_NOT_LOCKED along with its 0.
TEST_F(SdmAreaTest, AreaOperationsWithoutFiles) {
  PutMessage("4.msg");
  AreaHandle* area = Open();
  ASSERT_NE(area, nullptr);
  EXPECT_EQ(area->ops->LockArea(area), 0);
  EXPECT_EQ(area->ops->UnlockArea(area), 0);
  EXPECT_EQ(area->ops->NumberToUid(area, 4), 4u);
  EXPECT_EQ(area->ops->GetNextUid(area), 0u);
  EXPECT_EQ(last_error, ERR_NOT_LOCKED);
  EXPECT_EQ(area->locked_flag, 0);
  area->ops->CloseArea(area);
}

TEST_F(SdmAreaTest, InvalidHandlesFailEverySlot) {
  AreaHandle* area = Open();
  ASSERT_NE(area, nullptr);
  // A copy of the table, since area->ops cannot be read once the area is closed.
  OperationTable ops = *area->ops;
  MsgHandle* msg = ops.OpenMessage(area, MODE_CREATE, 0);
  ASSERT_NE(msg, nullptr);
  ops.CloseMessage(msg);
  ASSERT_EQ(ops.CloseArea(area), 0);
  // Both handles are gone; use a stale copy and null.
  AreaHandle stale{};
  MsgHandle stale_msg{&stale, 0, 0};
  for (AreaHandle* a : {static_cast<AreaHandle*>(nullptr), &stale}) {
    // Cleared in each round, otherwise ERR_BAD_HANDLE could be left over from the round before.
    // The failure value depends on the slot: null, -1, all ones, or 0 for GetNextUid.
    last_error = ERR_NONE;
    EXPECT_EQ(ops.CloseArea(a), -1);
    EXPECT_EQ(last_error, ERR_BAD_HANDLE);
    EXPECT_EQ(ops.OpenMessage(a, MODE_READ, 1), nullptr);
    EXPECT_EQ(ops.KillMessage(a, 1), -1);
    EXPECT_EQ(ops.LockArea(a), -1);
    EXPECT_EQ(ops.UnlockArea(a), -1);
    EXPECT_EQ(ops.NumberToUid(a, 1), 0xFFFFFFFFu);
    EXPECT_EQ(ops.UidToNumber(a, 1, LOOKUP_EXACT), 0xFFFFFFFFu);
    EXPECT_EQ(ops.GetHighWater(a), 0xFFFFFFFFu);
    EXPECT_EQ(ops.SetHighWater(a, 1), -1);
    EXPECT_EQ(ops.GetNextUid(a), 0u);
    EXPECT_EQ(last_error, ERR_BAD_HANDLE);
  }
  for (MsgHandle* m : {static_cast<MsgHandle*>(nullptr), &stale_msg}) {
    last_error = ERR_NONE;
    EXPECT_EQ(ops.CloseMessage(m), -1);
    EXPECT_EQ(ops.ReadMessage(m, nullptr, 0, 0, nullptr, 0, nullptr), 0xFFFFFFFFu);
    EXPECT_EQ(ops.WriteMessage(m, 0, nullptr, nullptr, 0, 0, 0, nullptr), -1);
    EXPECT_EQ(ops.SetTextPosition(m, 0), -1);
    EXPECT_EQ(ops.GetTextPosition(m), 0xFFFFFFFFu);
    EXPECT_EQ(ops.GetTextLength(m), 0xFFFFFFFFu);
    EXPECT_EQ(ops.GetControlLength(m), 0xFFFFFFFFu);
    EXPECT_EQ(last_error, ERR_BAD_HANDLE);
  }
}

}  // namespace
}  // namespace brevel

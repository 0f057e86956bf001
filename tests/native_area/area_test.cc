// Opening, creating, validating and closing native areas.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "core/brevel.h"
#include "native/bv_area.h"
#include "native/bv_format.h"
#include "native/bv_lock.h"
#include "native/bv_types.h"
#include "native_area/area_fixture.h"
#include "platform/fault_env.h"
#include "util/temp_dir.h"

namespace brevel::testing {
namespace {

using native::BaseHeader;

using NativeAreaTest = LibraryAreaTest;

// The new-area header, built field by field at the offsets of the format.
std::vector<uint8_t> ExpectedNewHeader(const std::string& path) {
  // Bytes not set below must be zero in the new file, because the tests compare the whole vector,
  // its length included.
  std::vector<uint8_t> bytes(256, 0);
  // Numbers are stored low byte first, so 0x00 followed by 0x01 reads as 256.
  bytes[0] = 0x00;
  bytes[1] = 0x01;  // len 256
  bytes[20] = 1;    // uid 1
  // At most 79 bytes are copied, so byte 103 (24 + 79) stays zero and ends even a cut path.
  std::memcpy(&bytes[24], path.data(), std::min<size_t>(path.size(), 79));
  bytes[120] = 0x00;
  bytes[121] = 0x01;  // end_frame 256
  bytes[130] = 28;    // sz_bvhdr
  return bytes;
}

TEST_F(NativeAreaTest, CreateIfNeededOnNothingCreatesTheNewAreaLayout) {
  AreaHandle* area = OpenArea(base_.c_str(), OPEN_CREATE_IF_NEEDED, AREA_TYPE_NATIVE);
  ASSERT_NE(area, nullptr) << last_error;
  EXPECT_EQ(last_error, ERR_NONE);
  EXPECT_EQ(area->area_id, AREA_ID);
  EXPECT_EQ(area->area_version, AREA_VERSION);
  EXPECT_EQ(area->handle_size, sizeof(AreaHandle));
  EXPECT_EQ(area->area_type, AREA_TYPE_NATIVE);
  EXPECT_EQ(area->header_size, 238);
  EXPECT_EQ(area->num_msg, 0u);
  EXPECT_EQ(area->current_msg, 0u);
  // Closing comes before the files are read, so the comparison below also covers what a close
  // leaves on disk.
  EXPECT_EQ(area->ops->CloseArea(area), 0);

  EXPECT_EQ(ReadFileBytes(Data()), ExpectedNewHeader(base_));
  EXPECT_TRUE(PathExists(Index()));
  EXPECT_TRUE(ReadFileBytes(Index()).empty());
}

TEST_F(NativeAreaTest, OpenModesThatMustNotCreate) {
  struct Case {
    uint16_t mode;
    const char* what;
  } cases[] = {{OPEN_EXISTING, "existing"}, {3, "unknown mode 3"}, {0xFFFF, "unknown mode"}};
  // A mode that is none of the named ones must end like OPEN_EXISTING on a missing area:
  // ERR_NOT_FOUND and no file made.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(OpenArea(base_.c_str(), c.mode, AREA_TYPE_NATIVE), nullptr);
    EXPECT_EQ(last_error, ERR_NOT_FOUND);
    EXPECT_FALSE(PathExists(Data()));
    EXPECT_FALSE(PathExists(Index()));
  }
}

// A file of the area that another program holds with all sharing denied
// (a repair putting its files in place) makes the open busy, not missing:
// the caller tries again instead of creating a new area or giving up.
TEST_F(NativeAreaTest, FileHeldByAnotherProgramIsBusyNotMissing) {
  WriteArea(base_, HeaderWithMessages(3), NumberedRecords(3));
  const auto data = ReadFileBytes(Data());
  for (const std::string& held : {Data(), Index()}) {
    SCOPED_TRACE(held);
    platform::OpenOptions options;
    // Reading is enough for the holder; it is the denied sharing that has to turn the library's
    // open away.
    options.access = platform::Access::kRead;
    options.share = platform::Share::kDenyAll;
    const int fd = platform::GetEnv()->Open(held, options);
    ASSERT_GE(fd, 0);
    for (uint16_t mode : {OPEN_EXISTING, OPEN_CREATE_IF_NEEDED}) {
      EXPECT_EQ(OpenArea(base_.c_str(), mode, AREA_TYPE_NATIVE), nullptr);
      EXPECT_EQ(last_error, ERR_SHARING) << "mode " << mode;
    }
    // Released before the next round, so that each round tests one held file and not two.
    platform::GetEnv()->Close(fd);
  }
  EXPECT_EQ(ReadFileBytes(Data()), data);
  // Three records of 12 bytes each make 36, so the index was neither cut nor lengthened.
  EXPECT_EQ(ReadFileBytes(Index()).size(), 36u);
}

TEST_F(NativeAreaTest, UnknownModeLeavesAnExistingAreaAlone) {
  WriteArea(base_, HeaderWithMessages(3), NumberedRecords(3));
  const auto data = ReadFileBytes(Data());
  // Both files are there, yet the answer is ERR_NOT_FOUND: with an unknown mode this error does
  // not mean that the area is missing.
  EXPECT_EQ(OpenArea(base_.c_str(), 7, AREA_TYPE_NATIVE), nullptr);
  EXPECT_EQ(last_error, ERR_NOT_FOUND);
  EXPECT_EQ(ReadFileBytes(Data()), data);
  EXPECT_EQ(ReadFileBytes(Index()).size(), 36u);
}

TEST_F(NativeAreaTest, CreateReplacesAnExistingArea) {
  // The old index holds 36 bytes, so finding it empty at the end shows that OPEN_CREATE cut it and
  // did not just rewrite the header.
  WriteArea(base_, HeaderWithMessages(3), NumberedRecords(3));
  AreaHandle* area = OpenArea(base_.c_str(), OPEN_CREATE, AREA_TYPE_NATIVE);
  ASSERT_NE(area, nullptr) << last_error;
  EXPECT_EQ(area->num_msg, 0u);
  area->ops->CloseArea(area);
  EXPECT_EQ(ReadFileBytes(Data()), ExpectedNewHeader(base_));
  EXPECT_TRUE(ReadFileBytes(Index()).empty());
}

TEST_F(NativeAreaTest, CreateIfNeededOpensAnExistingAreaWithoutTruncating) {
  WriteArea(base_, HeaderWithMessages(3), NumberedRecords(3));
  const auto data = ReadFileBytes(Data());
  AreaHandle* area = OpenArea(base_.c_str(), OPEN_CREATE_IF_NEEDED, AREA_TYPE_NATIVE);
  ASSERT_NE(area, nullptr) << last_error;
  EXPECT_EQ(area->num_msg, 3u);
  EXPECT_EQ(area->high_msg, 3u);
  area->ops->CloseArea(area);
  // An open and close without a change between them must leave the header bytes as they were; only
  // a change may rewrite them.
  EXPECT_EQ(ReadFileBytes(Data()), data);
  EXPECT_EQ(ReadFileBytes(Index()).size(), 36u);
}

// Half an area is never "created" over: that would truncate a data file
// full of mail.
TEST_F(NativeAreaTest, CreateIfNeededRefusesHalfAnArea) {
  // 300 bytes are more than a new header's 256, so a header written over them would show in the
  // contents, and a truncation in the size as well.
  const std::vector<uint8_t> mail(300, 0x5A);
  struct Case {
    bool data;
    bool index;
  } cases[] = {{true, false}, {false, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.data ? "data file only" : "index file only");
    // Each case gets its own directory; in a shared one the file left by the first case would
    // complete the area of the second.
    TempDir dir;
    const std::string base = dir.File("half");
    if (c.data) WriteFileBytes(base + ".bvd", mail);
    if (c.index) WriteFileBytes(base + ".bvi", mail);
    EXPECT_EQ(OpenArea(base.c_str(), OPEN_CREATE_IF_NEEDED, AREA_TYPE_NATIVE), nullptr);
    EXPECT_EQ(last_error, ERR_BAD_FILE);
    // The half that was missing must still be missing: a refused open may not add the other file
    // either.
    EXPECT_EQ(PathExists(base + ".bvd"), c.data);
    EXPECT_EQ(PathExists(base + ".bvi"), c.index);
    if (c.data) {
      EXPECT_EQ(ReadFileBytes(base + ".bvd"), mail);
    }
    if (c.index) {
      EXPECT_EQ(ReadFileBytes(base + ".bvi"), mail);
    }
  }
}

TEST_F(NativeAreaTest, CreateIfNeededRefusesADataFileWhoseIndexCannotBeOpened) {
  const std::vector<uint8_t> mail(300, 0x5A);
  WriteFileBytes(Data(), mail);
  ASSERT_EQ(::mkdir(Index().c_str(), 0777), 0);  // an index that cannot be opened
  EXPECT_EQ(OpenArea(base_.c_str(), OPEN_CREATE_IF_NEEDED, AREA_TYPE_NATIVE), nullptr);
  // The data file alone decides the error here. Without one, the same unusable index path gives
  // ERR_NOT_FOUND, as the next test shows.
  EXPECT_EQ(last_error, ERR_BAD_FILE);
  EXPECT_EQ(ReadFileBytes(Data()), mail);
}

// A creation whose index file cannot be made leaves no empty data file
// behind, which would block the next creation as half an area.
TEST_F(NativeAreaTest, FailedCreationLeavesNoDataFile) {
  ASSERT_EQ(::mkdir(Index().c_str(), 0777), 0);
  EXPECT_EQ(OpenArea(base_.c_str(), OPEN_CREATE, AREA_TYPE_NATIVE), nullptr);
  EXPECT_EQ(last_error, ERR_NOT_FOUND);
  EXPECT_FALSE(PathExists(Data()));
  ASSERT_EQ(::rmdir(Index().c_str()), 0);
  // A data file left over from the failed creation would turn this call into ERR_BAD_FILE, so its
  // success confirms the cleanup.
  AreaHandle* area = OpenArea(base_.c_str(), OPEN_CREATE_IF_NEEDED, AREA_TYPE_NATIVE);
  ASSERT_NE(area, nullptr) << last_error;
  EXPECT_EQ(area->ops->CloseArea(area), 0);
}

// Whichever call of a creation fails, the creation fails and leaves
// neither file behind.
TEST_F(NativeAreaTest, CreationFaultsLeaveNoFiles) {
  platform::FaultEnv faults;
  const uint32_t kinds = platform::kFaultIo | platform::kFaultOpen;
  uint64_t calls = 0;
  {
    platform::ScopedEnv scoped(&faults);
    // A plan of 0 makes no call fail. This first run only counts how many calls of the chosen
    // kinds one creation makes, and the loop below then fails them one at a time.
    faults.Plan(0, kinds);
    AreaHandle* area = OpenArea(base_.c_str(), OPEN_CREATE, AREA_TYPE_NATIVE);
    // Read before the close, so that the count covers the creation alone and nth never points at a
    // call that only closing makes.
    calls = faults.calls();
    ASSERT_NE(area, nullptr);
    area->ops->CloseArea(area);
  }
  ASSERT_GT(calls, 0u);
  for (uint64_t nth = 1; nth <= calls; ++nth) {
    SCOPED_TRACE(nth);
    // The counting run left a complete area behind. Both files have to go first, so that a file
    // found after the failure can only come from the creation under test.
    std::remove(Data().c_str());
    std::remove(Index().c_str());
    platform::ScopedEnv scoped(&faults);
    faults.Plan(nth, kinds);
    AreaHandle* area = OpenArea(base_.c_str(), OPEN_CREATE, AREA_TYPE_NATIVE);
    EXPECT_EQ(area, nullptr);
    // If a creation succeeds against expectation, its handle is closed so that it does not disturb
    // the rounds that follow.
    if (area != nullptr) area->ops->CloseArea(area);
    // Which of the two errors is reported may depend on the call that failed, so either is
    // accepted.
    EXPECT_TRUE(last_error == ERR_NOT_FOUND || last_error == ERR_WRITE) << last_error;
    EXPECT_FALSE(PathExists(Data()));
    EXPECT_FALSE(PathExists(Index()));
  }
}

TEST_F(NativeAreaTest, HeaderValidation) {
  // Each change starts from a valid header with num_msg and high_msg 3 and uid 4, and is meant to
  // break one rule. With uid 1, 3 messages exceed uid + 1 = 2 and the open fails; with uid 2 they
  // equal 3 and it succeeds. With uid 0xFFFFFFFF a 32-bit sum would wrap to 0 and refuse a good
  // area. The case of 1000001 messages raises uid to 2000000 so that only the message limit can
  // refuse it.
  struct Case {
    const char* what;
    void (*change)(BaseHeader*);
    bool opens;
  } cases[] = {
      {"len 255", [](BaseHeader* h) { h->len = 255; }, false},
      {"len 256", [](BaseHeader* h) { h->len = 256; }, true},
      {"len 1023", [](BaseHeader* h) { h->len = 1023; }, true},
      {"len 1024", [](BaseHeader* h) { h->len = 1024; }, false},
      {"num_msg != high_msg", [](BaseHeader* h) { h->high_msg = 4; }, false},
      {"num_msg > high_msg", [](BaseHeader* h) { h->num_msg = 4; }, false},
      {"num_msg 1000000",
       [](BaseHeader* h) { h->num_msg = h->high_msg = 1000000; h->uid = 1000000; }, true},
      {"num_msg 1000001",
       [](BaseHeader* h) { h->num_msg = h->high_msg = 1000001; h->uid = 2000000; }, false},
      {"num_msg above uid + 1", [](BaseHeader* h) { h->uid = 1; }, false},
      {"num_msg equal to uid + 1", [](BaseHeader* h) { h->uid = 2; }, true},
      {"uid 0xFFFFFFFF does not wrap", [](BaseHeader* h) { h->uid = 0xFFFFFFFFu; }, true},
      {"end_frame 0",
       [](BaseHeader* h) { h->end_frame = 0; }, false},
      {"begin_frame beyond end_frame", [](BaseHeader* h) { h->begin_frame = 300; }, false},
      {"last_frame beyond end_frame", [](BaseHeader* h) { h->last_frame = 300; }, false},
      {"free_frame beyond end_frame", [](BaseHeader* h) { h->free_frame = 300; }, false},
      {"last_free_frame beyond end_frame", [](BaseHeader* h) { h->last_free_frame = 300; },
       false},
      {"frames at end_frame", [](BaseHeader* h) { h->begin_frame = h->last_frame = 256; }, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    BaseHeader header = HeaderWithMessages(3);
    c.change(&header);
    // The index gets three records whatever the header claims. The case with 1000000 messages
    // still opens, so opening does not hold the index length against num_msg.
    WriteArea(base_, header, NumberedRecords(3));
    AreaHandle* area = OpenArea(base_.c_str(), OPEN_EXISTING, AREA_TYPE_NATIVE);
    EXPECT_EQ(area != nullptr, c.opens);
    if (area != nullptr) {
      EXPECT_EQ(area->num_msg, header.num_msg);
      area->ops->CloseArea(area);
    } else {
      EXPECT_EQ(last_error, ERR_BAD_FILE);
    }
  }
}

TEST_F(NativeAreaTest, ShortHeaderDoesNotOpen) {
  // The file ends after 100 bytes, before the 256 that a header takes, so there is no complete
  // header to validate.
  WriteFileBytes(Data(), std::vector<uint8_t>(100, 0));
  WriteFileBytes(Index(), {});
  EXPECT_EQ(OpenArea(base_.c_str(), OPEN_EXISTING, AREA_TYPE_NATIVE), nullptr);
  EXPECT_EQ(last_error, ERR_BAD_FILE);
}

TEST_F(NativeAreaTest, OpenFindsUpperCaseFiles) {
  // Only the base name is in upper case; WriteArea still adds .bvd and .bvi in lower case. The
  // calls below ask for "mail" and must find these files.
  WriteArea(dir_.File("MAIL"), HeaderWithMessages(2), NumberedRecords(2));
  EXPECT_EQ(AreaExists(AREA_TYPE_NATIVE, base_.c_str()), 1);
  AreaHandle* area = OpenArea(base_.c_str(), OPEN_EXISTING, AREA_TYPE_NATIVE);
  ASSERT_NE(area, nullptr) << last_error;
  EXPECT_EQ(area->num_msg, 2u);
  area->ops->CloseArea(area);
}

// The first change rewrites the header: base and both reserved stretches
// zero, the high half of skip_msg dropped, len and sz_bvhdr as read.
TEST_F(NativeAreaTest, RewrittenHeaderKeepsOnlyWhatTheLibraryCarries) {
  BaseHeader header = HeaderWithMessages(2);
  header.len = 300;
  header.reserved = 0x7777;
  header.skip_msg = 0x00012345;
  header.high_water = 2;
  header.max_msg = 50;
  header.keep_days = 14;
  std::strcpy(header.base, "c:\\mail\\net");
  std::memset(header.reserved_tail, 0xEE, sizeof header.reserved_tail);
  WriteArea(base_, header, NumberedRecords(2));
  std::vector<uint8_t> data = ReadFileBytes(Data());
  // WriteArea wrote 256 bytes and len says 300, so the 144 bytes added here cover both the rest of
  // the longer header and a stretch behind it.
  data.resize(400, 0xAB);  // a longer header is carried but never written
  WriteFileBytes(Data(), data);

  AreaHandle* area = OpenArea(base_.c_str(), OPEN_EXISTING, AREA_TYPE_NATIVE);
  ASSERT_NE(area, nullptr) << last_error;
  // No message is touched in between: beginning and ending the exclusive hold is enough to have
  // the header rewritten.
  ASSERT_TRUE(native::BeginExclusive(area));
  ASSERT_TRUE(native::EndExclusive(area));
  area->ops->CloseArea(area);

  const std::vector<uint8_t> after = ReadFileBytes(Data());
  ASSERT_EQ(after.size(), 400u);
  // Starting from a copy means that fields not reset below, such as high_water, max_msg and
  // keep_days, must come back unchanged.
  BaseHeader expected = header;
  expected.reserved = 0;
  // Of 0x00012345 only the low 16 bits remain, 0x2345.
  expected.skip_msg = 0x2345;
  std::memset(expected.base, 0, sizeof expected.base);
  std::memset(expected.reserved_tail, 0, sizeof expected.reserved_tail);
  EXPECT_EQ(std::vector<uint8_t>(after.begin(), after.begin() + 256), HeaderBytes(expected));
  EXPECT_EQ(std::vector<uint8_t>(after.begin() + 256, after.end()),
            std::vector<uint8_t>(144, 0xAB));
}

TEST_F(NativeAreaTest, BasePathLimits) {
  // The temporary directory name plus padding makes paths of exact lengths.
  auto path_of_length = [&](size_t length) {
    std::string path = dir_.path() + "/";
    // With a prefix of 20 characters, a length of 100 adds 80 letters. The length must not be
    // below the prefix, because the subtraction is unsigned and would wrap.
    path.append(length - path.size(), 'a');
    return path;
  };
  // The limit itself is still allowed; one character more is refused further down.
  const std::string longest = path_of_length(native::kMaxBasePath);
  AreaHandle* area = OpenArea(longest.c_str(), OPEN_CREATE, AREA_TYPE_NATIVE);
  ASSERT_NE(area, nullptr) << last_error;
  area->ops->CloseArea(area);
  // The stored base is cut to 79 bytes and its NUL.
  const std::vector<uint8_t> data = ReadFileBytes(longest + ".bvd");
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(&data[24]), 79), longest.substr(0, 79));
  EXPECT_EQ(data[24 + 79], 0);

  const std::string too_long = path_of_length(native::kMaxBasePath + 1);
  // The creating modes matter most here: the length has to be refused before either file is made.
  for (uint16_t mode : {OPEN_EXISTING, OPEN_CREATE, OPEN_CREATE_IF_NEEDED}) {
    SCOPED_TRACE(mode);
    EXPECT_EQ(OpenArea(too_long.c_str(), mode, AREA_TYPE_NATIVE), nullptr);
    EXPECT_EQ(last_error, ERR_BAD_ARG);
    EXPECT_FALSE(PathExists(too_long + ".bvd"));
    EXPECT_FALSE(PathExists(too_long + ".bvi"));
  }
  EXPECT_EQ(AreaExists(AREA_TYPE_NATIVE, too_long.c_str()), 0);

  // A null path gets the same error as one that is too long.
  EXPECT_EQ(OpenArea(nullptr, OPEN_CREATE, AREA_TYPE_NATIVE), nullptr);
  EXPECT_EQ(last_error, ERR_BAD_ARG);
}

TEST_F(NativeAreaTest, AreaExistsNeedsBothOrdinaryFiles) {
  // The last case puts a directory at the data path next to a real index: the name exists, but it
  // is not an ordinary file, so the area does not count as existing.
  struct Case {
    bool data;
    bool index;
    bool data_is_directory;
    int expected;
  } cases[] = {
      {false, false, false, 0}, {true, false, false, 0}, {false, true, false, 0},
      {true, true, false, 1},   {false, true, true, 0},
  };
  for (const Case& c : cases) {
    TempDir dir;
    const std::string base = dir.File("area");
    if (c.data) WriteFileBytes(base + ".bvd", HeaderBytes(BaseHeader{}));
    if (c.data_is_directory) ::mkdir((base + ".bvd").c_str(), 0777);
    // An empty index is enough, as a new area has one too.
    if (c.index) WriteFileBytes(base + ".bvi", {});
    EXPECT_EQ(AreaExists(AREA_TYPE_NATIVE, base.c_str()), c.expected)
        << c.data << c.index << c.data_is_directory;
  }
  EXPECT_EQ(AreaExists(AREA_TYPE_NATIVE, nullptr), 0);
}

TEST_F(NativeAreaTest, CloseInvalidatesTheHandleAndUnlistsTheArea) {
  AreaHandle* first = OpenArea(base_.c_str(), OPEN_CREATE, AREA_TYPE_NATIVE);
  // The first handle is still open, so this also shows that one process can have the same area
  // open twice.
  AreaHandle* second = OpenArea(base_.c_str(), OPEN_EXISTING, AREA_TYPE_NATIVE | AREA_FLAG_ECHO);
  ASSERT_NE(first, nullptr);
  ASSERT_NE(second, nullptr);
  // The echo flag is passed in with the type but kept apart from it: area_type holds the bare type
  // and echo_flag the flag.
  EXPECT_EQ(second->area_type, AREA_TYPE_NATIVE);
  EXPECT_EQ(second->echo_flag, 1);
  // Each area has its own copy of the table.
  EXPECT_NE(first->ops, second->ops);
  EXPECT_EQ(std::memcmp(first->ops, &native::kNativeOperations, sizeof(OperationTable)), 0);
  EXPECT_EQ(first->ops->CloseArea(first), 0);
  // The second was listed in front of the first; now it is alone.
  EXPECT_EQ(native::BvdOf(second)->next_area, nullptr);
  // The check runs on a copy with its id cleared, so the second handle stays valid and open until
  // TearDown calls LibraryTerm.
  AreaHandle stale = *second;
  stale.area_id = 0;
  EXPECT_EQ(native::CloseArea(&stale), -1);
  EXPECT_EQ(last_error, ERR_BAD_HANDLE);
}

}  // namespace
}  // namespace brevel::testing

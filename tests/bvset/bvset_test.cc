/*
 * Runs BVSET on patterned data files and compares its exit code, its exact output and the bytes
 * left in the file. Most tests call RunBvset in this process through RunBvsetWith, where a
 * ScopedEnv can swap in a FaultEnv that plans failures and records waits; the last two start the
 * program binary through a shell. Expected files are built from the same pattern as the originals,
 * so a stray write shows as well as a missing one. Lock tests take the lock first, run BVSET
 * against it and then let it go.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdint>
#include <string>
#include <vector>

#include "bvset/captured_run.h"
#include "bvset_args.h"
#include "core/coding.h"
#include "platform/env.h"
#include "platform/fault_env.h"
#include "run_bvset.h"
#include "util/temp_dir.h"

namespace brevel::bvset {
namespace {

using testing::ProgramResult;
using testing::ReadFileBytes;
using testing::TempDir;
using testing::WriteFileBytes;

// Printed ahead of everything else, errors included, so each exact comparison of output starts
// with it.
const char kBanner[] =
    "\nBVSET  Brevel High-Message Adjustment Utility, Version 1.11.\n"
    "Shows and changes the retention limits of a Brevel message area.\n"
    "\n";

// Offsets of the three fields BVSET may change.
constexpr size_t kSkipMsgAt = 12;
// max_msg fills bytes 124 to 127 and keep_days starts right behind it at 128, taking two bytes. A
// store of the wrong width would therefore spill into the other field or into the pattern at 130.
constexpr size_t kMaxMsgAt = 124;
constexpr size_t kKeepDaysAt = 128;

// A 256-byte header in which every byte is distinct from its neighbours,
// so that a write of anything but the three fields shows.
std::vector<uint8_t> PatternHeader(uint32_t max_msg, uint32_t skip_msg, uint16_t keep_days) {
  std::vector<uint8_t> bytes(256);
  // Steps of 7 modulo 256 give each of the 256 bytes its own value. The three fields are stored
  // afterwards, over the pattern.
  for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<uint8_t>(i * 7 + 3);
  EncodeU32(&bytes[kMaxMsgAt], max_msg);
  EncodeU32(&bytes[kSkipMsgAt], skip_msg);
  EncodeU16(&bytes[kKeepDaysAt], keep_days);
  return bytes;
}

// The header with a tail of frames behind it, which BVSET must not touch.
std::vector<uint8_t> PatternDataFile(uint32_t max_msg, uint32_t skip_msg, uint16_t keep_days) {
  std::vector<uint8_t> bytes = PatternHeader(max_msg, skip_msg, keep_days);
  for (int i = 0; i < 100; ++i) bytes.push_back(static_cast<uint8_t>(0xA0 + i));
  return bytes;
}

// Builds the settings block BVSET prints. The values are unsigned, so a limit given as -1 is
// expected as 4294967295.
std::string Settings(unsigned long max_msg, unsigned long skip_msg, unsigned keep_days) {
  char text[256];
  snprintf(text, sizeof text,
           "Settings:  Max Messages   = %lu\n"
           "           Protected Msgs = %lu\n"
           "           Days to keep   = %u\n",
           max_msg, skip_msg, keep_days);
  return text;
}

// Another open of the data file holding the lock on byte 0, as a mail
// program inside its exclusive section does; -1 when it cannot be had.
int OpenAndLock(const std::string& path) {
  platform::Env* env = platform::GetEnv();
  platform::OpenOptions options;
  options.access = platform::Access::kReadWrite;
  const int fd = env->Open(path, options);
  // Only byte 0 is locked, and the lock belongs to this open of the file. The tests rely on it
  // conflicting with a second open, both within one process and from another.
  if (fd >= 0 && !env->LockRegion(fd, 0, 1)) {
    env->Close(fd);
    return -1;
  }
  // The caller owns the descriptor and has to keep it open for as long as the lock is to hold;
  // closing it gives up the lock.
  return fd;
}

// `args` holds only the words after the program name, so an empty list stands for a bare call.
ProgramResult RunBvsetWith(const std::vector<std::string>& args) {
  return testing::RunCaptured(RunBvset, "bvset", args);
}

// The text after the last dot is compared without regard to case. In "msg.bvd/area" the dot is
// followed by a matching extension, yet the name stays whole because a directory separator comes
// after it.
TEST(BvsetArgsTest, StripsOnlyATrailingDataExtension) {
  struct Case {
    const char* name;
    const char* expected;
  };
  const Case cases[] = {
      {"AREA.BVD", "AREA"},
      {"area.bvd", "area"},
      {"Area.bVd", "Area"},
      {"AREA", "AREA"},
      {"AREA.DAT", "AREA.DAT"},
      {"AREA.BVDX", "AREA"},  // only three characters are compared
      {"AREA.BV", "AREA.BV"},
      {"AREA.", "AREA."},
      {"C:\\MSG.DIR\\AREA", "C:\\MSG.DIR\\AREA"},
      {"msg.dir/area", "msg.dir/area"},
      {"msg.bvd/area", "msg.bvd/area"},
      {"msg/area.bvd", "msg/area"},
      {"C:\\MSG\\AREA.BVD", "C:\\MSG\\AREA"},
      {".bvd", ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(StripDataExtension(c.name), c.expected) << c.name;
  }
}

// Conversion wraps to 32 bits: 4294967296 is 2^32 and gives 0, and -1 gives 0xFFFFFFFF. Text
// without leading digits gives 0, and whatever follows the digits is ignored. ParseNumber reports
// no error, so refusing words such as "12abc" has to happen elsewhere.
TEST(BvsetArgsTest, ReadsNumbersLikeAtol) {
  struct Case {
    const char* text;
    uint32_t expected;
  };
  const Case cases[] = {
      {"50000", 50000u},       {"-1", 0xFFFFFFFFu},  {"+12", 12u},
      {"  \t42", 42u},         {"12abc", 12u},        {"abc", 0u},
      {"", 0u},                {"-", 0u},             {"70000", 70000u},
      {"4294967296", 0u},      {"-2147483648", 0x80000000u},
      {"- 5", 0u},  // the sign must be followed by the digits
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ParseNumber(c.text), c.expected) << "'" << c.text << "'";
  }
}

// Words that are no number, or one too many, are refused before the data
// file is opened; nothing is stored for them.
TEST(BvsetTest, ArgumentsThatAreNoNumbersAreRefused) {
  struct Case {
    std::vector<std::string> numbers;
    std::string reason;
  };
  // -2147483649 is one below the smallest signed 32-bit value. "-z" is reported as an option,
  // although a word such as "-1" passes as a number. In the "12x" case the first number is valid,
  // and still nothing may be stored.
  const Case cases[] = {
      {{"abc"}, "Error!  `abc' is not a number."},
      {{"5", "12x"}, "Error!  `12x' is not a number."},
      {{""}, "Error!  `' is not a number."},
      {{"1", "2", "3", "extra"}, "Error!  Unexpected argument `extra'."},
      {{"-2147483649"}, "Error!  `-2147483649' is not a 32-bit number."},
      {{"1", "-z"}, "Error!  Unknown option `-z'."},
  };
  for (const Case& c : cases) {
    TempDir dir;
    // The area exists and is sound, so the refusal can come only from the words behind its name.
    const std::vector<uint8_t> original = PatternDataFile(300, 400, 50);
    WriteFileBytes(dir.File("area.bvd"), original);
    std::vector<std::string> args = {dir.File("area")};
    args.insert(args.end(), c.numbers.begin(), c.numbers.end());
    const ProgramResult result = RunBvsetWith(args);
    EXPECT_EQ(result.exit_code, 1) << c.reason;
    EXPECT_EQ(result.output, std::string(kBanner) + c.reason + "\n" +
                                 "Error!  Command-line format:\n\n"
                                 "BVSET <areaname> <max_msgs> <msgs_to_skip> <days_to_keep>\n");
    EXPECT_EQ(ReadFileBytes(dir.File("area.bvd")), original) << c.reason;
  }
}

TEST(BvsetTest, WithoutAreaNamePrintsUsage) {
  const ProgramResult result = RunBvsetWith({});
  EXPECT_EQ(result.exit_code, 1);
  EXPECT_EQ(result.output, std::string(kBanner) +
                               "Error!  Command-line format:\n\n"
                               "BVSET <areaname> <max_msgs> <msgs_to_skip> <days_to_keep>\n");
}

TEST(BvsetTest, OnlyTheNameShowsSettingsAndWritesNothing) {
  TempDir dir;
  // 0x12345 is 74565 and needs more than 16 bits; a value cut to its low half would print as 9029.
  const std::vector<uint8_t> original = PatternDataFile(300, 0x00012345u, 60);
  WriteFileBytes(dir.File("AREA.BVD"), original);
  const ProgramResult result = RunBvsetWith({dir.File("AREA")});
  EXPECT_EQ(result.exit_code, 0);
  // There is no "Done." line here: that line belongs to runs that store something.
  EXPECT_EQ(result.output, std::string(kBanner) + Settings(300, 0x12345, 60));
  EXPECT_EQ(ReadFileBytes(dir.File("AREA.BVD")), original);
}

TEST(BvsetTest, AreaNameFormsFindTheDataFileWhateverItsCase) {
  // Each spelling gets its own directory, so a 9 stored by an earlier run cannot make a later one
  // pass.
  for (const char* name : {"AREA.BVD", "area.bvd", "AREA", "area", "AREA.BVDX", "Area.Bvd"}) {
    TempDir dir;
    WriteFileBytes(dir.File("AREA.BVD"), PatternDataFile(1, 2, 3));
    const ProgramResult result = RunBvsetWith({dir.File(name), "9"});
    EXPECT_EQ(result.exit_code, 0) << name << "\n" << result.output;
    // The temporary vector lives until the end of the full expression, so the pointer into it is
    // still valid while DecodeU32 reads.
    EXPECT_EQ(DecodeU32(&ReadFileBytes(dir.File("AREA.BVD"))[kMaxMsgAt]), 9u) << name;
  }
}

TEST(BvsetTest, OtherExtensionsStayPartOfTheName) {
  TempDir dir;
  const std::vector<uint8_t> plain = PatternDataFile(1, 2, 3);
  // Both candidate files exist, so if ".DAT" were stripped the run would still succeed but change
  // AREA.BVD, which the last comparison of the two files catches.
  WriteFileBytes(dir.File("AREA.BVD"), plain);
  WriteFileBytes(dir.File("AREA.DAT.BVD"), PatternDataFile(1, 2, 3));
  const ProgramResult result = RunBvsetWith({dir.File("AREA.DAT"), "77"});
  EXPECT_EQ(result.exit_code, 0) << result.output;
  EXPECT_EQ(DecodeU32(&ReadFileBytes(dir.File("AREA.DAT.BVD"))[kMaxMsgAt]), 77u);
  EXPECT_EQ(ReadFileBytes(dir.File("AREA.BVD")), plain);

  // A '.' that only a directory name holds is kept.
  ASSERT_EQ(mkdir(dir.File("MSG.DIR").c_str(), 0755), 0);
  WriteFileBytes(dir.File("MSG.DIR/AREA.BVD"), PatternDataFile(1, 2, 3));
  EXPECT_EQ(RunBvsetWith({dir.File("MSG.DIR/AREA"), "5"}).exit_code, 0);
  EXPECT_EQ(DecodeU32(&ReadFileBytes(dir.File("MSG.DIR/AREA.BVD"))[kMaxMsgAt]), 5u);
}

TEST(BvsetTest, ChangesExactlyTheGivenFields) {
  // `numbers` are the words after the area name; the other members are what the file must hold
  // after the run, including the stored value of a field that was not given.
  struct Case {
    std::vector<std::string> numbers;
    uint32_t max_msg, skip_msg;
    uint16_t keep_days;
  };
  // Stored before each run: max 300, skip 0x00012345, keep 60.
  const Case cases[] = {
      {{"50000"}, 50000u, 0x00012345u, 60},  // the high half of skip_msg stays
      {{"-1"}, 0xFFFFFFFFu, 0x00012345u, 60},
      {{"0", "0"}, 0u, 0u, 60},
      {{"10", "20", "70000"}, 10u, 20u, 4464},  // keep_days takes the low 16 bits
      {{"10", "-2", "-1"}, 10u, 0xFFFFFFFEu, 0xFFFF},
      {{" +7", "0", "12"}, 7u, 0u, 12},
      {{"4294967295", "-2147483648", "65536"}, 0xFFFFFFFFu, 0x80000000u, 0},
  };
  for (const Case& c : cases) {
    TempDir dir;
    const std::vector<uint8_t> original = PatternDataFile(300, 0x00012345u, 60);
    WriteFileBytes(dir.File("area.bvd"), original);
    std::vector<std::string> args = {dir.File("area")};
    // Numbers fill the fields in the order max, skip, keep, so a shorter list leaves the later
    // fields as stored.
    args.insert(args.end(), c.numbers.begin(), c.numbers.end());
    const ProgramResult result = RunBvsetWith(args);
    const std::string label = "numbers starting " + c.numbers[0];
    EXPECT_EQ(result.exit_code, 0) << label;
    // The settings shown are those after the change, as stored: 70000 days appear as 70000 - 65536
    // = 4464.
    EXPECT_EQ(result.output,
              std::string(kBanner) + Settings(c.max_msg, c.skip_msg, c.keep_days) + "Done.\n")
        << label;

    // Starting from the original bytes makes the comparison cover the rest of the header and the
    // 100 bytes behind it too. Encoding a field that was not given puts back the value it already
    // had.
    std::vector<uint8_t> expected = original;
    EncodeU32(&expected[kMaxMsgAt], c.max_msg);
    EncodeU32(&expected[kSkipMsgAt], c.skip_msg);
    EncodeU16(&expected[kKeepDaysAt], c.keep_days);
    EXPECT_EQ(ReadFileBytes(dir.File("area.bvd")), expected) << label;
  }
}

TEST(BvsetTest, MissingDataFileIsFatal) {
  TempDir dir;
  const ProgramResult result = RunBvsetWith({dir.File("nope.bvd"), "5"});
  EXPECT_EQ(result.exit_code, 1);
  // The message names the file with the typed ".bvd" stripped and ".Bvd" added.
  EXPECT_EQ(result.output, std::string(kBanner) + "Fatal error opening `" + dir.File("nope") +
                               ".Bvd'!\n");
  // A failed open must not leave a new, empty data file behind.
  EXPECT_FALSE(testing::PathExists(dir.File("nope.Bvd")));
}

TEST(BvsetTest, ShortHeaderIsAReadErrorAndStaysUnchanged) {
  TempDir dir;
  std::vector<uint8_t> short_file = PatternHeader(1, 2, 3);
  // One byte less than the 256-byte header. All three numbers are given, so a run that went on
  // after the short read would alter the file.
  short_file.resize(255);
  WriteFileBytes(dir.File("area.bvd"), short_file);
  const ProgramResult result = RunBvsetWith({dir.File("area"), "5", "6", "7"});
  EXPECT_EQ(result.exit_code, 1);
  EXPECT_EQ(result.output, std::string(kBanner) + "Error reading brevelfile!\n");
  EXPECT_EQ(ReadFileBytes(dir.File("area.bvd")), short_file);
}

TEST(BvsetTest, ShortWriteIsReported) {
  TempDir dir;
  WriteFileBytes(dir.File("area.bvd"), PatternDataFile(1, 2, 3));
  platform::FaultEnv faults;
  // The first write through the environment stores only part of its bytes. BVSET has to compare
  // the count written, since nothing else tells it that the change is incomplete.
  faults.Plan(1, platform::kFaultWrite, platform::FaultKind::kShortWrite);
  platform::ScopedEnv scoped(&faults);
  const ProgramResult result = RunBvsetWith({dir.File("area"), "5"});
  // Shows that the planned fault was really met, so the error below comes from the short write.
  EXPECT_TRUE(faults.fired());
  EXPECT_EQ(result.exit_code, 1);
  EXPECT_EQ(result.output, std::string(kBanner) + "Error writing brevelfile!\n");
}

// A mail program inside its exclusive section holds the lock on byte 0;
// BVSET must neither read a header that is being changed nor write one back.
TEST(BvsetTest, HeldLockMakesBvsetFailWithoutAChange) {
  TempDir dir;
  const std::vector<uint8_t> original = PatternDataFile(300, 400, 50);
  WriteFileBytes(dir.File("area.bvd"), original);
  platform::Env* env = platform::GetEnv();
  // The lock is taken through the ordinary environment, before the FaultEnv is installed, so the
  // conflict BVSET meets is a real one.
  const int holder = OpenAndLock(dir.File("area.bvd"));
  ASSERT_GE(holder, 0);

  platform::FaultEnv no_sleep;  // plans nothing; only records the waits
  {
    platform::ScopedEnv scoped(&no_sleep);
    // The empty list is the run that only shows the settings: it needs the lock as well, and fails
    // with the same message.
    for (const std::vector<std::string>& numbers :
         std::vector<std::vector<std::string>>{{"5", "6", "7"}, {}}) {
      std::vector<std::string> args = {dir.File("area")};
      args.insert(args.end(), numbers.begin(), numbers.end());
      const ProgramResult result = RunBvsetWith(args);
      EXPECT_EQ(result.exit_code, 1);
      EXPECT_EQ(result.output, std::string(kBanner) + "Error!  `" + dir.File("area") +
                                   ".Bvd' is locked by another program; nothing was changed.\n");
    }
  }
  // Five tries, a second apart: four waits per run.
  EXPECT_EQ(no_sleep.slept_seconds(), 8u);
  EXPECT_EQ(ReadFileBytes(dir.File("area.bvd")), original);

  // Once the lock is free the same change goes through.
  ASSERT_TRUE(env->UnlockRegion(holder, 0, 1));
  // The holder still has the file open here; only its lock is gone. An open file alone must not
  // stop BVSET. This run is outside the inner block, so it uses the ordinary environment again.
  EXPECT_EQ(RunBvsetWith({dir.File("area"), "5", "6", "7"}).exit_code, 0);
  env->Close(holder);
  EXPECT_EQ(DecodeU32(&ReadFileBytes(dir.File("area.bvd"))[kMaxMsgAt]), 5u);
}

// No other holder is needed, as the FaultEnv itself refuses the first lock. One recorded second
// means one wait between the two tries, and the change is then stored as usual.
TEST(BvsetTest, LockIsTakenAgainAfterOneRefusal) {
  TempDir dir;
  WriteFileBytes(dir.File("area.bvd"), PatternDataFile(1, 2, 3));
  platform::FaultEnv faults;
  faults.Plan(1, platform::kFaultLock);  // only the first try is refused
  platform::ScopedEnv scoped(&faults);
  const ProgramResult result = RunBvsetWith({dir.File("area"), "8"});
  EXPECT_EQ(result.exit_code, 0) << result.output;
  EXPECT_EQ(faults.slept_seconds(), 1u);
  EXPECT_EQ(DecodeU32(&ReadFileBytes(dir.File("area.bvd"))[kMaxMsgAt]), 8u);
}

TEST(BvsetTest, TooLongAreaNameIsRefused) {
  TempDir dir;
  // 115 characters + ".Bvd" + NUL fill the 120-byte buffer exactly.
  const std::string fits = std::string(115, 'a');
  const std::string too_long = std::string(116, 'a');
  // The length is checked before the file is opened, since the message is about the name and not
  // about a failed open.
  const ProgramResult refused = RunBvsetWith({too_long, "5"});
  EXPECT_EQ(refused.exit_code, 1);
  EXPECT_EQ(refused.output, std::string(kBanner) + "Error!  The area name `" + too_long +
                                "' is too long (at most 115 characters).\n");
  // The longest name that fits gets as far as opening the file.
  const ProgramResult opened = RunBvsetWith({fits});
  // No such file is expected in the working directory, so the open error, with the whole name in
  // it, proves that the length check let 115 characters through.
  EXPECT_EQ(opened.output, std::string(kBanner) + "Fatal error opening `" + fits + ".Bvd'!\n");
}

// The program binary itself: exit codes and output on standard output.
TEST(BvsetProgramTest, BinaryChangesSettingsAndReportsUsage) {
  TempDir dir;
  WriteFileBytes(dir.File("MAIL.BVD"), PatternDataFile(1, 2, 3));
  std::string output;
  // Standard error is merged into the output, so the exact comparison would also show a stray
  // message there.
  EXPECT_EQ(testing::RunCommand(std::string(BVSET_PATH) + " 2>&1", &output), 1);
  EXPECT_EQ(output, std::string(kBanner) +
                        "Error!  Command-line format:\n\n"
                        "BVSET <areaname> <max_msgs> <msgs_to_skip> <days_to_keep>\n");
  const std::string command = std::string(BVSET_PATH) + " " +
                              testing::ShellQuote(dir.File("mail.bvd")) + " 100 10 30 2>&1";
  // The name is typed in lower case while the file is MAIL.BVD, so the binary has to find it
  // whatever its case, as the in-process runs do.
  EXPECT_EQ(testing::RunCommand(command, &output), 0);
  EXPECT_EQ(output, std::string(kBanner) + Settings(100, 10, 30) + "Done.\n");
}

// Two processes: the lock of another program holds across processes.
TEST(BvsetProgramTest, BinaryHonoursTheLockOfAnotherProcess) {
  TempDir dir;
  const std::vector<uint8_t> original = PatternDataFile(1, 2, 3);
  WriteFileBytes(dir.File("area.bvd"), original);
  platform::Env* env = platform::GetEnv();
  const int holder = OpenAndLock(dir.File("area.bvd"));
  ASSERT_GE(holder, 0);
  std::string output;
  const std::string command =
      std::string(BVSET_PATH) + " " + testing::ShellQuote(dir.File("area")) + " 100 2>&1";
  // A ScopedEnv cannot reach another process, so the binary really sleeps between its tries and
  // this test takes some seconds.
  EXPECT_EQ(testing::RunCommand(command, &output), 1);
  EXPECT_NE(output.find("is locked by another program; nothing was changed."), std::string::npos)
      << output;
  // Closed only after the command has ended, so that the lock is held during every try.
  env->Close(holder);
  EXPECT_EQ(ReadFileBytes(dir.File("area.bvd")), original);
}

}  // namespace
}  // namespace brevel::bvset

#include "platform/env.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sched.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>

#include "util/temp_dir.h"

namespace brevel::platform {
namespace {

using testing::ReadFileBytes;
using testing::TempDir;
using testing::WriteFileBytes;

OpenOptions ReadWrite(Share share = Share::kDenyNone) {
  OpenOptions o;
  o.access = Access::kReadWrite;
  o.share = share;
  return o;
}

TEST(EnvTest, OpensExistingFileIgnoringCase) {
  TempDir dir;
  WriteFileBytes(dir.File("MAIL.BVD"), {1, 2, 3});
  Env* env = GetEnv();
  const int fd = env->Open(dir.File("mail.bvd"), ReadWrite());
  ASSERT_GE(fd, 0);
  uint8_t buf[8];
  EXPECT_EQ(env->Read(fd, buf, sizeof buf), 3);
  env->Close(fd);
  EXPECT_TRUE(env->Stat(dir.File("Mail.Bvd")).is_regular);
  EXPECT_EQ(ResolveExistingName(dir.File("mail.bvd")), dir.File("MAIL.BVD"));
  // A missing name resolves to itself; a new file is created as named.
  OpenOptions create = ReadWrite();
  create.create = true;
  const int fd2 = env->Open(dir.File("new.bvi"), create);
  ASSERT_GE(fd2, 0);
  env->Close(fd2);
  EXPECT_TRUE(testing::PathExists(dir.File("new.bvi")));
  // Rename and delete find the existing file whatever its case.
  EXPECT_TRUE(env->Rename(dir.File("mail.bvd"), dir.File("mail.xxd")));
  EXPECT_TRUE(testing::PathExists(dir.File("mail.xxd")));
  EXPECT_TRUE(env->Delete(dir.File("MAIL.XXD")));
  EXPECT_FALSE(env->Stat(dir.File("mail.xxd")).exists);
}

TEST(EnvTest, ExclusiveCreateMakesOnlyTheExactName) {
  TempDir dir;
  WriteFileBytes(dir.File("7.msg"), {1, 2, 3});
  Env* env = GetEnv();
  OpenOptions exclusive = ReadWrite();
  exclusive.create = exclusive.truncate = exclusive.exclusive = true;
  // The name taken: refused, and the file keeps its bytes.
  EXPECT_LT(env->Open(dir.File("7.msg"), exclusive), 0);
  EXPECT_EQ(env->LastError(), Error::kExists);
  EXPECT_EQ(ReadFileBytes(dir.File("7.msg")), (std::vector<uint8_t>{1, 2, 3}));
  // Exactly this name: another letter case is not looked for (the caller
  // has done that).
  const int fd = env->Open(dir.File("7.MSG"), exclusive);
  ASSERT_GE(fd, 0);
  env->Close(fd);
  EXPECT_TRUE(ReadFileBytes(dir.File("7.MSG")).empty());
  EXPECT_EQ(ReadFileBytes(dir.File("7.msg")), (std::vector<uint8_t>{1, 2, 3}));
}

TEST(EnvTest, SharingModesConflictAcrossOpens) {
  TempDir dir;
  WriteFileBytes(dir.File("a"), {1, 2, 3, 4});
  Env* env = GetEnv();
  const int shared = env->Open(dir.File("a"), ReadWrite(Share::kDenyNone));
  ASSERT_GE(shared, 0);
  OpenOptions exclusive = ReadWrite(Share::kDenyAll);
  exclusive.truncate = true;
  EXPECT_EQ(env->Open(dir.File("a"), exclusive), -1);
  EXPECT_EQ(env->LastError(), Error::kSharing);
  // The refused open did not truncate the file.
  EXPECT_EQ(ReadFileBytes(dir.File("a")).size(), 4u);
  const int second_shared = env->Open(dir.File("a"), ReadWrite(Share::kDenyNone));
  EXPECT_GE(second_shared, 0);
  env->Close(second_shared);
  env->Close(shared);
  const int now_exclusive = env->Open(dir.File("a"), ReadWrite(Share::kDenyAll));
  EXPECT_GE(now_exclusive, 0);
  EXPECT_EQ(env->Open(dir.File("a"), ReadWrite(Share::kDenyNone)), -1);
  env->Close(now_exclusive);
  // Granted, the truncating open empties the file.
  const int truncating = env->Open(dir.File("a"), exclusive);
  ASSERT_GE(truncating, 0);
  EXPECT_EQ(env->FileSize(truncating), 0);
  env->Close(truncating);
  EXPECT_TRUE(ReadFileBytes(dir.File("a")).empty());
}

TEST(EnvTest, ByteLocksConflictBetweenTwoOpensOfOneProcess) {
  TempDir dir;
  WriteFileBytes(dir.File("a"), std::vector<uint8_t>(256, 0));
  Env* env = GetEnv();
  const int first = env->Open(dir.File("a"), ReadWrite());
  const int second = env->Open(dir.File("a"), ReadWrite());
  ASSERT_GE(first, 0);
  ASSERT_GE(second, 0);
  EXPECT_FALSE(env->RegionLockedByOther(second, 0, 1));
  ASSERT_TRUE(env->LockRegion(first, 0, 1));
  EXPECT_FALSE(env->RegionLockedByOther(first, 0, 1));  // one's own lock is no obstacle
  EXPECT_TRUE(env->RegionLockedByOther(second, 0, 1));
  EXPECT_FALSE(env->LockRegion(second, 0, 1));
  EXPECT_EQ(env->LastError(), Error::kSharing);
  EXPECT_TRUE(env->LockRegion(second, 1, 1));  // another byte is free
  EXPECT_TRUE(env->UnlockRegion(first, 0, 1));
  EXPECT_TRUE(env->LockRegion(second, 0, 1));
  env->Close(first);
  env->Close(second);
}


// A read lock shares with read locks, keeps write locks out, and can be
// taken on a file opened for reading only.
TEST(EnvTest, ReadLocksShareWithReadersAndKeepWritersOut) {
  TempDir dir;
  WriteFileBytes(dir.File("a"), std::vector<uint8_t>(256, 0));
  Env* env = GetEnv();
  OpenOptions read_only;
  read_only.access = Access::kRead;
  const int reader = env->Open(dir.File("a"), read_only);
  const int other_reader = env->Open(dir.File("a"), read_only);
  const int writer = env->Open(dir.File("a"), ReadWrite());
  ASSERT_GE(reader, 0);
  ASSERT_GE(other_reader, 0);
  ASSERT_GE(writer, 0);
  ASSERT_TRUE(env->ReadLockRegion(reader, 0, 1));
  EXPECT_TRUE(env->ReadLockRegion(other_reader, 0, 1));
  EXPECT_FALSE(env->LockRegion(writer, 0, 1));
  EXPECT_EQ(env->LastError(), Error::kSharing);
  // A reader's lock counts as a lock for the library's header reads.
  EXPECT_TRUE(env->RegionLockedByOther(writer, 0, 1));
  EXPECT_TRUE(env->UnlockRegion(reader, 0, 1));
  EXPECT_TRUE(env->UnlockRegion(other_reader, 0, 1));
  ASSERT_TRUE(env->LockRegion(writer, 0, 1));
  EXPECT_FALSE(env->ReadLockRegion(reader, 0, 1));
  EXPECT_EQ(env->LastError(), Error::kSharing);
  env->Close(reader);
  env->Close(other_reader);
  env->Close(writer);
}

// A file takes another's permissions (and owner, where allowed); a `like`
// that names no file changes nothing, never leaves a file of mode 0.
TEST(EnvTest, TakeOwnerAndPermissionsOfAnotherFile) {
  TempDir dir;
  WriteFileBytes(dir.File("new"), {1});
  WriteFileBytes(dir.File("old"), {2});
  ASSERT_EQ(chmod(dir.File("new").c_str(), 0600), 0);
  ASSERT_EQ(chmod(dir.File("old").c_str(), 0664), 0);
  Env* env = GetEnv();
  const int fd = env->Open(dir.File("new"), ReadWrite());
  ASSERT_GE(fd, 0);
  const auto mode = [&] {
    struct stat st {};
    EXPECT_EQ(stat(dir.File("new").c_str(), &st), 0);
    return st.st_mode & 07777;
  };
  EXPECT_FALSE(env->TakeOwnerAndPermissions(fd, env->Stat(dir.File("missing"))));
  EXPECT_EQ(mode(), 0600u);
  EXPECT_TRUE(env->TakeOwnerAndPermissions(fd, env->Stat(dir.File("old"))));
  EXPECT_EQ(mode(), 0664u);
  env->Close(fd);
}

// A directory's lock is held by one open at a time, in this process or
// another, and goes with the close; only a directory can be locked.
TEST(EnvTest, DirectoryLockIsHeldByOneOpenAtATime) {
  TempDir dir;
  WriteFileBytes(dir.File("a"), {1});
  Env* env = GetEnv();
  const int mine = env->LockDirectory(dir.path());
  ASSERT_GE(mine, 0);
  EXPECT_EQ(env->LockDirectory(dir.path() + "/"), -1);
  EXPECT_EQ(env->LastError(), Error::kSharing);
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) _exit(GetEnv()->LockDirectory(dir.path()) < 0 && GetEnv()->LastError() == Error::kSharing ? 0 : 1);
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "another process is refused too";
  env->Close(mine);
  const int again = env->LockDirectory(dir.path());
  EXPECT_GE(again, 0);
  env->Close(again);
  EXPECT_EQ(env->LockDirectory(dir.File("a")), -1);
  EXPECT_NE(env->LastError(), Error::kSharing);
  EXPECT_EQ(env->LockDirectory(dir.File("missing")), -1);
  EXPECT_NE(env->LastError(), Error::kSharing);
}

// OpenElsewhere sees any other open of the file, in this process or
// another, and leaves the asking open's sharing mode as it was.
TEST(EnvTest, OpenElsewhereSeesEveryOtherOpen) {
  TempDir dir;
  WriteFileBytes(dir.File("a"), {1, 2, 3});
  Env* env = GetEnv();
  const int mine = env->Open(dir.File("a"), ReadWrite());
  ASSERT_GE(mine, 0);
  EXPECT_FALSE(env->OpenElsewhere(mine));
  const int other = env->Open(dir.File("a"), ReadWrite());
  ASSERT_GE(other, 0);
  EXPECT_TRUE(env->OpenElsewhere(mine));
  env->Close(other);
  // The answer "yes" leaves the open shared too.
  EXPECT_EQ(env->Open(dir.File("a"), ReadWrite(Share::kDenyAll)), -1);
  EXPECT_FALSE(env->OpenElsewhere(mine));
  // Still shared: a deny-all open stays refused, a deny-none one works.
  EXPECT_EQ(env->Open(dir.File("a"), ReadWrite(Share::kDenyAll)), -1);
  int to_parent[2];
  int to_child[2];
  ASSERT_EQ(pipe(to_parent), 0);
  ASSERT_EQ(pipe(to_child), 0);
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    const int fd = GetEnv()->Open(dir.File("a"), ReadWrite());
    char c = fd >= 0 ? 'o' : 'x';
    if (write(to_parent[1], &c, 1) != 1) _exit(2);
    if (read(to_child[0], &c, 1) < 0) _exit(2);  // holds the file until told
    _exit(0);
  }
  char c = 0;
  ASSERT_EQ(read(to_parent[0], &c, 1), 1);
  EXPECT_EQ(c, 'o');
  EXPECT_TRUE(env->OpenElsewhere(mine));
  ASSERT_EQ(write(to_child[1], "q", 1), 1);
  int status = 0;
  waitpid(child, &status, 0);
  EXPECT_FALSE(env->OpenElsewhere(mine));
  for (int fd : {to_parent[0], to_parent[1], to_child[0], to_child[1]}) close(fd);
  env->Close(mine);
}
TEST(EnvTest, RefusesDirectoriesAndLinksWhereAFileIsExpected) {
  TempDir dir;
  ASSERT_TRUE(GetEnv()->MakeDirectory(dir.File("sub")));
  EXPECT_EQ(GetEnv()->Open(dir.File("sub"), OpenOptions{}), -1);
  EXPECT_EQ(GetEnv()->LastError(), Error::kIsDirectory);
  WriteFileBytes(dir.File("target"), {9});
  ASSERT_EQ(symlink(dir.File("target").c_str(), dir.File("link").c_str()), 0);
  OpenOptions safe = ReadWrite();
  safe.create = true;
  safe.truncate = true;
  safe.no_follow = true;
  EXPECT_EQ(GetEnv()->Open(dir.File("link"), safe), -1);
  EXPECT_EQ(GetEnv()->LastError(), Error::kNotRegular);
  EXPECT_EQ(ReadFileBytes(dir.File("target")).size(), 1u);
}

TEST(EnvTest, SeekSizeSetLengthAndTimes) {
  TempDir dir;
  Env* env = GetEnv();
  OpenOptions create = ReadWrite();
  create.create = true;
  const int fd = env->Open(dir.File("f"), create);
  ASSERT_GE(fd, 0);
  EXPECT_EQ(env->Write(fd, "hello", 5), 5);
  EXPECT_EQ(env->FileSize(fd), 5);
  EXPECT_EQ(env->Seek(fd, -2, Whence::kEnd), 3);
  EXPECT_EQ(env->Seek(fd, 1, Whence::kCurrent), 4);
  EXPECT_TRUE(env->SetLength(fd, 100));
  EXPECT_EQ(env->FileSize(fd), 100);
  EXPECT_TRUE(env->SetModifiedTime(fd, 1000000000));
  int64_t t = 0;
  EXPECT_TRUE(env->GetModifiedTime(fd, &t));
  EXPECT_EQ(t, 1000000000);
  env->Close(fd);
}

TEST(EnvTest, ListDirectoryAndPatterns) {
  TempDir dir;
  WriteFileBytes(dir.File("1.MSG"), {});
  WriteFileBytes(dir.File("2.msg"), {});
  WriteFileBytes(dir.File("foo.txt"), {});
  std::vector<DirEntry> entries;
  ASSERT_TRUE(GetEnv()->ListDirectory(dir.path(), &entries));
  int matches = 0;
  for (const auto& e : entries) matches += MatchPattern("*.msg", e.name) ? 1 : 0;
  EXPECT_EQ(matches, 2);
  // ListMatching gives those entries only, with their details, straight
  // or through a forwarding Env.
  platform::ForwardingEnv forwarding(GetEnv());
  for (Env* env : {GetEnv(), static_cast<Env*>(&forwarding)}) {
    std::vector<DirEntry> matching;
    ASSERT_TRUE(env->ListMatching(dir.path(), "*.msg", &matching));
    std::vector<std::string> names;
    for (const auto& e : matching) {
      names.push_back(e.name);
      EXPECT_TRUE(e.info.is_regular) << e.name;
    }
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"1.MSG", "2.msg"}));
  }
  struct Case {
    const char* pattern;
    const char* name;
    bool match;
  } cases[] = {{"*.msg", "10.MSG", true}, {"*.msg", "10.MSGX", false}, {"?.msg", "1.msg", true},
               {"?.msg", "12.msg", false}, {"*", "", true},           {"a*b*c", "aXbYc", true},
               {"a*b*c", "aXbY", false}};
  for (const auto& c : cases) EXPECT_EQ(MatchPattern(c.pattern, c.name), c.match) << c.pattern << " " << c.name;
}

// A name without wildcards is looked up spelling by spelling when it has
// few letters, and the directory is read otherwise; both ways must find
// exactly what a read of the whole directory finds (the forwarding Env
// filters ListDirectory), whatever the case on disk.
TEST(EnvTest, NamesWithoutWildcardsFindEverySpelling) {
  TempDir dir;
  for (const char* name : {"10.mSg", "7.msg", "7.MSG", "MAILAREA.BVD", "5.msg.bak"}) {
    WriteFileBytes(dir.File(name), {1});
  }
  platform::ForwardingEnv whole_directory(GetEnv());
  struct Case {
    const char* asked;
    std::vector<std::string> found;
    const char* resolved;  // what ResolveExistingName makes of it
  } cases[] = {
      {"10.msg", {"10.mSg"}, "10.mSg"},
      {"10.MSG", {"10.mSg"}, "10.mSg"},
      {"7.msg", {"7.MSG", "7.msg"}, "7.msg"},
      {"7.Msg", {"7.MSG", "7.msg"}, "7.MSG"},
      {"11.msg", {}, "11.msg"},
      {"5.msg", {}, "5.msg"},
      {"mailarea.bvd", {"MAILAREA.BVD"}, "MAILAREA.BVD"},  // too many letters to try each
      {"otherarea.bvd", {}, "otherarea.bvd"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.asked);
    for (Env* env : {GetEnv(), static_cast<Env*>(&whole_directory)}) {
      std::vector<DirEntry> matching;
      ASSERT_TRUE(env->ListMatching(dir.path(), c.asked, &matching));
      std::vector<std::string> names;
      for (const auto& e : matching) {
        names.push_back(e.name);
        EXPECT_TRUE(e.info.is_regular);
        EXPECT_EQ(e.info.size, 1u);
      }
      std::sort(names.begin(), names.end());
      EXPECT_EQ(names, c.found);
    }
    EXPECT_EQ(ResolveExistingName(dir.File(c.asked)), dir.File(c.resolved));
  }
  // A directory that is not there is an error, as a read of it would be.
  std::vector<DirEntry> none;
  EXPECT_FALSE(GetEnv()->ListMatching(dir.File("missing"), "1.msg", &none));
  EXPECT_EQ(ResolveExistingName(dir.File("missing/1.msg")), dir.File("missing/1.msg"));
}

TEST(EnvTest, ReadKeyFromPipeAndEndOfInput) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  const int saved = dup(STDIN_FILENO);
  ASSERT_EQ(write(fds[1], "x", 1), 1);
  close(fds[1]);
  dup2(fds[0], STDIN_FILENO);
  close(fds[0]);
  EXPECT_EQ(GetEnv()->ReadKey(), 'x');
  EXPECT_EQ(GetEnv()->ReadKey(), 27);  // end of input counts as ESC
  dup2(saved, STDIN_FILENO);
  close(saved);
}

TEST(EnvTest, ScopedEnvSwapsAndRestores) {
  struct NoSleep : ForwardingEnv {
    NoSleep() : ForwardingEnv(DefaultEnv()) {}
    void SleepSeconds(unsigned s) override { slept += s; }
    unsigned slept = 0;
  } fake;
  {
    ScopedEnv scoped(&fake);
    GetEnv()->SleepSeconds(5);
    EXPECT_EQ(fake.slept, 5u);
  }
  EXPECT_EQ(GetEnv(), DefaultEnv());
}

}  // namespace
}  // namespace brevel::platform

namespace brevel::platform {
namespace {

// Runs ReadKey in a child whose standard input is a terminal, typing `keys`
// into it; returns the key the child read.
int ReadKeyFromTerminal(const std::string& keys) {
  int master = posix_openpt(O_RDWR | O_NOCTTY);
  if (master < 0 || grantpt(master) != 0 || unlockpt(master) != 0) return -1;
  const std::string slave_name = ptsname(master);
  const pid_t pid = fork();
  if (pid == 0) {
    const int slave = open(slave_name.c_str(), O_RDWR);
    dup2(slave, STDIN_FILENO);
    _exit(GetEnv()->ReadKey() & 0xFF);
  }
  usleep(100 * 1000);  // let the child switch the terminal to raw mode
  if (write(master, keys.data(), keys.size()) != static_cast<ssize_t>(keys.size())) return -1;
  int status = 0;
  waitpid(pid, &status, 0);
  close(master);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST(EnvTest, ReadKeyOnATerminalTellsEscFromCursorKeys) {
  EXPECT_EQ(ReadKeyFromTerminal("y"), 'y');
  EXPECT_EQ(ReadKeyFromTerminal("\x1b"), 27);
  EXPECT_EQ(ReadKeyFromTerminal("\x1b[A"), 0);  // cursor up is a key, not ESC
}

// The processors of a process confined to some of them (taskset) are only
// those: in a child, so that this process keeps all of its own.
int ProcessorsWhenConfinedTo(int count) {
  const pid_t pid = fork();
  if (pid == 0) {
    cpu_set_t set;
    CPU_ZERO(&set);
    for (int cpu = 0; cpu < count; ++cpu) CPU_SET(cpu, &set);
    if (sched_setaffinity(0, sizeof set, &set) != 0) _exit(255);
    _exit(static_cast<int>(GetEnv()->ProcessorsAvailable()));
  }
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST(EnvTest, ProcessorsAvailableAreThoseTheProcessMayRunOn) {
  EXPECT_EQ(ProcessorsWhenConfinedTo(1), 1);
  if (sysconf(_SC_NPROCESSORS_ONLN) >= 2) {
    EXPECT_EQ(ProcessorsWhenConfinedTo(2), 2);
  }
  EXPECT_GE(GetEnv()->ProcessorsAvailable(), 1u);
  // An Env in front of another tells the other's.
  ForwardingEnv forwarding(GetEnv());
  EXPECT_EQ(forwarding.ProcessorsAvailable(), GetEnv()->ProcessorsAvailable());
}

}  // namespace
}  // namespace brevel::platform

// The default Env: POSIX calls, the sharing modes emulated with flock(2) and
// the byte-range lock with open-file-description locks.
#include "platform/env.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <stdlib.h>
#include <strings.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/sysinfo.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <unordered_map>
#include <vector>

namespace brevel::platform {
namespace {

Error ErrorFromErrno(int err) {
  switch (err) {
    case 0: return Error::kNone;
    case ENOENT:
    case ENOTDIR: return Error::kNotFound;
    case EACCES:
    case EPERM:
    case EROFS: return Error::kAccess;
    case ENOSPC:
    case EFBIG:
    case EDQUOT: return Error::kNoSpace;
    case EISDIR: return Error::kIsDirectory;
    case EEXIST: return Error::kExists;
    case EWOULDBLOCK: return Error::kSharing;
    case ELOOP: return Error::kNotRegular;
    default: return Error::kIo;
  }
}

FileInfo InfoFromStat(const struct stat& st, bool is_symlink) {
  FileInfo info;
  info.exists = true;
  info.is_directory = S_ISDIR(st.st_mode);
  info.is_regular = S_ISREG(st.st_mode);
  info.is_symlink = is_symlink;
  info.size = static_cast<uint64_t>(st.st_size);
  info.mtime = st.st_mtime;
  info.device = static_cast<uint64_t>(st.st_dev);
  info.inode = static_cast<uint64_t>(st.st_ino);
  info.links = static_cast<uint64_t>(st.st_nlink);
  info.owner = static_cast<uint32_t>(st.st_uid);
  info.group = static_cast<uint32_t>(st.st_gid);
  info.permissions = static_cast<uint32_t>(st.st_mode & 07777);
  return info;
}

CalendarTime FromTm(const struct tm& tm) {
  CalendarTime c;
  c.year = tm.tm_year;
  c.month = tm.tm_mon;
  c.day = tm.tm_mday;
  c.hour = tm.tm_hour;
  c.minute = tm.tm_min;
  c.second = tm.tm_sec;
  return c;
}

// Whether a name that differs from `name` at most in the case of its letters
// is in `dir`, learned by looking up each such spelling: a directory of
// tens of thousands of message files need not be read to learn that
// "12345.msg" is not there, or that it is there as "12345.MSG".  kUnknown
// when the name has too many letters to try every spelling, or when a
// lookup fails for another reason than "no such file"; the caller reads the
// directory then.  With kSome, `first` gets the first spelling found in
// byte order.
enum class Spelling { kNone, kSome, kUnknown };
constexpr int kMostLettersTried = 4;  // 16 lookups

Spelling AnySpellingExists(const std::string& dir, const std::string& name, std::string* first = nullptr) {
  std::vector<size_t> letters;
  for (size_t i = 0; i < name.size(); ++i) {
    const char c = name[i];
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z')) letters.push_back(i);
  }
  if (letters.size() > kMostLettersTried) return Spelling::kUnknown;
  const std::string prefix = (dir.empty() ? std::string(".") : dir) + "/";
  Spelling found = Spelling::kNone;
  for (unsigned variant = 0; variant < (1u << letters.size()); ++variant) {
    std::string spelling = name;
    for (size_t bit = 0; bit < letters.size(); ++bit) {
      char& c = spelling[letters[bit]];
      const char lower = (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c;
      c = (variant >> bit) & 1u ? static_cast<char>(lower - 32) : lower;
    }
    struct stat st;
    if (lstat((prefix + spelling).c_str(), &st) != 0) {
      if (errno != ENOENT) return Spelling::kUnknown;
      continue;
    }
    if (first == nullptr) return Spelling::kSome;
    if (found == Spelling::kNone || spelling < *first) *first = spelling;
    found = Spelling::kSome;
  }
  return found;
}

// The terminal state that ReadKey changes, restored on exit and on signals.
struct termios g_saved_termios;
volatile sig_atomic_t g_termios_changed = 0;

void RestoreTerminal() {
  if (g_termios_changed) {
    tcsetattr(STDIN_FILENO, TCSANOW, &g_saved_termios);
    g_termios_changed = 0;
  }
}

void RestoreTerminalOnSignal(int sig) {
  RestoreTerminal();
  signal(sig, SIG_DFL);
  raise(sig);
}

class PosixEnv final : public Env {
 public:
  int Open(const std::string& path, const OpenOptions& options) override {
    const std::string name = options.exclusive ? path : ResolveExistingName(path);
    int flags = O_CLOEXEC | O_NONBLOCK;
    switch (options.access) {
      case Access::kRead: flags |= O_RDONLY; break;
      case Access::kWrite: flags |= O_WRONLY; break;
      case Access::kReadWrite: flags |= O_RDWR; break;
    }
    if (options.create) flags |= O_CREAT;
    if (options.no_follow) flags |= O_NOFOLLOW;
    if (options.exclusive) flags |= O_CREAT | O_EXCL;
    const int fd = ::open(name.c_str(), flags, 0666);
    if (fd < 0) return Fail(errno);
    // Only regular files are opened: a directory or a device where an area
    // file is expected is refused instead of being read as garbage.
    struct stat st;
    if (fstat(fd, &st) != 0) return CloseAndFail(fd, ErrorFromErrno(errno));
    if (S_ISDIR(st.st_mode)) return CloseAndFail(fd, Error::kIsDirectory);
    if (!S_ISREG(st.st_mode)) return CloseAndFail(fd, Error::kNotRegular);
    const int file_flags = fcntl(fd, F_GETFL);
    if (file_flags < 0 || fcntl(fd, F_SETFL, file_flags & ~O_NONBLOCK) < 0) {
      return CloseAndFail(fd, ErrorFromErrno(errno));
    }
    const int lock = options.share == Share::kDenyNone ? LOCK_SH : LOCK_EX;
    if (flock(fd, lock | LOCK_NB) != 0) {
      return CloseAndFail(fd, errno == EWOULDBLOCK ? Error::kSharing : ErrorFromErrno(errno));
    }
    // A program that replaces a file under its name holds the old file
    // until the new one is in place.  An open that found the old file just
    // before the replacement may get its sharing mode only after it, when
    // the file it holds has another name: a write through it would miss the
    // area.  That counts as refused, like the sharing mode itself, and the
    // writer tries again.
    if (options.access != Access::kRead) {
      struct stat named;
      if (::stat(name.c_str(), &named) != 0 || named.st_dev != st.st_dev || named.st_ino != st.st_ino) {
        return CloseAndFail(fd, Error::kSharing);
      }
    }
    // Truncate only once the sharing mode is granted, so that a refused open
    // never empties a file that another program holds.  A file that is
    // already empty (a new one) is left alone: on ext4 a truncation marks
    // the file for a write-out at its close, which costs a program that
    // writes a large file, or thousands of message files, dearly.
    if (options.truncate && (fstat(fd, &st) != 0 || st.st_size != 0) && ftruncate(fd, 0) != 0) {
      return CloseAndFail(fd, ErrorFromErrno(errno));
    }
    last_error_ = Error::kNone;
    positions_[fd] = 0;
    return fd;
  }

  int Close(int fd) override {
    positions_.erase(fd);
    if (::close(fd) != 0) return Fail(errno);
    return 0;
  }

  int64_t Read(int fd, void* buffer, size_t count) override {
    auto* out = static_cast<char*>(buffer);
    bool failed = false;
    const int64_t done =
        Transfer(count, false, &failed, [&](size_t at) { return ::read(fd, out + at, count - at); });
    return Moved(fd, done, failed);
  }

  int64_t Write(int fd, const void* buffer, size_t count) override {
    const auto* in = static_cast<const char*>(buffer);
    bool failed = false;
    const int64_t done =
        Transfer(count, true, &failed, [&](size_t at) { return ::write(fd, in + at, count - at); });
    return Moved(fd, done, failed);
  }

  int64_t ReadAt(int fd, int64_t offset, void* buffer, size_t count) override {
    auto* out = static_cast<char*>(buffer);
    bool failed = false;
    return Transfer(count, false, &failed, [&](size_t at) {
      return ::pread(fd, out + at, count - at, static_cast<off_t>(offset + static_cast<int64_t>(at)));
    });
  }

  int64_t WriteAt(int fd, int64_t offset, const void* buffer, size_t count) override {
    const auto* in = static_cast<const char*>(buffer);
    bool failed = false;
    return Transfer(count, true, &failed, [&](size_t at) {
      return ::pwrite(fd, in + at, count - at, static_cast<off_t>(offset + static_cast<int64_t>(at)));
    });
  }

  const uint8_t* MapForReading(int fd, int64_t offset, size_t length, bool ahead) override {
    return MapShared(fd, offset, length, PROT_READ, ahead ? MAP_POPULATE : 0);
  }

  void Unmap(const uint8_t* view, size_t length) override {
    if (view != nullptr) ::munmap(const_cast<uint8_t*>(view), length);
  }

  uint8_t* MapForWriting(int fd, int64_t offset, size_t length) override {
    return MapShared(fd, offset, length, PROT_READ | PROT_WRITE, 0);
  }

  int64_t Seek(int fd, int64_t offset, Whence whence) override {
    // Most seeks of the area code go where the file already is (the next
    // record, the bytes right after a header): those need no system call.
    if (whence == Whence::kSet) {
      const auto known = positions_.find(fd);
      if (known != positions_.end() && known->second == offset) return offset;
    }
    const int w = whence == Whence::kSet ? SEEK_SET : whence == Whence::kCurrent ? SEEK_CUR : SEEK_END;
    const off_t pos = ::lseek(fd, static_cast<off_t>(offset), w);
    if (pos < 0) {
      positions_.erase(fd);
      return Fail(errno);
    }
    positions_[fd] = pos;
    return pos;
  }

  int64_t FileSize(int fd) override {
    struct stat st;
    if (fstat(fd, &st) != 0) return Fail(errno);
    return st.st_size;
  }

  bool SetLength(int fd, int64_t length) override {
    if (ftruncate(fd, static_cast<off_t>(length)) != 0) return Fail(errno), false;
    return true;
  }

  bool Rename(const std::string& from, const std::string& to) override {
    const std::string source = ResolveExistingName(from);
    const std::string target = ResolveExistingName(to);
    if (::rename(source.c_str(), target.c_str()) != 0) return Fail(errno), false;
    return true;
  }

  bool Link(const std::string& from, const std::string& to) override {
    const std::string source = ResolveExistingName(from);
    const std::string target = ResolveExistingName(to);
    if (::link(source.c_str(), target.c_str()) != 0) return Fail(errno), false;
    return true;
  }

  bool Delete(const std::string& path) override {
    if (::unlink(ResolveExistingName(path).c_str()) != 0) return Fail(errno), false;
    return true;
  }

  FileInfo Stat(const std::string& path) override {
    const std::string name = ResolveExistingName(path);
    struct stat lst;
    if (lstat(name.c_str(), &lst) != 0) {
      Fail(errno);
      return FileInfo{};
    }
    const bool is_link = S_ISLNK(lst.st_mode);
    struct stat st;
    if (is_link && ::stat(name.c_str(), &st) != 0) {
      FileInfo dangling;
      dangling.exists = true;
      dangling.is_symlink = true;
      return dangling;
    }
    FileInfo info = InfoFromStat(is_link ? st : lst, is_link);
    info.mtime_local = ToLocal(info.mtime);
    return info;
  }

  bool TakeOwnerAndPermissions(int fd, const FileInfo& like) override {
    if (!like.exists || !like.is_regular) return false;
    // A file can be given to another user only by a privileged one; an
    // ordinary user keeps it, and gives it the group where a member of it.
    // The owner goes first: a change of owner clears the set-id bits.
    if (fchown(fd, static_cast<uid_t>(like.owner), static_cast<gid_t>(like.group)) != 0 &&
        fchown(fd, static_cast<uid_t>(-1), static_cast<gid_t>(like.group)) != 0) {
      // neither can be given: the file stays this user's
    }
    if (fchmod(fd, static_cast<mode_t>(like.permissions & 07777)) != 0) return Fail(errno), false;
    return true;
  }

  bool GetModifiedTime(int fd, int64_t* mtime) override {
    struct stat st;
    if (fstat(fd, &st) != 0) return Fail(errno), false;
    *mtime = st.st_mtime;
    return true;
  }

  bool SetModifiedTime(int fd, int64_t mtime) override {
    struct timespec times[2];
    times[0].tv_sec = 0;
    times[0].tv_nsec = UTIME_OMIT;
    times[1].tv_sec = static_cast<time_t>(mtime);
    times[1].tv_nsec = 0;
    if (futimens(fd, times) != 0) return Fail(errno), false;
    return true;
  }

  bool LockRegion(int fd, int64_t offset, int64_t length) override {
    return SetLock(fd, F_WRLCK, offset, length);
  }

  bool ReadLockRegion(int fd, int64_t offset, int64_t length) override {
    return SetLock(fd, F_RDLCK, offset, length);
  }

  // The sharing modes are flocks, one for every open of the file.  The
  // asking open's shared flock is made exclusive for a moment, which works
  // only when no other open holds one.  A refused conversion has dropped the
  // shared flock (the kernel takes the old one off first), so it is taken
  // again.  An open that comes in that very moment is refused as a sharing
  // violation; the one caller asks while it holds the area's lock, under
  // which such an open is refused at the header anyway.  The kernel's list
  // of locks (/proc/locks) would tell without touching the flock, but
  // reading it waits for a grace period of the whole system (15 to 25 ms),
  // longer than a whole reindex of 100 000 messages takes.
  bool OpenElsewhere(int fd) override {
    const bool alone = flock(fd, LOCK_EX | LOCK_NB) == 0;
    const bool shared_again = flock(fd, LOCK_SH | LOCK_NB) == 0;
    return !alone || !shared_again;
  }

  bool UnlockRegion(int fd, int64_t offset, int64_t length) override {
    struct flock fl = MakeLock(F_UNLCK, offset, length);
    if (fcntl(fd, F_OFD_SETLK, &fl) == 0) return true;
    if (errno == EINVAL && fcntl(fd, F_SETLK, &fl) == 0) return true;
    return Fail(errno), false;
  }

  bool RegionLockedByOther(int fd, int64_t offset, int64_t length) override {
    struct flock fl = MakeLock(F_WRLCK, offset, length);
    if (fcntl(fd, F_OFD_GETLK, &fl) != 0) {
      fl = MakeLock(F_WRLCK, offset, length);
      if (fcntl(fd, F_GETLK, &fl) != 0) return false;
    }
    return fl.l_type != F_UNLCK;
  }

  bool ListDirectory(const std::string& dir, std::vector<DirEntry>* entries) override {
    return ListEntries(dir, nullptr, entries);
  }

  // Only the entries that match are looked at more closely: a search for
  // one name in a large directory costs no lstat of every other entry.
  bool ListMatching(const std::string& dir, const std::string& pattern,
                    std::vector<DirEntry>* entries) override {
    // A pattern without wildcards matches only its own spellings: when none
    // of them exists in a directory that does, the answer needs no read of
    // the directory.
    struct stat st;
    if (pattern.find_first_of("*?") == std::string::npos && pattern.find('/') == std::string::npos &&
        ::stat(dir.empty() ? "." : dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode) &&
        AnySpellingExists(dir, pattern) == Spelling::kNone) {
      entries->clear();
      return true;
    }
    return ListEntries(dir, &pattern, entries);
  }

  bool ListEntries(const std::string& dir, const std::string* pattern, std::vector<DirEntry>* entries) {
    entries->clear();
    DIR* d = opendir(dir.empty() ? "." : dir.c_str());
    if (d == nullptr) return Fail(errno), false;
    while (struct dirent* e = readdir(d)) {
      if (std::strcmp(e->d_name, ".") == 0 || std::strcmp(e->d_name, "..") == 0) continue;
      if (pattern != nullptr && !MatchPattern(*pattern, e->d_name)) continue;
      DirEntry entry;
      entry.name = e->d_name;
      const std::string full = (dir.empty() ? std::string(".") : dir) + "/" + entry.name;
      struct stat lst;
      if (lstat(full.c_str(), &lst) == 0) {
        const bool is_link = S_ISLNK(lst.st_mode);
        struct stat st;
        entry.info = InfoFromStat(is_link && ::stat(full.c_str(), &st) == 0 ? st : lst, is_link);
        entry.info.mtime_local = ToLocal(entry.info.mtime);
      }
      entries->push_back(std::move(entry));
    }
    closedir(d);
    return true;
  }

  bool MakeDirectory(const std::string& path) override {
    if (mkdir(path.c_str(), 0777) != 0) return Fail(errno), false;
    return true;
  }

  int LockDirectory(const std::string& dir) override {
    const int fd = ::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return Fail(errno);
    if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
      return CloseAndFail(fd, errno == EWOULDBLOCK ? Error::kSharing : ErrorFromErrno(errno));
    }
    return fd;
  }

  bool MakePrivateTempDirectory(std::string* path) override {
    const char* tmpdir = getenv("TMPDIR");
    std::string name = (tmpdir != nullptr && tmpdir[0] == '/') ? tmpdir : "/tmp";
    if (name.back() != '/') name += '/';
    name += "bvXXXXXX";
    // mkdtemp creates the directory with mode 0700 under a random name,
    // and fails rather than use a name that exists.
    if (mkdtemp(name.data()) == nullptr) return Fail(errno), false;
    *path = name;
    return true;
  }

  bool RemoveDirectory(const std::string& path) override {
    if (rmdir(path.c_str()) != 0) return Fail(errno), false;
    return true;
  }

  void SleepSeconds(unsigned seconds) override {
    struct timespec left = {static_cast<time_t>(seconds), 0};
    while (nanosleep(&left, &left) != 0 && errno == EINTR) {
    }
  }

  CalendarTime LocalNow() override { return ToLocal(time(nullptr)); }

  CalendarTime ToLocal(int64_t epoch_seconds) override {
    const time_t t = static_cast<time_t>(epoch_seconds);
    struct tm tm;
    if (localtime_r(&t, &tm) == nullptr) return CalendarTime{};
    return FromTm(tm);
  }

  int64_t FromLocal(const CalendarTime& local) override {
    struct tm tm {};
    tm.tm_year = local.year;
    tm.tm_mon = local.month;
    tm.tm_mday = local.day;
    tm.tm_hour = local.hour;
    tm.tm_min = local.minute;
    tm.tm_sec = local.second;
    tm.tm_isdst = -1;
    return static_cast<int64_t>(mktime(&tm));
  }

  uint64_t AvailableMemory() override {
    if (FILE* f = std::fopen("/proc/meminfo", "re")) {
      char line[256];
      while (std::fgets(line, sizeof line, f) != nullptr) {
        unsigned long long kib = 0;
        if (std::sscanf(line, "MemAvailable: %llu kB", &kib) == 1) {
          std::fclose(f);
          return static_cast<uint64_t>(kib) * 1024;
        }
      }
      std::fclose(f);
    }
    struct sysinfo si;
    if (sysinfo(&si) == 0) return static_cast<uint64_t>(si.freeram) * si.mem_unit;
    return 0;
  }

  int ReadKey() override {
    constexpr int kEscape = 27;
    unsigned char c = 0;
    if (isatty(STDIN_FILENO) && tcgetattr(STDIN_FILENO, &g_saved_termios) == 0) {
      struct termios raw = g_saved_termios;
      raw.c_lflag &= static_cast<tcflag_t>(~(ICANON | ECHO));
      raw.c_cc[VMIN] = 1;
      raw.c_cc[VTIME] = 0;
      struct sigaction sa {}, old_int {}, old_term {}, old_hup {}, old_quit {};
      sa.sa_handler = RestoreTerminalOnSignal;
      sigemptyset(&sa.sa_mask);
      sigaction(SIGINT, &sa, &old_int);
      sigaction(SIGTERM, &sa, &old_term);
      sigaction(SIGHUP, &sa, &old_hup);
      sigaction(SIGQUIT, &sa, &old_quit);
      g_termios_changed = 1;
      tcsetattr(STDIN_FILENO, TCSANOW, &raw);
      ssize_t n;
      do {
        n = ::read(STDIN_FILENO, &c, 1);
      } while (n < 0 && errno == EINTR);
      // A cursor or function key arrives as a sequence that starts with
      // ESC; bytes that follow at once belong to it.  Such a key counts as
      // a key of its own (0, as the original keyboard reported extended
      // keys), not as ESC.
      if (n == 1 && c == kEscape && DrainEscapeSequence()) c = 0;
      RestoreTerminal();
      sigaction(SIGINT, &old_int, nullptr);
      sigaction(SIGTERM, &old_term, nullptr);
      sigaction(SIGHUP, &old_hup, nullptr);
      sigaction(SIGQUIT, &old_quit, nullptr);
      return n == 1 ? c : kEscape;
    }
    ssize_t n;
    do {
      n = ::read(STDIN_FILENO, &c, 1);
    } while (n < 0 && errno == EINTR);
    return n == 1 ? c : kEscape;
  }

  Error LastError() const override { return last_error_; }

  // pread and pwrite keep no state of this Env but the thread's own error.
  bool SafeForConcurrentTransfers() const override { return true; }

  unsigned ProcessorsAvailable() const override {
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof set, &set) != 0) return 1;
    return static_cast<unsigned>(std::max(CPU_COUNT(&set), 1));
  }

  void StartWriteBack(int fd, int64_t offset, int64_t length) override {
    // Only a hint: a failure here changes nothing, and the write-out that
    // the rename or the system does later reports what matters.
    if (length > 0) {
      (void)sync_file_range(fd, static_cast<off_t>(offset), static_cast<off_t>(length), SYNC_FILE_RANGE_WRITE);
    }
  }

 private:
  // True when more bytes follow an ESC within a moment: they are read and
  // dropped.
  static bool DrainEscapeSequence() {
    constexpr int kSequenceWaitMs = 30;
    bool any = false;
    struct pollfd pfd = {STDIN_FILENO, POLLIN, 0};
    while (poll(&pfd, 1, kSequenceWaitMs) == 1 && (pfd.revents & POLLIN) != 0) {
      unsigned char rest[16];
      const ssize_t n = ::read(STDIN_FILENO, rest, sizeof rest);
      if (n <= 0) break;
      any = true;
    }
    return any;
  }

  int Fail(int err) {
    last_error_ = ErrorFromErrno(err);
    return -1;
  }

  // A shared view of `length` bytes of `fd` from `offset` with protection
  // `prot`; nullptr (and the error kept) when it cannot be made.
  uint8_t* MapShared(int fd, int64_t offset, size_t length, int prot, int extra_flags) {
    if (length == 0 || offset < 0 || offset % kViewAlignment != 0) {
      last_error_ = Error::kIo;
      return nullptr;
    }
    void* view = ::mmap(nullptr, length, prot, MAP_SHARED | extra_flags, fd, static_cast<off_t>(offset));
    if (view == MAP_FAILED) {
      Fail(errno);
      return nullptr;
    }
    return static_cast<uint8_t*>(view);
  }

  int CloseAndFail(int fd, Error error) {
    ::close(fd);
    last_error_ = error;
    return -1;
  }

  // A non-blocking lock of `type` (F_WRLCK or F_RDLCK) on the region.
  bool SetLock(int fd, short type, int64_t offset, int64_t length) {
    struct flock fl = MakeLock(type, offset, length);
    if (fcntl(fd, F_OFD_SETLK, &fl) == 0) return true;
    if (errno == EINVAL) {
      fl.l_pid = 0;
      if (fcntl(fd, F_SETLK, &fl) == 0) return true;
    }
    last_error_ = (errno == EACCES || errno == EAGAIN) ? Error::kSharing : ErrorFromErrno(errno);
    return false;
  }

  static struct flock MakeLock(short type, int64_t offset, int64_t length) {
    struct flock fl {};
    fl.l_type = type;
    fl.l_whence = SEEK_SET;
    fl.l_start = static_cast<off_t>(offset);
    fl.l_len = static_cast<off_t>(length);
    fl.l_pid = 0;
    return fl;
  }

  // Moves `count` bytes with as many calls of `step` (given the bytes moved
  // so far) as it takes, again after EINTR.  A write that moves nothing
  // means a full disk.  The bytes moved, or -1 when nothing moved before a
  // failure; `failed` tells whether a call failed.
  template <typename Step>
  int64_t Transfer(size_t count, bool writing, bool* failed, Step step) {
    size_t done = 0;
    while (done < count) {
      const ssize_t n = step(done);
      if (n < 0) {
        if (errno == EINTR) continue;
        last_error_ = ErrorFromErrno(errno);
        *failed = true;
        return done > 0 ? static_cast<int64_t>(done) : -1;
      }
      if (n == 0) {
        if (writing) last_error_ = Error::kNoSpace;
        break;
      }
      done += static_cast<size_t>(n);
    }
    return static_cast<int64_t>(done);
  }

  // A sequential transfer moves the known position on; a failed one
  // leaves the position unknown.  Gives back `done`.
  int64_t Moved(int fd, int64_t done, bool failed) {
    if (failed) {
      positions_.erase(fd);
    } else {
      Advance(fd, static_cast<size_t>(done));
    }
    return done;
  }

  // Moves the known position of `fd` on by the bytes read or written.
  void Advance(int fd, size_t bytes) {
    const auto known = positions_.find(fd);
    if (known != positions_.end()) known->second += static_cast<int64_t>(bytes);
  }

  // Each thread's own: a transfer on one thread must not change what
  // LastError says on another.
  static thread_local Error last_error_;
  // The file position of each descriptor this Env opened, as far as its own
  // calls moved it; a failed call forgets it.
  std::unordered_map<int, int64_t> positions_;
};

thread_local Error PosixEnv::last_error_ = Error::kNone;

Env* g_env = nullptr;

}  // namespace

bool Env::ListMatching(const std::string& dir, const std::string& pattern, std::vector<DirEntry>* entries) {
  if (!ListDirectory(dir, entries)) return false;
  entries->erase(std::remove_if(entries->begin(), entries->end(),
                                [&](const DirEntry& entry) { return !MatchPattern(pattern, entry.name); }),
                 entries->end());
  return true;
}

int64_t Env::ReadAt(int fd, int64_t offset, void* buffer, size_t count) {
  if (Seek(fd, offset, Whence::kSet) != offset) return -1;
  return Read(fd, buffer, count);
}

int64_t Env::WriteAt(int fd, int64_t offset, const void* buffer, size_t count) {
  if (Seek(fd, offset, Whence::kSet) != offset) return -1;
  return Write(fd, buffer, count);
}

const uint8_t* Env::MapForReading(int /*fd*/, int64_t /*offset*/, size_t /*length*/, bool /*ahead*/) {
  return nullptr;
}

void Env::Unmap(const uint8_t* /*view*/, size_t /*length*/) {}

uint8_t* Env::MapForWriting(int /*fd*/, int64_t /*offset*/, size_t /*length*/) { return nullptr; }

void Env::StartWriteBack(int /*fd*/, int64_t /*offset*/, int64_t /*length*/) {}

Env* DefaultEnv() {
  static PosixEnv env;
  return &env;
}

Env* GetEnv() { return g_env != nullptr ? g_env : DefaultEnv(); }

void SetEnv(Env* env) { g_env = env; }

void SplitPath(const std::string& path, std::string* dir, std::string* name) {
  const size_t slash = path.find_last_of('/');
  if (slash == std::string::npos) {
    // Built, not assigned from a literal: GCC 12 at -O3 warns (-Wrestrict) on the literal.
    *dir = std::string(1, '.');
    *name = path;
  } else {
    *dir = slash == 0 ? "/" : path.substr(0, slash);
    *name = path.substr(slash + 1);
  }
}

std::string ResolveExistingName(const std::string& path) {
  struct stat st;
  if (path.empty() || lstat(path.c_str(), &st) == 0) return path;
  std::string dir, name;
  SplitPath(path, &dir, &name);
  if (name.empty()) return path;
  const size_t slash = path.find_last_of('/');
  // Several entries may match (MAIL.BVD and mail.bvd side by side); take the
  // first in byte order so that every tool picks the same one.
  std::string best;
  switch (AnySpellingExists(dir, name, &best)) {
    case Spelling::kNone: return path;  // a new file: the next message number
    case Spelling::kSome: return slash == std::string::npos ? best : path.substr(0, slash + 1) + best;
    case Spelling::kUnknown: best.clear(); break;
  }
  DIR* d = opendir(dir.c_str());
  if (d == nullptr) return path;
  while (struct dirent* e = readdir(d)) {
    if (strcasecmp(e->d_name, name.c_str()) == 0 && (best.empty() || best > e->d_name)) {
      best = e->d_name;
    }
  }
  closedir(d);
  if (best.empty()) return path;
  return slash == std::string::npos ? best : path.substr(0, slash + 1) + best;
}

bool MatchPattern(const std::string& pattern, const std::string& name) {
  // Iterative wildcard match with backtracking to the last '*'.
  size_t p = 0, n = 0, star = std::string::npos, mark = 0;
  auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c; };
  while (n < name.size()) {
    if (p < pattern.size() && (pattern[p] == '?' || lower(pattern[p]) == lower(name[n]))) {
      ++p;
      ++n;
    } else if (p < pattern.size() && pattern[p] == '*') {
      star = p++;
      mark = n;
    } else if (star != std::string::npos) {
      p = star + 1;
      n = ++mark;
    } else {
      return false;
    }
  }
  while (p < pattern.size() && pattern[p] == '*') ++p;
  return p == pattern.size();
}

}  // namespace brevel::platform

// The platform layer: every operating-system call of the suite goes through
// one Env.  The library and the programs never call open, fcntl, flock,
// opendir, localtime or the terminal themselves, so that each platform
// decision lives here and tests can swap in an Env that injects faults
// (a short write, a refused lock, a failed seek) or a clock that does not
// really sleep.
//
// Conventions:
// - Files are plain descriptors (int).  Calls that can fail return -1 (or a
//   short count) and leave the reason in LastError() of the Env; there is
//   one thread, so a process-wide value is enough.
// - Names built by the suite may differ in ASCII case from the names on
//   disk (areas copied from DOS machines: MAIL.BVD, 1.MSG).  Open, Rename,
//   Delete and Stat of an existing file fall back to the one entry of the
//   directory whose name matches ignoring ASCII case; a new file is created
//   under the name exactly as given.
#ifndef BREVEL_PLATFORM_ENV_H_
#define BREVEL_PLATFORM_ENV_H_

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace brevel::platform {

enum class Access { kRead, kWrite, kReadWrite };

// Sharing modes of the original system, emulated with flock(2): deny none
// takes a shared flock, deny write and deny all an exclusive one.  When the
// flock cannot be had the open fails with Error::kSharing.
enum class Share { kDenyNone, kDenyWrite, kDenyAll };

struct OpenOptions {
  Access access = Access::kRead;
  Share share = Share::kDenyNone;
  bool create = false;     // create the file when it does not exist
  bool truncate = false;   // cut an existing file to length 0
  bool no_follow = false;  // refuse a symbolic link and anything but a regular file
  // Make a new file under exactly this name (no other letter case is looked
  // for); Error::kExists when a file of this name is there already.
  bool exclusive = false;
};

enum class Error {
  kNone,
  kNotFound,    // no such file or directory
  kSharing,     // a sharing mode or a byte-range lock of another open file is in the way
  kAccess,      // permission denied, read-only file system
  kNoSpace,     // disk full or file-size limit reached
  kIsDirectory,
  kNotRegular,  // a symbolic link or special file where a regular file was required
  kExists,
  kIo,          // anything else
};

enum class Whence { kSet, kCurrent, kEnd };

// Views of a file (Env::MapForReading) begin at multiples of this many
// bytes: a multiple of the page size of every machine we run on.
constexpr int64_t kViewAlignment = 64 * 1024;

// A broken-down local time, as the C library's struct tm keeps it.
struct CalendarTime {
  int year = 80;  // years since 1900
  int month = 0;  // 0-11
  int day = 1;    // 1-31
  int hour = 0;
  int minute = 0;
  int second = 0;
};

struct FileInfo {
  bool exists = false;
  bool is_directory = false;
  bool is_regular = false;
  bool is_symlink = false;
  uint64_t size = 0;
  int64_t mtime = 0;        // seconds since the epoch
  CalendarTime mtime_local; // the same, as local time
  // Which file it is: two names with the same device and inode name one
  // file (hard links); `links` counts its names.
  uint64_t device = 0;
  uint64_t inode = 0;
  uint64_t links = 0;
  // Whose it is and who may use it: the owner, the group and the mode's
  // permission bits (07777).
  uint32_t owner = 0;
  uint32_t group = 0;
  uint32_t permissions = 0;

  bool SameFile(const FileInfo& other) const {
    return exists && other.exists && device == other.device && inode == other.inode;
  }
};

struct DirEntry {
  std::string name;  // as on disk
  FileInfo info;     // from lstat
};

class Env {
 public:
  virtual ~Env() = default;

  // Files.
  virtual int Open(const std::string& path, const OpenOptions& options) = 0;
  virtual int Close(int fd) = 0;
  // Read and Write return the bytes moved (a short count at end of file or
  // when the disk is full) or -1.
  virtual int64_t Read(int fd, void* buffer, size_t count) = 0;
  virtual int64_t Write(int fd, const void* buffer, size_t count) = 0;
  // The new position from the start of the file, or -1.
  virtual int64_t Seek(int fd, int64_t offset, Whence whence) = 0;
  // A Seek to `offset` followed by a Read or Write, with their results.
  // Afterwards the file position is unspecified: callers that go on reading
  // sequentially seek first.  The POSIX Env does it in one system call.
  virtual int64_t ReadAt(int fd, int64_t offset, void* buffer, size_t count);
  virtual int64_t WriteAt(int fd, int64_t offset, const void* buffer, size_t count);
  virtual int64_t FileSize(int fd) = 0;
  virtual bool SetLength(int fd, int64_t length) = 0;
  // A read-only view of `length` bytes of the open file `fd` from `offset`
  // (a multiple of kViewAlignment), shared with every other user of the
  // file: it is the file's cached pages themselves, so it shows each write
  // to the file, this process's or another's, the moment it is made.  Only
  // bytes below the file's size as it was when the view was made may be
  // touched (a page wholly past the end of the file faults), and a file
  // must not be cut shorter while a view of it exists; our programs never
  // shorten a data file that others can have open (the sharing modes keep
  // every other program out while one does).  nullptr when this Env makes
  // no views (the default, and so every Env that keeps file bytes of its
  // own, which a view would not show) or the view could not be made.
  // `ahead`: the reads will go through the view in order, so its pages are
  // brought in with the view (one page fault each would cost more).
  virtual const uint8_t* MapForReading(int fd, int64_t offset, size_t length, bool ahead);
  // Gives back a view that this Env made.
  virtual void Unmap(const uint8_t* view, size_t length);
  // A view of `length` bytes of `fd` from `offset` (a multiple of
  // kViewAlignment) that can be written: a store into it is a write to the
  // file, seen at once by every reader of the file and kept when the
  // process dies, as with a write(2) that has returned.  Only bytes below
  // the file's size may be stored into, and the file must not be cut
  // shorter while the view exists.  Given back with Unmap.  nullptr when
  // this Env makes no such views: the default, and so every Env that keeps
  // bytes of its own or must see each write as a call of its own (a fault
  // injector, a write-behind buffer).
  virtual uint8_t* MapForWriting(int fd, int64_t offset, size_t length);
  // Asks the system to start writing the bytes [offset, offset + length)
  // of `fd` to the disk now, without waiting for them: a hint for a program
  // that writes a large file and renames it into place at the end, where
  // the system writes out whatever is still in memory first.  Changes no
  // byte of the file; the default does nothing.
  virtual void StartWriteBack(int fd, int64_t offset, int64_t length);
  // Whether ReadAt, WriteAt and StartWriteBack may be called from two
  // threads at once, with each other and with any other call.  False by
  // default: an Env that counts or changes calls (every test double) keeps
  // state that two threads would share; the POSIX Env says true.
  virtual bool SafeForConcurrentTransfers() const { return false; }
  // How many processors this process may run on (1 by default): a program
  // starts a thread of extra work only where it has a processor of its own.
  virtual unsigned ProcessorsAvailable() const { return 1; }
  virtual bool Rename(const std::string& from, const std::string& to) = 0;
  // A second name `to` for the existing file `from` (a hard link); fails
  // when `to` exists.  A symbolic link at `from` is linked, not followed.
  virtual bool Link(const std::string& from, const std::string& to) = 0;
  virtual bool Delete(const std::string& path) = 0;
  virtual FileInfo Stat(const std::string& path) = 0;
  // Last-modified time of an open file (seconds since the epoch).
  virtual bool GetModifiedTime(int fd, int64_t* mtime) = 0;
  virtual bool SetModifiedTime(int fd, int64_t mtime) = 0;
  // Gives the file of `fd` the owner, group and permissions of `like` (a
  // file it replaces under that file's name), as far as this user may: the
  // owner and group only when the system lets them be given.  False when
  // the permissions could not be set, or `like` is no regular file (nothing
  // changes).
  virtual bool TakeOwnerAndPermissions(int fd, const FileInfo& like) = 0;

  // Byte-range locks: open-file-description write locks, non-blocking.
  // Two opens of one file inside one process conflict like two processes.
  virtual bool LockRegion(int fd, int64_t offset, int64_t length) = 0;
  // The same with a read lock: other read locks may share the region, a
  // write lock may not.  Works on a file opened for reading only.
  virtual bool ReadLockRegion(int fd, int64_t offset, int64_t length) = 0;
  virtual bool UnlockRegion(int fd, int64_t offset, int64_t length) = 0;
  // True when another open file holds a lock over the region: a read of it
  // then counts as refused by the operating system (Error::kSharing).
  virtual bool RegionLockedByOther(int fd, int64_t offset, int64_t length) = 0;
  // True when another open file (of this process or another) has the file
  // of `fd` open with a sharing mode, that is, when some other program has
  // it open through this layer; also when that cannot be told.  `fd` must
  // have been opened deny none, and keeps that sharing mode.  An open of
  // the file by another program in the moment of the question may be
  // refused as a sharing violation: ask while holding the area's lock.
  virtual bool OpenElsewhere(int fd) = 0;

  // Directories.  List gives every entry but "." and "..", unsorted.
  virtual bool ListDirectory(const std::string& dir, std::vector<DirEntry>* entries) = 0;
  // The entries whose names match `pattern` (MatchPattern), as ListDirectory
  // gives them.
  virtual bool ListMatching(const std::string& dir, const std::string& pattern, std::vector<DirEntry>* entries);
  virtual bool MakeDirectory(const std::string& path) = 0;
  // Opens the directory `dir` holding an exclusive advisory lock on it,
  // without waiting: the descriptor, to be given to Close, or -1 (kSharing
  // when another open of the directory holds the lock).  Only the programs
  // of this suite take it, to keep two of their runs out of the working
  // files they make in one directory; no mail program is held up by it.
  virtual int LockDirectory(const std::string& dir) = 0;
  // A new directory that only this user may enter, under a name that no
  // other process can foresee, in the directory for temporary files
  // ($TMPDIR, else /tmp); its path goes to *path.
  virtual bool MakePrivateTempDirectory(std::string* path) = 0;
  // Removes an empty directory.
  virtual bool RemoveDirectory(const std::string& path) = 0;

  // Time and memory.
  virtual void SleepSeconds(unsigned seconds) = 0;
  virtual CalendarTime LocalNow() = 0;
  virtual CalendarTime ToLocal(int64_t epoch_seconds) = 0;
  virtual int64_t FromLocal(const CalendarTime& local) = 0;
  virtual uint64_t AvailableMemory() = 0;

  // One keystroke without echo: from the terminal with echo and canonical
  // mode off, otherwise one byte of standard input.  End of input is ESC.
  virtual int ReadKey() = 0;

  // The reason of the last failure of this Env.
  virtual Error LastError() const = 0;
};

// The Env in force.  SetEnv(nullptr) restores the default POSIX one.
Env* GetEnv();
void SetEnv(Env* env);

// The default Env, for wrappers that forward to it.
Env* DefaultEnv();

// An Env that forwards every call to another: the base of test doubles that
// change one call and keep the rest.  ReadAt and WriteAt are not forwarded:
// they run as this Env's own Seek and Read or Write, so that a double that
// watches or fails those sees every transfer.  Views are not forwarded
// either: a double makes none, and every read goes through it.
class ForwardingEnv : public Env {
 public:
  explicit ForwardingEnv(Env* target) : target_(target) {}
  int Open(const std::string& p, const OpenOptions& o) override { return target_->Open(p, o); }
  int Close(int fd) override { return target_->Close(fd); }
  int64_t Read(int fd, void* b, size_t n) override { return target_->Read(fd, b, n); }
  int64_t Write(int fd, const void* b, size_t n) override { return target_->Write(fd, b, n); }
  int64_t Seek(int fd, int64_t o, Whence w) override { return target_->Seek(fd, o, w); }
  int64_t FileSize(int fd) override { return target_->FileSize(fd); }
  bool SetLength(int fd, int64_t l) override { return target_->SetLength(fd, l); }
  bool Rename(const std::string& f, const std::string& t) override { return target_->Rename(f, t); }
  bool Link(const std::string& f, const std::string& t) override { return target_->Link(f, t); }
  bool Delete(const std::string& p) override { return target_->Delete(p); }
  FileInfo Stat(const std::string& p) override { return target_->Stat(p); }
  bool TakeOwnerAndPermissions(int fd, const FileInfo& like) override {
    return target_->TakeOwnerAndPermissions(fd, like);
  }
  bool GetModifiedTime(int fd, int64_t* t) override { return target_->GetModifiedTime(fd, t); }
  bool SetModifiedTime(int fd, int64_t t) override { return target_->SetModifiedTime(fd, t); }
  bool LockRegion(int fd, int64_t o, int64_t l) override { return target_->LockRegion(fd, o, l); }
  bool ReadLockRegion(int fd, int64_t o, int64_t l) override { return target_->ReadLockRegion(fd, o, l); }
  bool UnlockRegion(int fd, int64_t o, int64_t l) override { return target_->UnlockRegion(fd, o, l); }
  bool RegionLockedByOther(int fd, int64_t o, int64_t l) override {
    return target_->RegionLockedByOther(fd, o, l);
  }
  bool OpenElsewhere(int fd) override { return target_->OpenElsewhere(fd); }
  bool ListDirectory(const std::string& d, std::vector<DirEntry>* e) override {
    return target_->ListDirectory(d, e);
  }
  bool ListMatching(const std::string& d, const std::string& p, std::vector<DirEntry>* e) override {
    return target_->ListMatching(d, p, e);
  }
  bool MakeDirectory(const std::string& p) override { return target_->MakeDirectory(p); }
  int LockDirectory(const std::string& d) override { return target_->LockDirectory(d); }
  bool MakePrivateTempDirectory(std::string* p) override { return target_->MakePrivateTempDirectory(p); }
  bool RemoveDirectory(const std::string& p) override { return target_->RemoveDirectory(p); }
  void SleepSeconds(unsigned s) override { target_->SleepSeconds(s); }
  CalendarTime LocalNow() override { return target_->LocalNow(); }
  CalendarTime ToLocal(int64_t t) override { return target_->ToLocal(t); }
  int64_t FromLocal(const CalendarTime& c) override { return target_->FromLocal(c); }
  uint64_t AvailableMemory() override { return target_->AvailableMemory(); }
  int ReadKey() override { return target_->ReadKey(); }
  Error LastError() const override { return target_->LastError(); }
  void StartWriteBack(int fd, int64_t o, int64_t l) override { target_->StartWriteBack(fd, o, l); }
  unsigned ProcessorsAvailable() const override { return target_->ProcessorsAvailable(); }

 protected:
  Env* target() const { return target_; }

 private:
  Env* target_;
};

// Replaces the Env in force for the life of the object.
class ScopedEnv {
 public:
  explicit ScopedEnv(Env* env) : previous_(GetEnv()) { SetEnv(env); }
  ~ScopedEnv() { SetEnv(previous_); }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  Env* previous_;
};

// The name under which an existing file is found: `path` itself when it
// exists, else the one entry of its directory whose name matches ignoring
// ASCII case, else `path` unchanged (a file to be created).
std::string ResolveExistingName(const std::string& path);

// Splits "dir/name" into "dir" ("." when there is no separator) and "name".
void SplitPath(const std::string& path, std::string* dir, std::string* name);

// Case-insensitive match of a DOS-style pattern ('*' and '?') against a name.
bool MatchPattern(const std::string& pattern, const std::string& name);

}  // namespace brevel::platform

#endif  // BREVEL_PLATFORM_ENV_H_

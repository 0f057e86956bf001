#include "run_bvreidx.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "core/brevel.h"
#include "core/progress.h"
#include "core/standard_options.h"
#include "native/bv_area.h"
#include "native/bv_format.h"
#include "native/bv_lock.h"
#include "native/bv_types.h"
#include "platform/env.h"
#include "platform/read_ahead_env.h"
#include "platform/read_window.h"

namespace brevel::bvreidx {

namespace {

using platform::Env;

constexpr char kTitle[] = "BVREIDX  BrevelMail Database Reindexing Utility, Version 1.11.";

void PrintBanner(FILE* out) {
  fprintf(out, "\n%s\n", kTitle);
  fprintf(out, "Rebuilds the index file of a Brevel message area from its data file.\n");
  fprintf(out, "\n");
}

void PrintUsage(FILE* out) {
  fprintf(out, "Command-line format:\n\n");
  fprintf(out, "  BVREIDX <area_name>\n\n");
  fprintf(out, "BVREIDX will reconstruct the .BVI file for the named area.  (If the linked\n");
  fprintf(out, "lists are grunged, or you wish to rebuild the entire file, try using\n");
  fprintf(out, "BVFIX instead.)\n");
}

void PrintHelp(FILE* out) {
  fprintf(out,
          "Usage: bvreidx <area>\n"
          "       bvreidx --help | --version\n"
          "\n"
          "Rebuilds the index file <area>.bvi of a native area from the message chain of\n"
          "its data file <area>.bvd.  <area> is the area's base path without extension,\n"
          "for example /var/spool/fido/mail.  The rebuilt index is written to the file\n"
          "$$TEMP$$.BVI beside the area first and then takes the index's place.  The\n"
          "area's lock is held meanwhile, so it is safe on a live area.  When the chain\n"
          "itself is damaged, run bvfix instead.\n"
          "\n"
          "Exit codes: 0 the index was rebuilt; 1 a bad command line, an area that\n"
          "cannot be opened or locked, a file that cannot be written, or a chain that\n"
          "ends before all its messages were read.\n");
}

// Opens `name` for writing, created when missing and emptied when present,
// never through a symbolic link and only as a regular file.  Other writers
// are refused while it is open, and a refused open empties nothing.
int CreateForWrite(const std::string& name) {
  platform::OpenOptions options;
  options.access = platform::Access::kWrite;
  options.share = platform::Share::kDenyWrite;
  options.create = true;
  options.truncate = true;
  options.no_follow = true;
  return platform::GetEnv()->Open(name, options);
}

// A missing index file is created before the area is opened (the library
// needs one), so the area must be known to open first: a mistyped name, an
// area another program holds or a damaged header must not leave a stray
// file behind.
bool DataFileUsable(const std::string& data_name) {
  Env* env = platform::GetEnv();
  platform::OpenOptions options;
  options.access = platform::Access::kRead;
  options.share = platform::Share::kDenyNone;
  const int fd = env->Open(data_name, options);
  if (fd < 0) return false;
  uint8_t bytes[native::kBaseHeaderSize];
  // A header inside another program's exclusive section counts as
  // unreadable, as the library's own open treats it.
  const bool usable = !env->RegionLockedByOther(fd, 0, 1) &&
                      env->Seek(fd, 0, platform::Whence::kSet) == 0 &&
                      env->Read(fd, bytes, sizeof bytes) == static_cast<int64_t>(sizeof bytes) &&
                      native::ValidateBaseHeader(native::DecodeBaseHeader(bytes));
  env->Close(fd);
  return usable;
}

// Creates an empty index file where there is none.
bool CreateMissingIndex(const std::string& index_name) {
  platform::OpenOptions options;
  options.access = platform::Access::kWrite;
  options.share = platform::Share::kDenyNone;
  options.create = true;
  options.no_follow = true;
  const int fd = platform::GetEnv()->Open(index_name, options);
  if (fd < 0) return false;
  platform::GetEnv()->Close(fd);
  return true;
}

// The temporary file lies beside the area, on its file system, so that the
// new index takes the old one's place in one rename.
std::string TempIndexBeside(const std::string& area_name) {
  const size_t separator = area_name.rfind('/');
  if (separator == std::string::npos) return kTempIndexName;
  return area_name.substr(0, separator + 1) + kTempIndexName;
}

// OpenArea gives up at once when another program is inside an exclusive
// section; it is tried as often as the lock is.
AreaHandle* OpenAreaWithTries(const std::string& area_name) {
  for (int attempt = 1;; ++attempt) {
    AreaHandle* area = OpenArea(area_name.c_str(), OPEN_EXISTING, AREA_TYPE_NATIVE);
    if (area != nullptr || last_error != ERR_SHARING || attempt == native::LOCK_TRIES) return area;
    platform::GetEnv()->SleepSeconds(1);
  }
}

// True when the last message the BaseHeader counts still has the
// placeholder IndexRecord (no frame) that a program gives a message it is
// creating: the frame follows in that program's next change.
bool MessageBeingCreated(AreaHandle* area) {
  if (area->num_msg == 0) return false;
  uint8_t record[native::kIndexRecordSize];
  const int64_t at = static_cast<int64_t>(area->num_msg - 1) * native::kIndexRecordSize;
  if (platform::GetEnv()->ReadAt(native::BvdOf(area)->index_fd, at, record, sizeof record) !=
      static_cast<int64_t>(sizeof record)) {
    return false;
  }
  return native::DecodeIndexRecord(record).idxofs == native::NULL_FRAME;
}

// Takes the area's lock, as LockArea takes it (five tries a second apart),
// on the area's own data file, and keeps it for the whole rebuild: no
// program stores, moves or removes a message meanwhile.  The header is read
// again under the lock, since a message may have been stored between the
// open and the lock, and the walk starts from its first message.  A
// message that another program has begun to create gets the same tries to
// be finished; one that stays half created is left to the walk, which
// does not find it.
bool HoldArea(AreaHandle* area) {
  Env* env = platform::GetEnv();
  const int data_fd = native::BvdOf(area)->data_fd;
  for (int attempt = 1; attempt <= native::LOCK_TRIES; ++attempt) {
    if (env->LockRegion(data_fd, 0, 1)) {
      native::BaseHeader header;
      if (!native::ReadBaseHeader(area, &header) || !native::ValidateBaseHeader(header)) {
        env->UnlockRegion(data_fd, 0, 1);
        return false;
      }
      native::LoadBaseHeader(area, header);
      native::RewindPosition(area);
      if (attempt == native::LOCK_TRIES || !MessageBeingCreated(area)) return true;
      env->UnlockRegion(data_fd, 0, 1);
    }
    if (attempt < native::LOCK_TRIES) env->SleepSeconds(1);
  }
  return false;
}

// Tries for the other programs that have the area open to close it.
constexpr int kAloneTries = 10;

// The new index replaces the old file by a rename; a program that still
// had the old one open would go on using it, and what it stored would miss
// the new index.  Under the lock no program gets past opening the area, so
// those that have it open leave soon; this waits for them, a second at a
// time.
bool WaitUntilAlone(int index_fd) {
  Env* env = platform::GetEnv();
  for (int attempt = 1; attempt <= kAloneTries; ++attempt) {
    if (!env->OpenElsewhere(index_fd)) return true;
    if (attempt < kAloneTries) env->SleepSeconds(1);
  }
  return false;
}

// The index as the walk sees it: one zeroed record, whatever the file
// holds.  The walk follows the message chain and must find nothing usable
// in the index it is rebuilding; the file itself stays as it was until the
// new one takes its place, so a run that fails or is killed leaves it
// byte for byte.
class ResetIndexView : public platform::ForwardingEnv {
 public:
  ResetIndexView(Env* target, int index_fd) : ForwardingEnv(target), fd_(index_fd) {}

  int64_t Read(int fd, void* buffer, size_t count) override {
    if (fd != fd_) return target()->Read(fd, buffer, count);
    const int64_t left = position_ < kSize ? kSize - position_ : 0;
    const int64_t n = std::min<int64_t>(left, static_cast<int64_t>(count));
    std::memset(buffer, 0, static_cast<size_t>(n));
    position_ += n;
    return n;
  }
  int64_t Seek(int fd, int64_t offset, platform::Whence whence) override {
    if (fd != fd_) return target()->Seek(fd, offset, whence);
    const int64_t base = whence == platform::Whence::kSet ? 0 : whence == platform::Whence::kEnd ? kSize : position_;
    if (base + offset < 0) return -1;
    position_ = base + offset;
    return position_;
  }
  int64_t ReadAt(int fd, int64_t offset, void* buffer, size_t count) override {
    if (fd != fd_) return target()->ReadAt(fd, offset, buffer, count);
    return Seek(fd, offset, platform::Whence::kSet) == offset ? Read(fd, buffer, count) : -1;
  }
  int64_t FileSize(int fd) override { return fd == fd_ ? kSize : target()->FileSize(fd); }
  // The walk only reads; nothing reaches the index file through it.
  int64_t Write(int fd, const void* buffer, size_t count) override {
    return fd == fd_ ? -1 : target()->Write(fd, buffer, count);
  }
  int64_t WriteAt(int fd, int64_t offset, const void* buffer, size_t count) override {
    return fd == fd_ ? -1 : target()->WriteAt(fd, offset, buffer, count);
  }
  bool SetLength(int fd, int64_t length) override { return fd != fd_ && target()->SetLength(fd, length); }

 private:
  static constexpr int64_t kSize = native::kIndexRecordSize;
  int fd_;
  int64_t position_ = 0;
};

struct WalkResult {
  uint32_t records = 0;
  bool write_failed = false;
  // A message did not open because another program is writing it (its
  // frame is busy until that program closes it).
  bool met_busy_message = false;
};

// The records go to the temporary file in large writes.  A progress line,
// printed at every fifth number, follows the write of the records before
// it: lines wait with their records, and after a write only the lines whose
// records all reached the file are printed.  So the output is the same as
// with a write before every line, also when the disk fills up: the lines
// before the point where it filled, then the error.
class RecordWriter {
 public:
  static constexpr size_t kBatchBytes = 64 * 1024;
  static constexpr size_t kMostWaitingLines = 4096;

  RecordWriter(int fd, FILE* out) : fd_(fd), out_(out) { pending_.reserve(kBatchBytes + native::kIndexRecordSize); }

  // The record of the `records`-th message found, at frame `offset`.
  void Add(uint32_t records, int32_t offset, uint32_t hash) {
    const size_t at = pending_.size();
    pending_.resize(at + native::kIndexRecordSize);
    native::EncodeIndexRecord(native::IndexRecord{offset, records, hash}, pending_.data() + at);
  }

  // The line for `number` waits for the records added so far.  False when
  // a write failed (the walk ends).
  bool Line(uint32_t number) {
    lines_.push_back(WaitingLine{number, pending_.size()});
    return (pending_.size() < kBatchBytes && lines_.size() < kMostWaitingLines) || Flush();
  }

  // Writes every record and prints the lines they allow.
  bool Flush() {
    int64_t written = 0;
    if (!pending_.empty()) {
      written = platform::GetEnv()->Write(fd_, pending_.data(), pending_.size());
      if (written < 0) written = 0;
    }
    {
      ProgressLines printed(out_, "Msg: ");
      for (const WaitingLine& line : lines_) {
        if (line.records_before > static_cast<size_t>(written)) break;
        printed.Add(static_cast<long>(line.number));
      }
    }
    const bool ok = static_cast<size_t>(written) == pending_.size();
    pending_.clear();
    lines_.clear();
    return ok;
  }

 private:
  struct WaitingLine {
    uint32_t number;
    size_t records_before;  // bytes of pending_ in front of it
  };

  int fd_;
  FILE* out_;
  std::vector<uint8_t> pending_;
  std::vector<WaitingLine> lines_;
};

// Opens the messages by consecutive numbers from `first` on: each is
// found through the area's cached next-frame offset, so the walk follows
// the message chain and never reads the index being rebuilt.  One
// IndexRecord per message that opens, UIDs 1, 2, 3 ... in chain order.
void WalkThroughLibrary(AreaHandle* area, uint32_t first, RecordWriter* writer, WalkResult* result) {
  for (uint32_t number = first;; ++number) {
    if (number % 5 == 0 && !writer->Line(number)) {
      result->write_failed = true;
      return;
    }
    MsgHandle* msg = area->ops->OpenMessage(area, MODE_READ, number);
    if (msg == nullptr) {
      if (number > area->high_msg) return;
      if (result->records + 1 == number && last_error == ERR_SHARING) result->met_busy_message = true;
      continue;
    }
    // A header that cannot be read still gets its record, so that the
    // numbers of the messages after it stay right; its hash is that of an
    // empty name.
    MessageHeader header = {};
    if (area->ops->ReadMessage(msg, &header, 0, 0, nullptr, 0, nullptr) == 0xFFFFFFFFu) {
      header = MessageHeader{};
    }
    ++result->records;
    writer->Add(result->records, native::AsNative(msg)->foRead, native::IndexHash(header));
    area->ops->CloseMessage(msg);
  }
}

// Where the chain walk reads the data file: through `env`, `read_size`
// bytes at a time.
struct ChainSource {
  Env* env;
  size_t read_size;
};

// The library's walk opens message after message the same way while the
// chain holds plain stored messages; this walk takes those messages
// straight from the data file, reading each frame header and
// MessageHeader in place in a window of the file, many to a read.  A message is taken here when
// the library would open it at the first try: its offset inside the file
// past the BaseHeader, a whole FrameHeader with FRAME_ID, links inside
// the file, type FRAME_TYPE_MSG, and its whole MessageHeader in the file.
// At the first message that is anything else, and after the last one, the
// library's walk goes on from its number, with the area's position where
// opening the messages before it would have left it.  Nobody else changes
// the area meanwhile (its lock is held), so the area's header is read
// once, before the first message, as the library's first open reads it.
// Returns the number the library's walk goes on from; 0 when a write
// failed and the walk is over.
uint32_t WalkChain(AreaHandle* area, const ChainSource& source, RecordWriter* writer, WalkResult* result) {
  native::NoticeOtherChanges(area);
  native::Bvd* bvd = native::BvdOf(area);
  if (area->current_msg != 0 || bvd->position_stale) return 1;
  const int32_t end = bvd->end_frame;
  const size_t header_at = bvd->sz_bvhdr;
  const size_t span = std::max(native::kFrameHeaderSize, header_at + native::kMessageHeaderSize);
  platform::ReadWindow window(bvd->data_fd, std::max(source.read_size, span), source.env);
  int32_t previous = bvd->foPrevMsg;
  int32_t current = bvd->foCurMsg;
  int32_t next = bvd->foNextMsg;
  uint32_t number = 1;
  for (; number <= area->num_msg; ++number) {
    if (next < static_cast<int32_t>(native::kBaseHeaderSize) || next >= end) break;
    const uint8_t* bytes = window.View(next, span);
    if (bytes == nullptr) break;
    const native::FrameHeader frame = native::DecodeFrameHeader(bytes);
    if (frame.id != native::FRAME_ID || frame.next_frame > end || frame.prev_frame > end ||
        frame.frame_type != native::FRAME_TYPE_MSG) {
      break;
    }
    if (number % 5 == 0 && !writer->Line(number)) {
      result->write_failed = true;
      return 0;
    }
    ++result->records;
    writer->Add(result->records, next, native::StoredIndexHash(bytes + header_at));
    previous = frame.prev_frame;
    current = next;
    next = frame.next_frame;
  }
  if (number > 1) {
    area->current_msg = number - 1;
    bvd->foCurMsg = current;
    bvd->foPrevMsg = previous;
    bvd->foNextMsg = next;
  }
  return number;
}

// The walk over the area's messages: through `chain` as far as it takes
// them (none without one), the rest through the library.
WalkResult WalkArea(AreaHandle* area, const ChainSource* chain, int temp_fd, FILE* out) {
  WalkResult result;
  RecordWriter writer(temp_fd, out);
  const uint32_t first = chain != nullptr ? WalkChain(area, *chain, &writer, &result) : 1;
  if (first != 0) WalkThroughLibrary(area, first, &writer, &result);
  if (!result.write_failed && !writer.Flush()) result.write_failed = true;
  return result;
}

enum class Outcome { kFinished, kTryAgain };

struct Rebuild {
  int exit_code = 1;
  bool index_replaced = false;
};

// One rebuild under the area's lock.  Prints what went wrong and leaves
// the exit code in *rebuild, or asks to be tried again when another
// program's message was in the way (not on the last attempt).
Outcome RebuildOnce(const std::string& area_name, const std::string& index_name, const std::string& temp_name,
                    bool last_attempt, const WalkSettings& settings, FILE* out, Rebuild* rebuild) {
  Env* env = platform::GetEnv();
  rebuild->exit_code = 1;
  AreaHandle* area = OpenAreaWithTries(area_name);
  if (area != nullptr && !HoldArea(area)) {
    area->ops->CloseArea(area);
    area = nullptr;
  }
  if (area == nullptr) {
    fprintf(out, "Error opening area `%s' for read!\n", area_name.c_str());
    return Outcome::kFinished;
  }
  // Closing the area gives the lock up.
  auto finish = [area](Outcome outcome) {
    area->ops->CloseArea(area);
    return outcome;
  };
  const int index_fd = native::BvdOf(area)->index_fd;
  const int temp_fd = CreateForWrite(temp_name);
  if (temp_fd < 0) {
    fprintf(out, "Error opening index file `%s' for write!\n", temp_name.c_str());
    return finish(Outcome::kFinished);
  }
  // The rebuilt index takes the old one's place: it keeps its owner and
  // permissions, so that the mail programs may write it as before (a
  // sysop often runs this as another user).
  env->TakeOwnerAndPermissions(temp_fd, env->Stat(index_name));

  const uint32_t messages = area->num_msg;
  // Nobody writes to the area while its index is rebuilt: the frames and
  // headers of the walk are read ahead, many to a read.
  const int data_fd = native::BvdOf(area)->data_fd;
  platform::ReadAheadEnv read_ahead(env);
  ResetIndexView reset_index(&read_ahead, index_fd);
  const ChainSource chain{env, settings.read_size};
  WalkResult walk;
  {
    platform::ScopedEnv scoped(&reset_index);
    read_ahead.Watch(data_fd);
    walk = WalkArea(area, settings.chain_walk ? &chain : nullptr, temp_fd, out);
  }
  // The temporary file stays open, denying writes, until it has taken the
  // index's name: every area of the directory rebuilds under the same
  // name, and another run meanwhile (on another area) must not write its
  // records into this one's file.
  const auto drop_temp = [&] {
    env->Close(temp_fd);
    env->Delete(temp_name);
  };

  if (walk.write_failed) {
    drop_temp();
    fprintf(out, "\nError writing index file `%s'!\n", temp_name.c_str());
    return finish(Outcome::kFinished);
  }
  if (walk.records != messages && walk.met_busy_message && !last_attempt) {
    drop_temp();
    return finish(Outcome::kTryAgain);
  }
  // Before and after the rename: no other program may keep the old index
  // open (see WaitUntilAlone).
  if (!WaitUntilAlone(index_fd)) {
    drop_temp();
    fprintf(out, "\nError!  Another program keeps area `%s' open; its index was not replaced.\n",
            area_name.c_str());
    return finish(Outcome::kFinished);
  }
  const bool renamed = env->Rename(temp_name, index_name);
  env->Close(temp_fd);
  if (!renamed) {
    // The rebuilt index stays in the temporary file for the sysop to move.
    fprintf(out, "\nError renaming `%s' to `%s'!\n", temp_name.c_str(), index_name.c_str());
    return finish(Outcome::kFinished);
  }
  rebuild->index_replaced = true;
  if (!WaitUntilAlone(index_fd)) {
    fprintf(out, "\nError!  Another program opened area `%s' while its index was replaced; check it "
                 "with BVINFO.\n",
            area_name.c_str());
    return finish(Outcome::kFinished);
  }
  if (walk.records != messages) {
    fprintf(out, "\nOnly %lu of %lu messages could be read; try BVFIX on this area.\n",
            static_cast<unsigned long>(walk.records), static_cast<unsigned long>(messages));
    return finish(Outcome::kFinished);
  }
  fprintf(out, "\nDone!\n");
  rebuild->exit_code = 0;
  return finish(Outcome::kFinished);
}

}  // namespace

int RunBvreidx(int argc, char** argv, FILE* out) { return RunBvreidxWith(argc, argv, out, WalkSettings{}); }

int RunBvreidxWith(int argc, char** argv, FILE* out, const WalkSettings& settings) {
  if (AnswerStandardOption(argc, argv, out, kTitle, PrintHelp)) return 0;
  PrintBanner(out);
  const Refusal refusal = RefuseOptionsAndSurplus(argc, argv, 1);
  if (refusal.refused()) fprintf(out, "%s\n", refusal.line.c_str());
  if (refusal.refused() || argc < 2) {
    PrintUsage(out);
    return 1;
  }
  const std::string area_name = argv[1];
  if (area_name.size() > native::kMaxBasePath) {
    fprintf(out, "Error!  The area name `%s' is too long (at most %d characters).\n",
            area_name.c_str(), static_cast<int>(native::kMaxBasePath));
    return 1;
  }
  fprintf(out, "Rebuilding index for area %s\n", area_name.c_str());

  // The names the library uses: it finds an existing file whatever its
  // case, and opens a missing index under this name.
  const std::string index_name = area_name + ".bvi";
  const std::string data_name = area_name + ".bvd";
  const std::string temp_name = TempIndexBeside(area_name);
  Env* env = platform::GetEnv();
  const platform::FileInfo index_info = env->Stat(index_name);
  if (index_info.exists && index_info.is_directory) {
    fprintf(out, "Error opening index file `%s' for write!\n", index_name.c_str());
    return 1;
  }
  bool created_index = false;
  if (!index_info.exists) {
    if (!DataFileUsable(data_name)) {
      fprintf(out, "Error opening area `%s' for read!\n", area_name.c_str());
      return 1;
    }
    if (!CreateMissingIndex(index_name)) {
      fprintf(out, "Error opening index file `%s' for write!\n", index_name.c_str());
      return 1;
    }
    created_index = true;
  }

  // A run whose walk met a message that another program is still writing
  // starts again, as often as the lock is tried; the last one goes on
  // with what it found.
  Rebuild rebuild;
  for (int attempt = 1;; ++attempt) {
    const bool last_attempt = attempt == native::LOCK_TRIES;
    const Outcome outcome = RebuildOnce(area_name, index_name, temp_name, last_attempt, settings, out, &rebuild);
    if (outcome == Outcome::kFinished) break;
    env->SleepSeconds(1);
  }
  // An empty index this run made and did not fill is taken away again.
  if (created_index && !rebuild.index_replaced) env->Delete(index_name);
  return rebuild.exit_code;
}

}  // namespace brevel::bvreidx

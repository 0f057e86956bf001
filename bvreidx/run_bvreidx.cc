#include "run_bvreidx.h"

#include <cstdint>
#include <string>
#include <vector>

#include "copy_file.h"
#include "core/brevel.h"
#include "core/progress.h"
#include "core/standard_options.h"
#include "native/bv_area.h"
#include "native/bv_format.h"
#include "native/bv_types.h"
#include "platform/env.h"
#include "platform/read_ahead_env.h"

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
          "$$TEMP$$.BVI in the current directory first.  When the chain itself is\n"
          "damaged, run bvfix instead.\n"
          "\n"
          "Exit codes: 0 the index was rebuilt; 1 a bad command line, an area that\n"
          "cannot be opened, a file that cannot be written, or a chain that ends before\n"
          "all its messages were read.\n");
}

// Opens `name` for writing, created when missing and emptied when present.
// Other writers are refused while it is open, and a refused open empties
// nothing.
int CreateForWrite(const std::string& name, bool no_follow) {
  platform::OpenOptions options;
  options.access = platform::Access::kWrite;
  options.share = platform::Share::kDenyWrite;
  options.create = true;
  options.truncate = true;
  options.no_follow = no_follow;
  return platform::GetEnv()->Open(name, options);
}

// The index is reset before the area is opened, so the area must be known
// to open first: a mistyped name, an area another program holds or a
// damaged header must not cost the area its index.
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

// Resets the index file to one zeroed record: the library needs an index
// file to open the area, and finds nothing usable in this one.
bool ResetIndexFile(const std::string& index_name) {
  Env* env = platform::GetEnv();
  const int fd = CreateForWrite(index_name, false);
  if (fd < 0) return false;
  const uint8_t zero_record[native::kIndexRecordSize] = {};
  env->Write(fd, zero_record, sizeof zero_record);
  env->Close(fd);
  return true;
}

struct WalkResult {
  uint32_t records = 0;
  bool write_failed = false;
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

  RecordWriter(int fd, FILE* out) : fd_(fd), out_(out) {}

  void Add(const uint8_t* record, size_t size) { pending_.insert(pending_.end(), record, record + size); }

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
    for (const WaitingLine& line : lines_) {
      if (line.records_before > static_cast<size_t>(written)) break;
      PrintProgressCount(out_, "Msg: ", static_cast<long>(line.number));
    }
    FlushProgress(out_);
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

// Opens the messages by consecutive numbers: each is found through the
// area's cached next-frame offset, so the walk follows the message chain
// and never reads the index being rebuilt.  One IndexRecord per message
// that opens, UIDs 1, 2, 3 ... in chain order.
WalkResult WalkArea(AreaHandle* area, int temp_fd, FILE* out) {
  WalkResult result;
  RecordWriter writer(temp_fd, out);
  for (uint32_t number = 1;; ++number) {
    if (number % 5 == 0 && !writer.Line(number)) {
      result.write_failed = true;
      break;
    }
    MsgHandle* msg = area->ops->OpenMessage(area, MODE_READ, number);
    if (msg == nullptr) {
      if (number > area->high_msg) break;
      continue;
    }
    // A header that cannot be read still gets its record, so that the
    // numbers of the messages after it stay right; its hash is that of an
    // empty name.
    MessageHeader header = {};
    if (area->ops->ReadMessage(msg, &header, 0, 0, nullptr, 0, nullptr) == 0xFFFFFFFFu) {
      header = MessageHeader{};
    }
    native::IndexRecord record;
    record.idxofs = native::AsNative(msg)->foRead;
    record.umsgid = result.records + 1;
    record.hash = native::IndexHash(header);
    uint8_t bytes[native::kIndexRecordSize];
    native::EncodeIndexRecord(record, bytes);
    writer.Add(bytes, sizeof bytes);
    ++result.records;
    area->ops->CloseMessage(msg);
  }
  if (!result.write_failed && !writer.Flush()) result.write_failed = true;
  return result;
}

}  // namespace

int RunBvreidx(int argc, char** argv, FILE* out) {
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
  // case, and creates a missing index under this name.
  const std::string index_name = area_name + ".bvi";
  const std::string data_name = area_name + ".bvd";
  if (!DataFileUsable(data_name)) {
    fprintf(out, "Error opening area `%s' for read!\n", area_name.c_str());
    return 1;
  }
  // The temporary file comes first, so that a name that cannot be used
  // for it costs the area nothing.  Never through a planted link, and only
  // ever a regular file.
  Env* env = platform::GetEnv();
  const int temp_fd = CreateForWrite(kTempIndexName, true);
  if (temp_fd < 0) {
    fprintf(out, "Error opening index file `%s' for write!\n", kTempIndexName);
    return 1;
  }
  if (!ResetIndexFile(index_name)) {
    env->Close(temp_fd);
    env->Delete(kTempIndexName);
    fprintf(out, "Error opening index file `%s' for write!\n", index_name.c_str());
    return 1;
  }

  AreaHandle* area = OpenArea(area_name.c_str(), OPEN_EXISTING, AREA_TYPE_NATIVE);
  if (area == nullptr) {
    env->Close(temp_fd);
    env->Delete(kTempIndexName);
    fprintf(out, "Error opening area `%s' for read!\n", area_name.c_str());
    return 1;
  }
  const uint32_t messages = area->num_msg;
  // Nobody writes to the area while its index is rebuilt: the frames and
  // headers of the walk are read ahead, many to a read.
  platform::ReadAheadEnv read_ahead(env);
  WalkResult walk;
  {
    platform::ScopedEnv scoped(&read_ahead);
    read_ahead.Watch(native::BvdOf(area)->data_fd);
    walk = WalkArea(area, temp_fd, out);
  }
  env->Close(temp_fd);
  area->ops->CloseArea(area);

  if (walk.write_failed) {
    env->Delete(kTempIndexName);
    fprintf(out, "\nError writing index file `%s'!\n", kTempIndexName);
    return 1;
  }
  if (CopyFileWithStamp(kTempIndexName, index_name) != 0) {
    // The rebuilt index stays in the temporary file for the sysop to copy.
    fprintf(out, "\nError copying `%s' to `%s'!\n", kTempIndexName, index_name.c_str());
    return 1;
  }
  env->Delete(kTempIndexName);
  if (walk.records != messages) {
    fprintf(out, "\nOnly %lu of %lu messages could be read; try BVFIX on this area.\n",
            static_cast<unsigned long>(walk.records), static_cast<unsigned long>(messages));
    return 1;
  }
  fprintf(out, "\nDone!\n");
  return 0;
}

}  // namespace brevel::bvreidx

/*
 * Reads index pieces, bounded strings and scan stretches through positioned reads, so no call
 * depends on a current file position. FrameIdSearch keeps one stretch of the file in the caller's
 * buffer, described by start_ and count_; FindFrom and Bytes share it, and either may replace it
 * through Fill. Fill compares what arrived with the file size taken at the first fill, which is
 * how a failed read is told from the end of the file.
 */
#include "data_file_reader.h"

#include <algorithm>
#include <cstring>
#include <new>
#include <stdexcept>

#include "native/bv_format.h"

namespace brevel::bvfix {
namespace {

constexpr uint8_t kFrameIdBytes[4] = {0x42, 0x56, 0xAE, 0xAF};
constexpr size_t kStringChunk = 32767;

// The first frame id in [begin, end), or end: memchr finds each candidate
// first byte at memory speed, and the rest of the pattern is compared there.
const uint8_t* FindPattern(const uint8_t* begin, const uint8_t* end) {
  const size_t width = sizeof kFrameIdBytes;
  while (end - begin >= static_cast<ptrdiff_t>(width)) {
    // The last three bytes are left out of the memchr range, so a hit always has three bytes
    // behind it for memcmp. In a range of 10 bytes, 7 starting positions are tried.
    const auto* first = static_cast<const uint8_t*>(
        std::memchr(begin, kFrameIdBytes[0], static_cast<size_t>(end - begin) - (width - 1)));
    if (first == nullptr) break;
    if (std::memcmp(first + 1, kFrameIdBytes + 1, width - 1) == 0) return first;
    begin = first + 1;
  }
  return end;
}

}  // namespace

platform::OpenOptions ExclusiveRead() {
  platform::OpenOptions options;
  options.access = platform::Access::kRead;
  options.share = platform::Share::kDenyAll;
  return options;
}

platform::OpenOptions ExclusiveReadWrite() {
  platform::OpenOptions options = ExclusiveRead();
  options.access = platform::Access::kReadWrite;
  return options;
}

bool ReadIndexPieces(int fd, uint64_t records, bool* no_memory,
                     const std::function<bool(const uint8_t*, uint32_t)>& take) {
  *no_memory = false;
  std::vector<uint8_t> piece;
  try {
    // Sized for the largest piece that will occur, so a small index takes little memory. 10000
    // records come as pieces of 5461 and 4539; with 0 records take is not called and the result is
    // true.
    const uint64_t most = std::min<uint64_t>(records, kIndexRecordsPerPiece);
    piece.resize(static_cast<size_t>(most) * native::kIndexRecordSize);
  } catch (const std::bad_alloc&) {
    *no_memory = true;
    return false;
  }
  for (uint64_t first = 0; first < records;) {
    const auto count = static_cast<uint32_t>(std::min<uint64_t>(kIndexRecordsPerPiece, records - first));
    const size_t bytes = size_t{count} * native::kIndexRecordSize;
    if (ReadAt(fd, static_cast<int64_t>(first * native::kIndexRecordSize), piece.data(), bytes) != bytes) return false;
    if (!take(piece.data(), count)) return false;
    first += count;
  }
  return true;
}

size_t ReadAt(int fd, int64_t offset, void* buffer, size_t count) {
  if (offset < 0) return 0;
  const int64_t got = platform::GetEnv()->ReadAt(fd, offset, buffer, count);
  // A negative result becomes 0, so callers need only compare the count with what they asked for.
  return got > 0 ? static_cast<size_t>(got) : 0;
}

bool ReadBoundedString(int fd, int64_t offset, uint64_t limit, std::vector<uint8_t>* out) {
  out->clear();
  try {
    while (out->size() < limit) {
      // A limit of 40000 is read as 32767 and then 7233 bytes, and the second read happens only if
      // the first stretch was full and held no NUL.
      const size_t want = static_cast<size_t>(std::min<uint64_t>(kStringChunk, limit - out->size()));
      const size_t old_size = out->size();
      out->resize(old_size + want);
      const size_t got = ReadAt(fd, offset + static_cast<int64_t>(old_size), out->data() + old_size, want);
      out->resize(old_size + got);
      const auto* nul = static_cast<const uint8_t*>(std::memchr(out->data() + old_size, 0, got));
      if (nul != nullptr) {
        out->resize(static_cast<size_t>(nul - out->data()) + 1);
        return true;
      }
      if (got < want) return true;  // the end of the file cuts the string
    }
  } catch (const std::bad_alloc&) {
    return false;
  } catch (const std::length_error&) {
    return false;
  }
  return true;
}

bool FrameIdSearch::Fill(int64_t offset) {
  if (file_size_ < 0) file_size_ = std::max<int64_t>(platform::GetEnv()->FileSize(fd_), 0);
  start_ = offset;
  count_ = ReadAt(fd_, offset, buffer_, size_);
  // The bytes the file should have at this offset: a full buffer, or less near the end, or 0 past
  // it. With 100 bytes in the file and a 64-byte buffer, a fill at 64 expects 36; fewer set
  // read_failed_, which is not cleared again.
  const int64_t expected = std::min<int64_t>(static_cast<int64_t>(size_), std::max<int64_t>(file_size_ - offset, 0));
  if (static_cast<int64_t>(count_) < expected) {
    read_failed_ = true;
    return false;
  }
  return count_ > 0;
}

const uint8_t* FrameIdSearch::Bytes(int64_t offset, size_t count) {
  if (count > size_ || offset < 0) return nullptr;
  const int64_t end = offset + static_cast<int64_t>(count);
  if (offset < start_ || end > start_ + static_cast<int64_t>(count_)) {
    // The result of Fill is not needed, since the range check that follows decides. The refill
    // starts at offset itself, so the whole buffer is available for count, and pointers handed out
    // earlier now show other data.
    Fill(offset);
    if (end > start_ + static_cast<int64_t>(count_)) return nullptr;
  }
  return buffer_ + (offset - start_);
}

int64_t FrameIdSearch::FindFrom(int64_t from) {
  for (;;) {
    if (from < start_ || from >= start_ + static_cast<int64_t>(count_)) {
      if (!Fill(from)) return -1;
    }
    const uint8_t* begin = buffer_ + (from - start_);
    const uint8_t* end = buffer_ + count_;
    const uint8_t* hit = FindPattern(begin, end);
    if (hit != end) return start_ + (hit - buffer_);
    // A short stretch ends at the end of the file: nothing more to find.
    if (count_ < size_) return -1;
    // The last three positions of this stretch were not searched: a pattern
    // may begin there and end in the next stretch, which steps back 27 bytes.
    const int64_t stretch_end = start_ + static_cast<int64_t>(count_);
    // The search position and the start of the stretch differ on purpose. With a 64-byte buffer
    // filled from 0, the next stretch starts at 37 but the search resumes at 61; max keeps from
    // from moving back when it already lies beyond that point.
    from = std::max<int64_t>(from, stretch_end - 3);
    if (!Fill(stretch_end - static_cast<int64_t>(kStepBack))) return -1;
  }
}

}  // namespace brevel::bvfix

/*
 * Builds area files from header and record values, and opens a data file a second time to contend
 * for its first byte. WriteArea passes its arguments through the two byte builders without
 * comparing them, so a test can write a header that disagrees with the index. OtherOpen keeps one
 * descriptor for its lifetime, and its locking and unlocking go through SetByteLock.
 */
#include "native_area/area_fixture.h"

#include <fcntl.h>
#include <unistd.h>

#include "util/temp_dir.h"

namespace brevel::testing {

using native::BaseHeader;
using native::IndexRecord;

IndexRecord NumberedRecord(uint32_t n) {
  // Message 3 gives {1003, 3, 0x103}, so the records of two messages differ in each field.
  return IndexRecord{static_cast<int32_t>(1000 + n), n, 0x100 + n};
}

std::vector<IndexRecord> NumberedRecords(uint32_t count) {
  std::vector<IndexRecord> records;
  for (uint32_t n = 1; n <= count; ++n) records.push_back(NumberedRecord(n));
  return records;
}

std::vector<uint8_t> HeaderBytes(const BaseHeader& header) {
  std::vector<uint8_t> bytes(native::kBaseHeaderSize);
  native::EncodeBaseHeader(header, bytes.data());
  return bytes;
}

std::vector<uint8_t> IndexBytes(const std::vector<IndexRecord>& records) {
  std::vector<uint8_t> bytes(records.size() * native::kIndexRecordSize);
  for (size_t i = 0; i < records.size(); ++i) {
    native::EncodeIndexRecord(records[i], bytes.data() + i * native::kIndexRecordSize);
  }
  return bytes;
}

IndexRecord RecordAt(const std::vector<uint8_t>& index_bytes, uint32_t msg_number) {
  // Message numbers start at 1: message 2 lies one record size in.
  return native::DecodeIndexRecord(index_bytes.data() +
                                   (msg_number - 1) * native::kIndexRecordSize);
}

BaseHeader HeaderWithMessages(uint32_t num_msg) {
  BaseHeader header;
  header.num_msg = num_msg;
  header.high_msg = num_msg;
  header.uid = num_msg + 1;
  return header;
}

void WriteArea(const std::string& base, const BaseHeader& header,
               const std::vector<IndexRecord>& records) {
  WriteFileBytes(base + ".bvd", HeaderBytes(header));
  WriteFileBytes(base + ".bvi", IndexBytes(records));
}

OtherOpen::OtherOpen(const std::string& data_file)
    : fd_(::open(data_file.c_str(), O_RDWR | O_CLOEXEC)) {}

OtherOpen::~OtherOpen() {
  if (fd_ >= 0) ::close(fd_);
}

namespace {
bool SetByteLock(int fd, short type) {
  // OFD lock commands require l_pid to be 0, which the zeroed struct gives.
  struct flock fl {};
  fl.l_type = type;
  fl.l_whence = SEEK_SET;
  fl.l_start = 0;
  fl.l_len = 1;
  return fcntl(fd, F_OFD_SETLK, &fl) == 0;
}
}  // namespace

bool OtherOpen::Lock() { return fd_ >= 0 && SetByteLock(fd_, F_WRLCK); }
void OtherOpen::Unlock() { SetByteLock(fd_, F_UNLCK); }
bool OtherOpen::CanLock() {
  // An open that already holds the lock succeeds here too, and then loses it in Unlock.
  if (!Lock()) return false;
  Unlock();
  return true;
}

}  // namespace brevel::testing

// Helpers for tests of native areas: areas written byte by byte on disk,
// an Env that counts the calls the lock and the cache make (and never
// really sleeps), and a second open of a data file that holds the lock on
// byte 0 the way another program would.
#ifndef BREVEL_TESTS_NATIVE_AREA_AREA_FIXTURE_H_
#define BREVEL_TESTS_NATIVE_AREA_AREA_FIXTURE_H_

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "core/brevel.h"
#include "native/bv_format.h"
#include "platform/env.h"
#include "util/temp_dir.h"

namespace brevel::testing {

// The record stored for message n in generated indexes.
native::IndexRecord NumberedRecord(uint32_t n);
std::vector<native::IndexRecord> NumberedRecords(uint32_t count);

std::vector<uint8_t> HeaderBytes(const native::BaseHeader& header);
std::vector<uint8_t> IndexBytes(const std::vector<native::IndexRecord>& records);
native::IndexRecord RecordAt(const std::vector<uint8_t>& index_bytes, uint32_t msg_number);

// A header that validates with `num_msg` messages and no frames.
native::BaseHeader HeaderWithMessages(uint32_t num_msg);

// Writes base + ".bvd" (the header only) and base + ".bvi".
void WriteArea(const std::string& base, const native::BaseHeader& header,
               const std::vector<native::IndexRecord>& records);

// Counts calls and records sleeps instead of sleeping.
class CountingEnv : public platform::ForwardingEnv {
 public:
  CountingEnv() : ForwardingEnv(platform::DefaultEnv()) {}
  void SleepSeconds(unsigned seconds) override { slept += seconds; }
  bool LockRegion(int fd, int64_t offset, int64_t length) override {
    ++lock_calls;
    return ForwardingEnv::LockRegion(fd, offset, length);
  }
  int64_t Write(int fd, const void* buffer, size_t count) override {
    ++write_calls;
    return ForwardingEnv::Write(fd, buffer, count);
  }
  int64_t Read(int fd, void* buffer, size_t count) override {
    ++read_calls;
    return ForwardingEnv::Read(fd, buffer, count);
  }
  bool SetLength(int fd, int64_t length) override {
    ++set_length_calls;
    return ForwardingEnv::SetLength(fd, length);
  }
  unsigned slept = 0;
  int lock_calls = 0;
  int write_calls = 0;
  int read_calls = 0;
  int set_length_calls = 0;
};

// Another open file description of an area's data file, as another
// program would have it; OFD locks of two opens conflict even inside one
// process.
class OtherOpen {
 public:
  explicit OtherOpen(const std::string& data_file);
  ~OtherOpen();
  OtherOpen(const OtherOpen&) = delete;
  OtherOpen& operator=(const OtherOpen&) = delete;
  bool Lock();    // byte 0, non-blocking
  void Unlock();
  // Whether byte 0 is free for this open to lock (it then lets go again).
  bool CanLock();

 private:
  int fd_;
};

// Tests that run with LibraryInit done (locking on) and an area named
// "mail" in a fresh directory; LibraryTerm closes what a test leaves open.
class LibraryAreaTest : public ::testing::Test {
 protected:
  void SetUp() override {
    InitRecord init{};
    init.default_zone = 1;
    LibraryInit(&init);
    base_ = dir_.File("mail");
  }
  void TearDown() override { LibraryTerm(); }

  std::string Data() const { return base_ + ".bvd"; }
  std::string Index() const { return base_ + ".bvi"; }

  TempDir dir_;
  std::string base_;
};

}  // namespace brevel::testing

#endif  // BREVEL_TESTS_NATIVE_AREA_AREA_FIXTURE_H_

// A tosser in a process of its own, as mail software runs beside the
// maintenance programs: it opens the area for every message, stores one
// message, closes the area again, and reports each message once the
// library said it was stored.  A refused lock or open (ERR_SHARING) is
// tried again, as a tosser does; any other failure ends it with a non-zero
// exit code.
#ifndef BREVEL_TESTS_RELIABILITY_TOSSER_H_
#define BREVEL_TESTS_RELIABILITY_TOSSER_H_

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

namespace brevel::testing {

class Tosser {
 public:
  // Starts storing messages into the native area at `base` (which must
  // exist), at most `most` of them.
  Tosser(const std::string& base, uint32_t most);
  ~Tosser();
  Tosser(const Tosser&) = delete;
  Tosser& operator=(const Tosser&) = delete;

  // Waits until `count` messages were reported stored (or the tosser
  // ended); the number reported so far.
  uint32_t WaitForStored(uint32_t count);
  // Tells the tosser to stop after its current message and waits for it.
  // The exit code (0: every failure was a sharing refusal, tried again).
  int Stop();
  // The subjects of the messages reported stored, in order.
  const std::vector<std::string>& stored() const { return stored_; }

 private:
  // Takes in what the tosser reported; false at the end of its reports
  // (or after ten seconds without one, when `block`).
  bool ReadReports(bool block);

  pid_t pid_ = -1;
  int report_fd_ = -1;
  std::string stop_file_;
  std::vector<std::string> stored_;
  std::string pending_;
  int exit_code_ = -1;
};

}  // namespace brevel::testing

#endif  // BREVEL_TESTS_RELIABILITY_TOSSER_H_

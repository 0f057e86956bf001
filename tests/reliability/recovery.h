// Recovery checks shared by the fault, crash and concurrency tests: run
// BVFIX on an area in-process and compare what it rebuilt with a model of
// the messages that must, or may, be there.
#ifndef BREVEL_TESTS_RELIABILITY_RECOVERY_H_
#define BREVEL_TESTS_RELIABILITY_RECOVERY_H_

#include <cstddef>
#include <functional>
#include <string>
#include <vector>

#include "reliability/model_message.h"

namespace brevel::testing {

// Runs `run` with standard output captured (BVFIX prints with printf);
// returns its result.
int CaptureStdout(const std::function<int()>& run, std::string* output);

// BVFIX on the area at `base`, its output captured.
int RunBvfixQuietly(const std::string& base, std::string* output = nullptr);

// The messages along the message chain of the area's files.
std::vector<ModelMessage> StoredMessages(const std::string& base);

// Every frame id in a data file with the frame's type, lengths and
// subject, one line each: shown when a check fails.
std::string DescribeFrames(const std::string& data_file);

// One message of the model: the versions it may be found in (a replaced
// or rewritten message has two) and whether it must be found.
struct ExpectedMessage {
  std::vector<ModelMessage> versions;
  bool required = true;
  // A replacement that failed after its new frame took the old one's place
  // leaves that frame unfinished: the message may then be missing as long
  // as an unfinished message was found.
  bool may_give_way_to_unfinished = false;
};

struct RecoveryModel {
  std::vector<ExpectedMessage> messages;
  // Messages that the failing operation was writing may be found half
  // written (a frame whose header or text never arrived): at most this
  // many unknown messages are accepted.
  size_t unfinished_allowed = 0;

  void Require(const ModelMessage& m) { messages.push_back({{m}, true}); }
  void Allow(const ModelMessage& m) { messages.push_back({{m}, false}); }
  void RequireOneOf(const ModelMessage& a, const ModelMessage& b) { messages.push_back({{a, b}, true}); }
  void RequireOneOfOrUnfinished(const ModelMessage& a, const ModelMessage& b) {
    messages.push_back({{a, b}, true, true});
  }
  void AllowOneOf(const ModelMessage& a, const ModelMessage& b) { messages.push_back({{a, b}, false}); }
};

// Every way `found` breaks the model: a required message missing, any
// message found twice, more unknown messages than allowed.  Empty when the
// area holds what the model says.
std::vector<std::string> CompareWithModel(const std::vector<ModelMessage>& found, const RecoveryModel& model);

}  // namespace brevel::testing

#endif  // BREVEL_TESTS_RELIABILITY_RECOVERY_H_

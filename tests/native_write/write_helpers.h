// Writing and reading whole messages through a native area's table of
// operations, for the tests of message writing.
#ifndef BREVEL_TESTS_NATIVE_WRITE_WRITE_HELPERS_H_
#define BREVEL_TESTS_NATIVE_WRITE_WRITE_HELPERS_H_

#include <cstdint>
#include <string>

#include "core/brevel.h"

namespace brevel::testing {

// A message as a test writes it: control information without its closing
// NUL (empty: none) and the text.
struct TestMessage {
  MessageHeader header{};
  std::string control;
  std::string text;
};

TestMessage MakeMessage(const std::string& to, const std::string& subject, const std::string& text,
                        const std::string& control = "");

// Opens `number` with MODE_CREATE (0: a new message) and writes the message:
// header and control information with the first call, the text in pieces of
// `piece` bytes with the append flag.  0 on success, -1 on any failure.
int WriteWhole(AreaHandle* area, uint32_t number, const TestMessage& message, size_t piece = 4096);

// Reads message `number` (MODE_READ): header, control information and text
// in pieces of `piece` bytes.  False when it cannot be opened or read.
bool ReadWhole(AreaHandle* area, uint32_t number, TestMessage* out, size_t piece = 4096);

std::string Subject(const MessageHeader& header);

// The number in the environment variable `name`, or `fallback` when it is
// unset or empty: the seeds and lengths of the random tests' longer runs.
uint32_t EnvNumber(const char* name, uint32_t fallback);

}  // namespace brevel::testing

#endif  // BREVEL_TESTS_NATIVE_WRITE_WRITE_HELPERS_H_

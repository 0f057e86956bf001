/*
 * Prints through vprintf as the modes allow and keeps one problem mark, which Note sets and Prompt
 * reads after a frame.
 */
#include "reporter.h"

#include <cstdarg>
#include <cstdio>

#include "platform/env.h"

namespace brevel::bvinfo {

namespace {
constexpr int kEscape = 27;
}  // namespace

void Reporter::Always(const char* format, ...) {
  if (modes_.silent) return;
  va_list args;
  va_start(args, format);
  std::vprintf(format, args);
  va_end(args);
}

void Reporter::Detail(const char* format, ...) {
  if (modes_.quiet || modes_.silent) return;
  va_list args;
  va_start(args, format);
  std::vprintf(format, args);
  va_end(args);
}

void Reporter::Note(const char* format, ...) {
  // Set before the silent test, so a run that prints nothing still reaches its verdict.
  frame_problem_ = true;
  if (modes_.silent) return;
  std::putchar('\a');
  va_list args;
  va_start(args, format);
  std::vprintf(format, args);
  va_end(args);
}

PromptAnswer Reporter::Prompt() {
  if (!frame_problem_) return PromptAnswer::kNoProblem;
  Always("Problem in %s.\nPress <esc> to abort, or any other key to continue: ", area_name_.c_str());
  if (modes_.errorlevel) return PromptAnswer::kAbort;
  // The prompt ends without a newline, so buffered output could otherwise stay unseen while
  // ReadKey waits.
  std::fflush(stdout);
  if (platform::GetEnv()->ReadKey() == kEscape) return PromptAnswer::kAbort;
  Always("\n");
  frame_problem_ = false;
  return PromptAnswer::kContinue;
}

}  // namespace brevel::bvinfo

// The dump's output channel: what each mode shows, the bell-led error notes
// and the problem prompt that follows a frame with a problem.
#ifndef BREVEL_BVINFO_REPORTER_H_
#define BREVEL_BVINFO_REPORTER_H_

#include <string>

namespace brevel::bvinfo {

struct Modes {
  bool quiet = false;       // no banner, field lines, (OK)s, separators
  bool bugfind = false;     // also no frame lines
  bool errorlevel = false;  // a problem frame ends the run with exit code 1
  bool silent = false;      // nothing at all is printed: only the verdict counts
};

enum class PromptAnswer { kNoProblem, kContinue, kAbort };

class Reporter {
 public:
  Reporter(Modes modes, std::string area_name) : modes_(modes), area_name_(std::move(area_name)) {}

  const Modes& modes() const { return modes_; }

  // Shown in every mode.
  void Always(const char* format, ...) __attribute__((format(printf, 2, 3)));
  // Field lines, confirmations and blank lines: not in quiet mode.
  void Detail(const char* format, ...) __attribute__((format(printf, 2, 3)));
  // " (OK)\n" after a field that passed, unless quiet.
  void Ok() { Detail(" (OK)\n"); }
  // The line of '=' between sections, unless quiet.
  void Separator() { Detail("\n=======================================\n"); }
  // A bell-led error note, in every mode; marks the frame as a problem.
  void Note(const char* format, ...) __attribute__((format(printf, 2, 3)));

  // After each frame: when it had a problem, asks whether to go on (or, in
  // errorlevel mode, says to stop).  Continuing clears the frame's mark.
  PromptAnswer Prompt();

 private:
  Modes modes_;
  std::string area_name_;
  bool frame_problem_ = false;
};

}  // namespace brevel::bvinfo

#endif  // BREVEL_BVINFO_REPORTER_H_

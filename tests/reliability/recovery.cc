/*
 * Repairs an area with its output kept aside, reads the messages back and lists where they differ
 * from a model. RunBvfixQuietly goes through CaptureStdout, StoredMessages turns the frames
 * ReadArea gives into model messages, and CompareWithModel takes that list. DescribeFrames scans
 * the raw file instead, for failure texts. Nothing is kept between calls, but standard output of
 * the whole process is redirected while a capture runs.
 */
#include "reliability/recovery.h"

#include <unistd.h>

#include <cstdio>
#include <cstring>

#include "native/bv_format.h"
#include "util/temp_dir.h"

#include "run_bvfix.h"
#include "util/area_reader.h"

namespace brevel::testing {

int CaptureStdout(const std::function<int()>& run, std::string* output) {
  // Text already buffered must leave now, or it would be flushed into the capture file.
  std::fflush(stdout);
  FILE* capture = std::tmpfile();
  const int saved = dup(STDOUT_FILENO);
  // Without a capture file or a saved descriptor `run` still runs, printing normally, and `output`
  // stays untouched.
  if (capture == nullptr || saved < 0) {
    if (capture != nullptr) std::fclose(capture);
    if (saved >= 0) close(saved);
    return run();
  }
  dup2(fileno(capture), STDOUT_FILENO);
  const int result = run();
  // What `run` left in the buffer has to reach the capture file before the descriptor is switched
  // back.
  std::fflush(stdout);
  dup2(saved, STDOUT_FILENO);
  close(saved);
  std::string text;
  std::rewind(capture);
  char buffer[4096];
  size_t n;
  while ((n = std::fread(buffer, 1, sizeof buffer, capture)) > 0) text.append(buffer, n);
  std::fclose(capture);
  if (output != nullptr) *output = text;
  return result;
}

int RunBvfixQuietly(const std::string& base, std::string* output) {
  std::string program = "bvfix";
  std::string area = base;
  char* argv[] = {program.data(), area.data(), nullptr};
  return CaptureStdout([&] { return bvfix::RunBvfix(2, argv); }, output);
}

std::vector<ModelMessage> StoredMessages(const std::string& base) {
  std::vector<ModelMessage> found;
  for (const FrameContents& frame : ReadArea(base).messages) {
    if (!frame.has_message) {
      found.push_back(ModelMessage{});  // a frame without a readable message
      continue;
    }
    // ReadArea gives the control information without its NUL and the text
    // as stored.
    found.push_back(FromStored(frame.message, frame.control, frame.text));
  }
  return found;
}

std::string DescribeFrames(const std::string& data_file) {
  const std::vector<uint8_t> data = ReadFileBytes(data_file);
  std::string out;
  // Goes on byte by byte rather than by frame lengths, so frames that no chain reaches are listed
  // too; a file shorter than one header gives an empty string.
  for (size_t at = 0; at + native::kFrameHeaderSize <= data.size(); ++at) {
    if (data[at] != 0x42 || data[at + 1] != 0x56 || data[at + 2] != 0xAE || data[at + 3] != 0xAF) continue;
    const native::FrameHeader f = native::DecodeFrameHeader(&data[at]);
    char line[160];
    std::snprintf(line, sizeof line, "%zu: type %u next %ld prev %ld frame_length %lu msg_length %lu clen %lu",
                  at, static_cast<unsigned>(f.frame_type), static_cast<long>(f.next_frame),
                  static_cast<long>(f.prev_frame), static_cast<unsigned long>(f.frame_length),
                  static_cast<unsigned long>(f.msg_length), static_cast<unsigned long>(f.clen));
    out += line;
    const size_t subject = at + native::kFrameHeaderSize + 76;
    if (subject + 72 <= data.size()) {
      // The 72 bytes may hold no NUL, so the length is bounded.
      out += " '" + std::string(reinterpret_cast<const char*>(&data[subject]), strnlen(reinterpret_cast<const char*>(&data[subject]), 72)) + "'";
    }
    out += "\n";
  }
  return out;
}

std::vector<std::string> CompareWithModel(const std::vector<ModelMessage>& found, const RecoveryModel& model) {
  std::vector<std::string> problems;
  std::vector<size_t> seen(model.messages.size(), 0);
  size_t unknown = 0;
  std::string unknown_subjects;
  for (const ModelMessage& m : found) {
    bool matched = false;
    for (size_t i = 0; i < model.messages.size() && !matched; ++i) {
      for (const ModelMessage& version : model.messages[i].versions) {
        // The first entry that matches takes the message, so entries need distinct contents: two
        // equal ones would put both finds on the first and report a required second one lost.
        if (version.SameContents(m)) {
          ++seen[i];
          matched = true;
          break;
        }
      }
    }
    if (!matched) {
      ++unknown;
      unknown_subjects += " '" + m.subject + "'";
    }
  }
  for (size_t i = 0; i < model.messages.size(); ++i) {
    const std::string& subject = model.messages[i].versions.front().subject;
    if (seen[i] > 1) problems.push_back(subject + " found " + std::to_string(seen[i]) + " times");
    // One unknown message excuses every missing entry of this kind, yet it still counts below:
    // with unfinished_allowed 0 it is reported itself, with 1 it is accepted.
    const bool gave_way = model.messages[i].may_give_way_to_unfinished && unknown > 0;
    if (seen[i] == 0 && model.messages[i].required && !gave_way) problems.push_back(subject + " lost");
  }
  if (unknown > model.unfinished_allowed) {
    problems.push_back(std::to_string(unknown) + " unknown messages (" + std::to_string(model.unfinished_allowed) +
                       " allowed):" + unknown_subjects);
  }
  return problems;
}

}  // namespace brevel::testing

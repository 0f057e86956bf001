// Self-checking messages for the reliability tests, and their model.
//
// Every message names its writer and sequence number in its subject
// ("w2 #17") and carries in its text a checksum of the text before it, so
// that a reader that sees a message can tell whether it is whole without
// knowing who wrote it.  The text ends with one NUL byte, as BVFIX salvages
// text up to and including its first NUL.
#ifndef BREVEL_TESTS_RELIABILITY_MODEL_MESSAGE_H_
#define BREVEL_TESTS_RELIABILITY_MODEL_MESSAGE_H_

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "core/brevel.h"

namespace brevel::testing {

struct ModelMessage {
  std::string from;
  std::string to;
  std::string subject;
  std::string control;  // kludge elements without the closing NUL; empty: none
  std::string text;     // ends with its NUL
  DosStamp written{};

  // The fields a recovered message is compared by.
  bool SameContents(const ModelMessage& other) const {
    return from == other.from && subject == other.subject && text == other.text &&
           control == other.control;
  }
};

// A message of writer `writer`, number `seq`, with about `text_size` bytes
// of text; `with_control` adds two kludge lines.  Its date grows with seq.
ModelMessage MakeModelMessage(int writer, uint32_t seq, size_t text_size, bool with_control);

// The same message with another text of the same length (a rewrite in
// place fits the old frame).
ModelMessage WithNewText(const ModelMessage& message, char fill);

// True when `text` is a text made by MakeModelMessage and its checksum
// matches; `subject` must name the same writer and sequence number.
bool IsWholeModelText(const std::string& subject, const std::string& text);

// The MessageHeader of a model message.
MessageHeader ModelHeader(const ModelMessage& message);

// Opens message `number` (0: a new one) with MODE_CREATE, writes it (whole,
// or in pieces of `piece` bytes with the append flag) and closes it.  0 on
// success, else -1 with last_error set; the handle is closed either way.
int WriteModelMessage(AreaHandle* area, uint32_t number, const ModelMessage& message,
                      size_t piece = 0);

// Rewrites message `number` in place (MODE_REWRITE) with `message`.
int RewriteModelMessage(AreaHandle* area, uint32_t number, const ModelMessage& message);

// A message as found in an area's files (ReadArea), in model form.
ModelMessage FromStored(const MessageHeader& header, const std::string& control,
                        const std::string& text);

}  // namespace brevel::testing

#endif  // BREVEL_TESTS_RELIABILITY_MODEL_MESSAGE_H_

// Copying one message from one open area into another.
#ifndef BREVEL_BVCONV_COPY_MESSAGE_H_
#define BREVEL_BVCONV_COPY_MESSAGE_H_

#include <cstddef>
#include <cstdint>
#include <cstdio>

#include "core/brevel.h"
#include "pending_copies.h"

namespace brevel::bvconv {

// The text moves in pieces of this size through one buffer.
constexpr size_t kTextPiece = 4096;

enum class CopyResult {
  kNoSource,  // the source has no message of that number: nothing to copy
  kCopied,    // the destination holds the whole message
  kFailed,    // reported; the destination holds nothing of it
  // The destination refused to create the message because a symbolic link
  // or a special file stands where its file would go; nothing reported.
  kRefusedLink,
};

// Copies message `number` of `from` as a new message of `to`: header and
// control information first, then the text in pieces through
// `text_buffer` (kTextPiece bytes).  The reply links are cleared, since
// they hold numbers of the source, and attribute bit 0x00010000 is set.
//
// Every step is checked: the creation of the new message, the header, each
// piece of text and the close.  A message not copied whole is reported on
// `out` with the source number and the library's error code, and what the
// destination got of it is taken away again, so that it never holds half a
// message or an empty one.  A number the source does not have is skipped
// silently; a message it has but cannot open is reported too.
//
// With `pending` (a destination whose writes are gathered in memory) a
// message copied whole joins its batch, which reports and takes back every
// message of a batch that does not reach the disk.
CopyResult CopyMessage(AreaHandle* from, uint32_t number, AreaHandle* to, uint8_t* text_buffer, FILE* out,
                       PendingCopies* pending = nullptr);

// The line that reports source message `number` as not copied, with the
// library's error code.
void ReportFailure(FILE* out, uint32_t number, uint16_t error);
// Takes away what `to` holds of the message created as `uid` (see
// CopyMessage): a native area kills it, a *.MSG area deletes its file.  A
// message the library already took back is not found, and nothing is done.
void TakeBack(AreaHandle* to, uint32_t uid);

}  // namespace brevel::bvconv

#endif  // BREVEL_BVCONV_COPY_MESSAGE_H_

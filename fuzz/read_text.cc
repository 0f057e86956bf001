/*
 * Walks the text of an open message through its operation table, checking after each successful
 * read that count, offset and reported position agree.
 */
#include "read_text.h"

#include <vector>

#include "fuzz_files.h"

namespace brevel::fuzz {

void ReadTextInPieces(const OperationTable* ops, MsgHandle* msg, uint32_t piece, int max_pieces) {
  const uint32_t text_length = ops->GetTextLength(msg);
  std::vector<uint8_t> text(piece);
  uint32_t offset = 0;
  for (int i = 0; i < max_pieces; ++i) {
    const uint32_t got = ops->ReadMessage(msg, nullptr, offset, piece, text.data(), 0, nullptr);
    // The failure value must leave the loop before the checks: as a count, 0xFFFFFFFF would exceed
    // a piece of 300.
    if (got == 0xFFFFFFFF || got == 0) break;
    Require(got <= piece, "a text read stays within the count asked for");
    offset += got;
    Require(offset <= text_length, "text read never goes past the text length");
    Require(ops->GetTextPosition(msg) == offset, "the text position follows the pieces read");
  }
}

}  // namespace brevel::fuzz

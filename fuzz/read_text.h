// Reading a message's text in pieces, as a program does with a long
// message, with the checks every back-end must pass.
#ifndef BREVEL_FUZZ_READ_TEXT_H_
#define BREVEL_FUZZ_READ_TEXT_H_

#include <cstdint>

#include "core/brevel.h"

namespace brevel::fuzz {

// Reads the text of an open message `piece` bytes at a time, each call at
// the offset where the last one ended, for at most `max_pieces` calls or
// until a read fails or returns nothing.  Each read stays within its count
// and the text length, and GetTextPosition follows the pieces.
void ReadTextInPieces(const OperationTable* ops, MsgHandle* msg, uint32_t piece, int max_pieces);

}  // namespace brevel::fuzz

#endif  // BREVEL_FUZZ_READ_TEXT_H_

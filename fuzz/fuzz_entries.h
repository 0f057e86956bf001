// The entry functions of the fuzz targets.  Each takes one input, runs the
// code under test on it, checks the properties that must hold whatever the
// input, and returns normally; a broken property or a crash stops the
// process.  The libFuzzer targets and the regression test (which replays
// every kept input) call the same functions.
//
// Inputs that stand for several files are cut at kPartMarker
// (fuzz_files.h): data file, then index file, then lastread file.
#ifndef BREVEL_FUZZ_FUZZ_ENTRIES_H_
#define BREVEL_FUZZ_FUZZ_ENTRIES_H_

#include <cstddef>
#include <cstdint>

namespace brevel::fuzz {

// Opens a native area made of the input's .bvd and .bvi bytes through the
// library, reads every message by number and by NEXT_MSG (header, control
// information, text in pieces), maps UIDs, then kills and writes a message.
void FuzzNativeArea(const uint8_t* data, size_t size);

// Runs BVINFO over the input's area files in its -b and -e modes and in
// full, every prompt answered with ESC; checks the exit code and that no
// file changed.
void FuzzBvinfo(const uint8_t* data, size_t size);

// Reads the input as stored message 2.MSG of a *.MSG area (a second part
// becomes the high-water message 1.MSG) through the library.
void FuzzStoredMessage(const uint8_t* data, size_t size);

// Runs the control-information, date and address functions on the input
// as text.
void FuzzControlText(const uint8_t* data, size_t size);

// Runs BVFIX on an area whose data file (and index and lastread files, when
// given) are the input; a run that reports success must leave a sound
// rebuilt area (messages in date order, UIDs 1 to n).
void FuzzBvfix(const uint8_t* data, size_t size);

}  // namespace brevel::fuzz

#endif  // BREVEL_FUZZ_FUZZ_ENTRIES_H_

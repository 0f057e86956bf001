// The files of one fuzz iteration: a scratch directory per process (on
// tmpfs when there is one), emptied before each input, and the split of an
// input into the several files it stands for.
//
// Harness code, like test fixtures, prepares its files with plain POSIX
// calls; the code under test reaches them through the platform layer.
#ifndef BREVEL_FUZZ_FUZZ_FILES_H_
#define BREVEL_FUZZ_FUZZ_FILES_H_

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace brevel::fuzz {

// Separates the parts of an input (data file, index file, lastread file).
// Eight bytes that a data file hardly holds by chance; the dictionary
// gives it to the fuzzer so that it can make and move splits.
constexpr char kPartMarker[] = "#BV#CUT#";
constexpr size_t kPartMarkerSize = sizeof kPartMarker - 1;

// The input cut at every marker; an input without one is a single part.
std::vector<std::vector<uint8_t>> SplitInput(const uint8_t* data, size_t size);
// The inverse, for the corpus maker.
std::vector<uint8_t> JoinParts(const std::vector<std::vector<uint8_t>>& parts);

// The process's scratch directory, made on first use and removed at exit.
// Empty() deletes everything below it, so each input starts from nothing.
class ScratchDir {
 public:
  static ScratchDir& Get();
  const std::string& path() const { return path_; }
  std::string File(const std::string& name) const { return path_ + "/" + name; }
  void Empty() const;

 private:
  ScratchDir();
  std::string path_;
};

void WriteWholeFile(const std::string& path, const std::vector<uint8_t>& bytes);

// Starts an iteration: empties the scratch directory and writes part i of
// the input to the file names[i] in it.  The first `always_written` files
// are written (empty) also when the input has no such part; the others
// are then missing.
void WriteInputFiles(const uint8_t* data, size_t size, const std::vector<std::string>& names,
                     size_t always_written);

// Every regular file of a directory (recursively) with its contents, to
// show that a program left the files it must not change as they were.
std::map<std::string, std::vector<uint8_t>> SnapshotFiles(const std::string& dir);

// Stops the process with `what` when a property of the code under test
// does not hold; the fuzzer then keeps the input as a crash.
void Require(bool holds, const char* what);

}  // namespace brevel::fuzz

#endif  // BREVEL_FUZZ_FUZZ_FILES_H_

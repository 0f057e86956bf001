/*
 * Turns one fuzz input into files in a scratch directory and checks what became of them.
 * WriteInputFiles empties the directory, splits the input at the markers and writes each part
 * under its name. The directory is made on the first call of ScratchDir::Get, shared by the whole
 * process and removed at normal exit. Require ends the process when a property fails.
 */
#include "fuzz_files.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>

namespace brevel::fuzz {

namespace fs = std::filesystem;

// There is at least one part, even for empty input, and a marker at either end or next to another
// gives an empty part: with M as the marker, "abMcM" becomes "ab", "c" and "".
std::vector<std::vector<uint8_t>> SplitInput(const uint8_t* data, size_t size) {
  std::vector<std::vector<uint8_t>> parts(1);
  size_t i = 0;
  while (i < size) {
    // The length is compared first, so memcmp never reads past the end of the input.
    if (size - i >= kPartMarkerSize && std::memcmp(data + i, kPartMarker, kPartMarkerSize) == 0) {
      parts.emplace_back();
      i += kPartMarkerSize;
    } else {
      parts.back().push_back(data[i++]);
    }
  }
  return parts;
}

// SplitInput gives the same parts back as long as the joined bytes hold no marker besides those
// inserted here.
std::vector<uint8_t> JoinParts(const std::vector<std::vector<uint8_t>>& parts) {
  std::vector<uint8_t> joined;
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) joined.insert(joined.end(), kPartMarker, kPartMarker + kPartMarkerSize);
    joined.insert(joined.end(), parts[i].begin(), parts[i].end());
  }
  return joined;
}

namespace {

void RemoveScratch() {
  std::error_code ignored;
  // The error_code form does not throw on a file system error, which in an exit handler would end
  // the process.
  fs::remove_all(ScratchDir::Get().path(), ignored);
}

}  // namespace

ScratchDir& ScratchDir::Get() {
  // Never deleted, because RemoveScratch still asks for the path at exit. A plain static object
  // would be destroyed before that handler runs, since its constructor registers the handler
  // first.
  static ScratchDir* dir = new ScratchDir();
  return *dir;
}

ScratchDir::ScratchDir() {
  // tmpfs keeps an iteration's file work off the disk.
  std::string base = fs::is_directory("/dev/shm") ? "/dev/shm" : fs::temp_directory_path().string();
  std::string pattern = base + "/brevel-fuzz-XXXXXX";
  // mkdtemp replaces the six X characters in place, so pattern holds the real directory name
  // afterwards.
  if (mkdtemp(pattern.data()) == nullptr) {
    std::perror("mkdtemp");
    std::abort();
  }
  path_ = pattern;
  std::atexit(RemoveScratch);
}

void ScratchDir::Empty() const {
  for (const auto& entry : fs::directory_iterator(path_)) fs::remove_all(entry.path());
}

void WriteWholeFile(const std::string& path, const std::vector<uint8_t>& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  Require(out.good(), "the fuzz harness could not write its input file");
}

// Parts beyond the names are dropped. A name without a part becomes an empty file if its index is
// below always_written and is otherwise missing. The first name always has a part, so
// always_written makes a difference only from 2 up.
void WriteInputFiles(const uint8_t* data, size_t size, const std::vector<std::string>& names,
                     size_t always_written) {
  const ScratchDir& dir = ScratchDir::Get();
  dir.Empty();
  const std::vector<std::vector<uint8_t>> parts = SplitInput(data, size);
  for (size_t i = 0; i < names.size(); ++i) {
    if (i < parts.size()) {
      WriteWholeFile(dir.File(names[i]), parts[i]);
    } else if (i < always_written) {
      WriteWholeFile(dir.File(names[i]), {});
    }
  }
}

// Maps each regular file's path to its bytes, so comparing two snapshots shows files added,
// removed or changed, but not new timestamps or empty directories.
std::map<std::string, std::vector<uint8_t>> SnapshotFiles(const std::string& dir) {
  std::map<std::string, std::vector<uint8_t>> files;
  for (const auto& entry : fs::recursive_directory_iterator(dir)) {
    if (!entry.is_regular_file()) continue;
    std::ifstream in(entry.path(), std::ios::binary);
    files[entry.path().string()] =
        std::vector<uint8_t>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  return files;
}

void Require(bool holds, const char* what) {
  if (holds) return;
  // abort need not flush stdout, so the output of the program under test is written out first.
  std::fflush(stdout);
  std::fprintf(stderr, "fuzz property broken: %s\n", what);
  std::abort();
}

}  // namespace brevel::fuzz

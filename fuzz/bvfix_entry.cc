// Fuzz entry: BVFIX's scan and salvage over an arbitrary data file, with
// the rebuild, the file replacement and the final pass after it.
#include <cstdio>
#include <string>
#include <vector>

#include "fuzz_entries.h"
#include "fuzz_files.h"
#include "run_bvfix.h"
#include "rebuilt_area_check.h"

namespace brevel::fuzz {

void FuzzBvfix(const uint8_t* data, size_t size) {
  WriteInputFiles(data, size, {"area.bvd", "area.bvi", "area.bvl"}, 1);
  const ScratchDir& dir = ScratchDir::Get();

  std::string program = "bvfix";
  std::string area = dir.File("area");
  char* argv[] = {program.data(), area.data(), nullptr};
  const int code = brevel::bvfix::RunBvfix(2, argv);
  Require(code == 0 || code == 1, "bvfix ends with one of its exit codes");
  if (code == 0) {
    const std::vector<std::string> problems = bvfix::CheckRebuiltArea(area);
    for (const std::string& problem : problems) std::fprintf(stderr, "%s\n", problem.c_str());
    Require(problems.empty(), "a repaired area is a sound rebuilt area");
  }
}

}  // namespace brevel::fuzz

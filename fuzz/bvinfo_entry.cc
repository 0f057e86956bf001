// Fuzz entry: BVINFO's walk over arbitrary area files.
#include <string>
#include <vector>

#include "fuzz_entries.h"
#include "fuzz_files.h"
#include "fuzz_env.h"
#include "run_bvinfo.h"

namespace brevel::fuzz {

void FuzzBvinfo(const uint8_t* data, size_t size) {
  // Without a second part the index file is missing: the error path.
  WriteInputFiles(data, size, {"area.bvd", "area.bvi"}, 1);
  const ScratchDir& dir = ScratchDir::Get();
  const auto before = SnapshotFiles(dir.path());

  FuzzEnv env;
  platform::ScopedEnv use_env(&env);
  std::string program = "bvinfo";
  std::string area = dir.File("area");
  for (const char* option : {"-b", "-e", "-q", ""}) {
    std::string mode = option;
    char* argv[] = {program.data(), area.data(), mode.data(), nullptr};
    const int code = brevel::bvinfo::RunBvinfo(mode.empty() ? 2 : 3, argv);
    Require(code == 0 || code == 1 || code == 255, "bvinfo ends with one of its exit codes");
  }
  Require(SnapshotFiles(dir.path()) == before, "bvinfo never changes the area's files");
}

}  // namespace brevel::fuzz

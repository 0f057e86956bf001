// bv_make_corpus <directory>: writes the seed inputs of every fuzz target
// into <directory>/<target>/seed-<n>.
#include <sys/stat.h>

#include <cstdio>
#include <string>

#include "corpus_seeds.h"
#include "fuzz_files.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::printf("usage: bv_make_corpus <directory>\n");
    return 1;
  }
  const std::string dir = argv[1];
  // The parent has to come first, since mkdir makes only the last component of a path. A directory
  // that already exists makes the call fail, which is ignored, so a second run can use the same
  // tree.
  mkdir(dir.c_str(), 0777);
  for (const auto& [target, seeds] : brevel::fuzz::SeedInputs()) {
    const std::string target_dir = dir + "/" + target;
    mkdir(target_dir.c_str(), 0777);
    for (size_t i = 0; i < seeds.size(); ++i) {
      brevel::fuzz::WriteWholeFile(target_dir + "/seed-" + std::to_string(i), seeds[i]);
    }
  }
  return 0;
}

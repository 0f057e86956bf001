// The seed inputs of every fuzz target, made with the tests' area builder
// so that the fuzzer starts from sound areas and from each common kind of
// damage.  bv_make_corpus writes them out; the regression test replays them.
#ifndef BREVEL_FUZZ_CORPUS_SEEDS_H_
#define BREVEL_FUZZ_CORPUS_SEEDS_H_

#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace brevel::fuzz {

using Bytes = std::vector<uint8_t>;

// Seed inputs by target name (native_area, bvinfo, stored_message,
// control_text, bvfix).
std::map<std::string, std::vector<Bytes>> SeedInputs();

}  // namespace brevel::fuzz

#endif  // BREVEL_FUZZ_CORPUS_SEEDS_H_

// Every seed of the fuzz corpus and every input kept from a fuzz run
// (fuzz/regressions/<target>/) goes once more through its target's entry
// function.  The entry checks its properties itself and stops the process
// when one breaks, so a fault that comes back fails this test; the
// sanitizer build adds memory errors and undefined behaviour.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <ostream>
#include <string>
#include <vector>

#include "corpus_seeds.h"
#include "fuzz_entries.h"

namespace brevel::fuzz {
namespace {

namespace fs = std::filesystem;

struct Target {
  const char* name;
  void (*entry)(const uint8_t*, size_t);
};

const Target kTargets[] = {
    {"native_area", FuzzNativeArea},   {"bvinfo", FuzzBvinfo},
    {"stored_message", FuzzStoredMessage}, {"control_text", FuzzControlText},
    {"bvfix", FuzzBvfix},
};

void PrintTo(const Target& target, std::ostream* os) { *os << target.name; }

std::vector<fs::path> KeptInputs(const std::string& target) {
  std::vector<fs::path> inputs;
  const fs::path dir = fs::path(BV_FUZZ_REGRESSIONS_DIR) / target;
  if (!fs::is_directory(dir)) return inputs;
  for (const auto& entry : fs::directory_iterator(dir)) {
    if (entry.is_regular_file()) inputs.push_back(entry.path());
  }
  return inputs;
}

Bytes ReadInput(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void Replay(const Target& target, const Bytes& input) {
  // The programs print their reports; keep them out of the test log.
  ::testing::internal::CaptureStdout();
  target.entry(input.data(), input.size());
  ::testing::internal::GetCapturedStdout();
}

class FuzzRegressionTest : public ::testing::TestWithParam<Target> {};

TEST_P(FuzzRegressionTest, SeedsPass) {
  const std::vector<Bytes> seeds = SeedInputs()[GetParam().name];
  ASSERT_FALSE(seeds.empty()) << "no seeds for " << GetParam().name;
  for (size_t i = 0; i < seeds.size(); ++i) {
    SCOPED_TRACE("seed " + std::to_string(i));
    Replay(GetParam(), seeds[i]);
  }
}

TEST_P(FuzzRegressionTest, KeptInputsPass) {
  const std::vector<fs::path> inputs = KeptInputs(GetParam().name);
  if (inputs.empty()) GTEST_SKIP() << "no input kept for " << GetParam().name;
  for (const fs::path& input : inputs) {
    SCOPED_TRACE(input.string());
    Replay(GetParam(), ReadInput(input));
  }
}

INSTANTIATE_TEST_SUITE_P(Targets, FuzzRegressionTest, ::testing::ValuesIn(kTargets),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace brevel::fuzz

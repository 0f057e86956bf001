/*
 * Builds one area through the library, keeps its two files as bytes in memory, and writes those
 * bytes out for each caller.
 */
#include "reliability/start_area.h"

#include <cstdint>

#include "core/brevel.h"
#include "platform/env.h"
#include "util/temp_dir.h"

namespace brevel::testing {
namespace {

struct StartArea {
  bool ok = false;
  std::vector<ModelMessage> messages;
  std::vector<uint8_t> data, index;
};

bool Build(const std::string& base, std::vector<ModelMessage>* before) {
  // Made with the real files, whatever Env a test has put in force.
  platform::ScopedEnv plain(platform::DefaultEnv());
  AreaHandle* area = OpenArea(base.c_str(), OPEN_CREATE, AREA_TYPE_NATIVE);
  if (area == nullptr) return false;
  const size_t sizes[] = {100, 300, 50, 600, 200, 80, 400, 150};
  std::vector<ModelMessage> all;
  bool ok = true;
  for (uint32_t i = 0; i < 8; ++i) {
    all.push_back(MakeModelMessage(0, i + 1, sizes[i], i % 2 == 0));
    // After a failed write the rest are skipped, but `all` still grows to eight, so the indexes
    // used below stay valid.
    ok = ok && WriteModelMessage(area, 0, all.back()) == 0;
  }
  ok = ok && area->ops->KillMessage(area, 2) == 0;
  // With the second gone the numbers close up: 1, 2, 3, 4 are now the messages written first,
  // third, fourth and fifth.
  ok = ok && area->ops->KillMessage(area, 4) == 0;  // the fifth written
  // Closing stands first in the expression so that it happens even when an earlier step failed.
  ok = area->ops->CloseArea(area) == 0 && ok;
  before->clear();
  for (size_t i : {0, 2, 3, 5, 6, 7}) before->push_back(all[i]);
  return ok;
}

const StartArea& TheStartArea() {
  static const StartArea start = [] {
    StartArea s;
    TempDir dir;
    s.ok = Build(dir.File("area"), &s.messages);
    s.data = ReadFileBytes(dir.File("area.bvd"));
    s.index = ReadFileBytes(dir.File("area.bvi"));
    return s;
  }();
  return start;
}

}  // namespace

bool CopyStartArea(const std::string& base, std::vector<ModelMessage>* before) {
  // A failed build is kept as well: later calls in the process return false too.
  const StartArea& start = TheStartArea();
  *before = start.messages;
  WriteFileBytes(base + ".bvd", start.data);
  WriteFileBytes(base + ".bvi", start.index);
  return start.ok;
}

}  // namespace brevel::testing

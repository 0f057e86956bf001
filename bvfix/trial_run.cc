/*
 * Makes and clears away the scratch directory, and judges an area by running the bvinfo dump over
 * its open files with nothing printed.
 */
#include "trial_run.h"

#include <vector>

#include "data_file_reader.h"
#include "dump.h"
#include "native/bv_area.h"
#include "platform/env.h"
#include "reporter.h"

namespace brevel::bvfix {

bool ScratchDirectory::Create() { return platform::GetEnv()->MakePrivateTempDirectory(&path_); }

ScratchDirectory::~ScratchDirectory() {
  if (path_.empty()) return;
  platform::Env* env = platform::GetEnv();
  std::vector<platform::DirEntry> entries;
  if (env->ListDirectory(path_, &entries)) {
    for (const platform::DirEntry& entry : entries) env->Delete(path_ + "/" + entry.name);
  }
  env->RemoveDirectory(path_);
}

AreaCondition ExamineArea(int data_fd, int index_fd, const std::string& area) {
  AreaCondition condition;
  uint8_t raw[native::kBaseHeaderSize];
  // A short header returns num_msg 0 and sound false, which NeedsRepair takes as true whatever the
  // scan counts.
  if (ReadAt(data_fd, 0, raw, sizeof raw) < sizeof raw) return condition;
  const native::BaseHeader header = native::DecodeBaseHeader(raw);
  condition.num_msg = header.num_msg;
  if (index_fd < 0 || !native::ValidateBaseHeader(header)) return condition;
  bvinfo::Modes modes;
  // With errorlevel, Prompt answers kAbort at the first problem frame and never reaches ReadKey,
  // so no key is awaited.
  modes.quiet = modes.bugfind = modes.errorlevel = modes.silent = true;
  bvinfo::Reporter reporter(modes, area);
  condition.sound = bvinfo::DumpArea(data_fd, index_fd, area.c_str(), &reporter) == 0;
  return condition;
}

}  // namespace brevel::bvfix

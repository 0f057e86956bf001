// The programs' counter lines: the same bytes a format would print.
#include "core/progress.h"

#include <gtest/gtest.h>

#include <climits>
#include <cstdio>
#include <string>

namespace brevel {
namespace {

std::string Printed(const char* prefix, long value) {
  char* text = nullptr;
  size_t size = 0;
  FILE* out = open_memstream(&text, &size);
  PrintProgressCount(out, prefix, value);
  std::fclose(out);
  std::string result(text, size);
  std::free(text);
  return result;
}

TEST(ProgressTest, CountLinesAreWhatTheFormatPrints) {
  const long values[] = {0, 5, 9, 10, 12345, 99999, -1, -32768, INT32_MAX, INT32_MIN, LONG_MAX, LONG_MIN};
  for (const char* prefix : {"", "Msg: "}) {
    for (long value : values) {
      char expected[64];
      std::snprintf(expected, sizeof expected, "%s%ld\r", prefix, value);
      EXPECT_EQ(Printed(prefix, value), expected) << prefix << value;
    }
  }
}

// Gathered lines are the lines printed one by one, also across the buffer's
// end, with a prefix, and with a prefix longer than the whole buffer.
TEST(ProgressTest, GatheredLinesAreTheLinesPrintedOneByOne) {
  const std::string long_prefix(5000, 'p');
  for (const std::string& prefix : {std::string(), std::string("Msg: "), long_prefix}) {
    std::string expected;
    char* text = nullptr;
    size_t size = 0;
    FILE* out = open_memstream(&text, &size);
    {
      ProgressLines lines(out, prefix.c_str());
      const long step = prefix.size() > 100 ? 3001 : 7;
      for (long value = -20; value < 30000; value += step) {
        lines.Add(value);
        expected += Printed(prefix.c_str(), value);
      }
    }
    std::fclose(out);
    EXPECT_EQ(std::string(text, size), expected) << prefix.size();
    std::free(text);
  }
}

}  // namespace
}  // namespace brevel

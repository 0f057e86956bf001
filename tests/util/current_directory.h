// Makes a directory the current one for the life of the object (BVREIDX
// writes its temporary index in the current directory), then goes back.
#ifndef BREVEL_TESTS_UTIL_CURRENT_DIRECTORY_H_
#define BREVEL_TESTS_UTIL_CURRENT_DIRECTORY_H_

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

namespace brevel::testing {

class CurrentDirectory {
 public:
  explicit CurrentDirectory(const std::string& dir) : saved_(getcwd(nullptr, 0)) {
    EXPECT_EQ(chdir(dir.c_str()), 0);
  }
  ~CurrentDirectory() {
    if (saved_ != nullptr && chdir(saved_) != 0) std::perror("chdir");
    std::free(saved_);
  }
  CurrentDirectory(const CurrentDirectory&) = delete;
  CurrentDirectory& operator=(const CurrentDirectory&) = delete;

 private:
  char* saved_;
};

}  // namespace brevel::testing

#endif  // BREVEL_TESTS_UTIL_CURRENT_DIRECTORY_H_

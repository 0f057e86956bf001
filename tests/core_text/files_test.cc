/*
 * Checks wildcard search, existence tests and directory creation against a small real directory
 * tree. The fixture fills a temporary directory with names in mixed case, and each test builds its
 * paths from it. A search starts with FindOpen, moves on with FindNext until that returns nonzero,
 * and ends with FindClose. File lookups ignore case, while DirectoryExists takes a name exactly as
 * it is stored.
 */
#include "core/files.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <set>
#include <string>

#include "util/temp_dir.h"

namespace brevel {
namespace {

using testing::TempDir;
using testing::WriteFileBytes;

class FilesTest : public ::testing::Test {
 protected:
  // The sizes differ so that a record can be matched to its file, and sub.msg is a directory whose
  // name fits *.msg, which shows whether the attribute mask filters it out.
  void SetUp() override {
    WriteFileBytes(dir_.File("1.MSG"), std::vector<uint8_t>(300, 'a'));
    WriteFileBytes(dir_.File("2.msg"), std::vector<uint8_t>(10, 'b'));
    WriteFileBytes(dir_.File("notes.txt"), {});
    mkdir(dir_.File("sub.msg").c_str(), 0755);
  }
  TempDir dir_;
};

TEST_F(FilesTest, FindMatchesIgnoringCaseAndReportsUpperCaseNames) {
  std::set<std::string> names;
  FindRecord* record = FindOpen(dir_.File("*.msg").c_str(), 0);
  ASSERT_NE(record, nullptr);
  // FindOpen already loads the first match into the record, so the body runs before FindNext; a
  // plain while loop would skip that match.
  do {
    names.insert(record->name);
    if (record->name == "1.MSG") {
      EXPECT_EQ(record->size, 300u);
      EXPECT_EQ(record->attribute & kAttrDirectory, 0);
      EXPECT_NE(record->stamp.date, 0);
    }
  } while (FindNext(record) == 0);
  FindClose(record);
  // Mask 0: ordinary files only, the directory sub.msg is not found.
  EXPECT_EQ(names, (std::set<std::string>{"1.MSG", "2.MSG"}));
}

TEST_F(FilesTest, DirectoryMaskFindsDirectoriesToo) {
  FindRecord* record = FindOpen(dir_.File("sub.*").c_str(), kAttrDirectory);
  ASSERT_NE(record, nullptr);
  EXPECT_EQ(record->name, "SUB.MSG");
  EXPECT_NE(record->attribute & kAttrDirectory, 0);
  EXPECT_NE(FindNext(record), 0);
  FindClose(record);
}

TEST_F(FilesTest, FindOfNothingIsNull) {
  EXPECT_EQ(FindOpen(dir_.File("*.bvd").c_str(), 0), nullptr);
  EXPECT_EQ(FindOpen(dir_.File("missing/*.msg").c_str(), 0), nullptr);
  FindClose(nullptr);
}

TEST_F(FilesTest, FileExistsTakesWildcardsAndOrdinaryFilesOnly) {
  EXPECT_TRUE(FileExists(dir_.File("1.msg").c_str()));
  // Either message file satisfies this pattern.
  EXPECT_TRUE(FileExists(dir_.File("?.MSG").c_str()));
  EXPECT_FALSE(FileExists(dir_.File("3.msg").c_str()));
  EXPECT_FALSE(FileExists(dir_.File("sub.msg").c_str()));
}

TEST_F(FilesTest, DirectoryExists) {
  EXPECT_TRUE(DirectoryExists(dir_.path().c_str()));
  EXPECT_TRUE(DirectoryExists((dir_.path() + "/").c_str()));
  EXPECT_TRUE(DirectoryExists(dir_.File("sub.msg").c_str()));
  EXPECT_FALSE(DirectoryExists(dir_.File("SUB.MSG").c_str())) << "files in it are named exactly";
  EXPECT_FALSE(DirectoryExists(dir_.File("1.MSG").c_str())) << "a file is no directory";
  EXPECT_FALSE(DirectoryExists(dir_.File("missing").c_str()));
  // "." and ".." are in no listing, but name directories all the same.
  for (const std::string& name : {dir_.File("."), dir_.File(".."), dir_.File("sub.msg/."), dir_.File("sub.msg/../")}) {
    EXPECT_TRUE(DirectoryExists(name.c_str())) << name;
  }
  // The path is not shortened as text: missing/.. would reduce to the existing temporary
  // directory, yet the absent component makes it fail.
  EXPECT_FALSE(DirectoryExists(dir_.File("missing/..").c_str()));
  EXPECT_FALSE(DirectoryExists(dir_.File("1.MSG/.").c_str()));
  // Roots need no search.
  EXPECT_TRUE(DirectoryExists("/"));
  EXPECT_TRUE(DirectoryExists("C:"));
  EXPECT_TRUE(DirectoryExists("C:\\"));
}

TEST_F(FilesTest, MakeDirectory) {
  EXPECT_EQ(MakeDirectory(dir_.File("new").c_str()), 0);
  EXPECT_TRUE(DirectoryExists(dir_.File("new").c_str()));
  EXPECT_EQ(MakeDirectory(dir_.File("new").c_str()), -1);
  // A missing parent is not created along the way.
  EXPECT_EQ(MakeDirectory(dir_.File("missing/new").c_str()), -1);
}

}  // namespace
}  // namespace brevel

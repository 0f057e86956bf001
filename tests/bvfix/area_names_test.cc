#include <gtest/gtest.h>

#include <string>

#include "area_names.h"

namespace brevel::bvfix {
namespace {

TEST(AreaNamesTest, CutsTheExtensionAndPlacesTheRepairArea) {
  struct Case {
    const char* argument;
    const char* area;
    const char* repair_path;
  } cases[] = {
      {"mail", "mail", "$BVFIXED"},
      {"mail.bvd", "mail", "$BVFIXED"},
      {"MAIL.BVD", "MAIL", "$BVFIXED"},
      {"net/mail.x.bvd", "net/mail.x", "net/$BVFIXED"},
      {"/var/areas/mail", "/var/areas/mail", "/var/areas/$BVFIXED"},
      {"./net.d/mail", "./net.d/mail", "./net.d/$BVFIXED"},  // a '.' in a directory is no extension
      {"C:\\FIDO\\MAIL.BVD", "C:\\FIDO\\MAIL", "C:\\FIDO\\$BVFIXED"},
      {"C:MAIL", "C:MAIL", "C:$BVFIXED"},
      {"mail.", "mail", "$BVFIXED"},
  };
  for (const Case& c : cases) {
    AreaNames names;
    EXPECT_TRUE(DeriveAreaNames(c.argument, &names)) << c.argument;
    EXPECT_EQ(names.area, c.area) << c.argument;
    EXPECT_EQ(names.data_file, std::string(c.area) + ".bvd") << c.argument;
    EXPECT_EQ(names.repair_path, c.repair_path) << c.argument;
  }
}

// Names are built in 120-byte buffers: a base name of 115 characters plus a
// four-byte extension is the longest that fits.
TEST(AreaNamesTest, NamesThatDoNotFitTheBuffersAreRefused) {
  AreaNames names;
  EXPECT_TRUE(DeriveAreaNames(std::string(115, 'a'), &names));
  EXPECT_FALSE(DeriveAreaNames(std::string(116, 'a'), &names));
  EXPECT_TRUE(DeriveAreaNames(std::string(115, 'a') + ".bvd", &names));
  // The repair path is longer than the area name when the name is short.
  const std::string dir(106, 'd');  // dir + "/$BVFIXED" is 115 characters
  EXPECT_TRUE(DeriveAreaNames(dir + "/a", &names));
  EXPECT_FALSE(DeriveAreaNames(dir + "d/a", &names));
  EXPECT_FALSE(DeriveAreaNames(std::string(5000, 'x'), &names));
}

}  // namespace
}  // namespace brevel::bvfix

/*
 * Checks that ParseNetAddress splits a text of the form zone:net/node.point into four numbers and
 * writes only the parts the text contains. One table covers whole, partial and odd texts; a
 * further test passes null for the outputs it does not want.
 */
#include "core/address.h"

#include <gtest/gtest.h>

namespace brevel {
namespace {

// Appears in no case as a real number, so an output still holding it was not written.
constexpr uint16_t kUnset = 9999;

struct AddressCase {
  const char* text;
  uint16_t zone, net, node, point;  // kUnset: left as it was
};

class ParseNetAddressTest : public ::testing::TestWithParam<AddressCase> {};

TEST_P(ParseNetAddressTest, StoresOnlyThePartsPresent) {
  uint16_t zone = kUnset, net = kUnset, node = kUnset, point = kUnset;
  ParseNetAddress(GetParam().text, &zone, &net, &node, &point);
  EXPECT_EQ(zone, GetParam().zone) << GetParam().text;
  EXPECT_EQ(net, GetParam().net) << GetParam().text;
  EXPECT_EQ(node, GetParam().node) << GetParam().text;
  EXPECT_EQ(point, GetParam().point) << GetParam().text;
}

// What follows a number decides its part: `250/` is a net, a bare `1` a node. An empty zone before
// the colon is stored as 0.
INSTANTIATE_TEST_SUITE_P(
    Texts, ParseNetAddressTest,
    ::testing::Values(AddressCase{"2:250/1", 2, 250, 1, kUnset},
                      AddressCase{"2:250/1.5", 2, 250, 1, 5},
                      AddressCase{"250/1.5", kUnset, 250, 1, 5},
                      AddressCase{"1", kUnset, kUnset, 1, kUnset},
                      AddressCase{".5", kUnset, kUnset, kUnset, 5},
                      AddressCase{"2:", 2, kUnset, kUnset, kUnset},
                      AddressCase{":250", 0, kUnset, kUnset, kUnset},
                      // A '.' with nothing after it is point 0.
                      AddressCase{"1:2/3.", 1, 2, 3, 0},
                      // Parsing stops at the first blank: the rest is another address.
                      AddressCase{"2:250/1 1:104/2", 2, 250, 1, kUnset},
                      AddressCase{"250/", kUnset, 250, kUnset, kUnset},
                      // 16-bit numbers: 65537 is 1.
                      AddressCase{"65537:1/2", 1, 1, 2, kUnset}));

TEST(ParseNetAddress, NullPointersAreNotWritten) {
  uint16_t point = kUnset;
  ParseNetAddress("2:250/1.7", nullptr, nullptr, nullptr, &point);
  EXPECT_EQ(point, 7);
}

}  // namespace
}  // namespace brevel

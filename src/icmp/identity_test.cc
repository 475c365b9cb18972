/*
 * Checks the bit shaping on fixed inputs, where the result is exact, and the random draws only by
 * their shape and by how rarely they repeat.
 */
#include "icmp/identity.h"

#include <set>

#include <gtest/gtest.h>

namespace icmp {
namespace {

// All ones show which bits get cleared and all zeros which get set; together they prove that the
// other bits pass through.
TEST(TrackerTest, ShapeSetsOnlyTheVersionAndVariantBits) {
  Tracker ones;
  ones.fill(0xff);
  Tracker zeros{};
  Tracker a = ShapeAsUuidV4(ones);
  Tracker b = ShapeAsUuidV4(zeros);
  for (size_t i = 0; i < a.size(); ++i) {
    if (i == 6) {
      EXPECT_EQ(a[i], 0x4f);
      EXPECT_EQ(b[i], 0x40);
    } else if (i == 8) {
      EXPECT_EQ(a[i], 0xbf);
      EXPECT_EQ(b[i], 0x80);
    } else {
      EXPECT_EQ(a[i], 0xff) << i;
      EXPECT_EQ(b[i], 0x00) << i;
    }
  }
}

TEST(TrackerTest, EachDrawIsANewVersion4Uuid) {
  std::set<Tracker> seen;
  for (int i = 0; i < 100; ++i) {
    auto t = DrawTracker();
    ASSERT_TRUE(t.has_value()) << t.error().text;
    EXPECT_EQ((*t)[6] >> 4, 4);
    EXPECT_EQ((*t)[8] >> 6, 2);
    seen.insert(*t);
  }
  // Shaping leaves 122 of the 128 bits random, so a single repeat in 100 draws already points to a
  // broken source.
  EXPECT_EQ(seen.size(), 100u);
}

TEST(IdentifierTest, DrawsVary) {
  std::set<uint16_t> seen;
  for (int i = 0; i < 200; ++i) {
    uint16_t id = DrawIdentifier();
    EXPECT_LT(id, 65535);
    seen.insert(id);
  }
  // 200 draws from 65535 values: a handful of collisions at most.
  EXPECT_GT(seen.size(), 190u);
}

}  // namespace
}  // namespace icmp

#include "yaml/decoder.h"

#include <gtest/gtest.h>

namespace yaml {
namespace {

TEST(AllowedAliasRatioTest, FallsLinearlyBetweenTheBounds) {
  EXPECT_DOUBLE_EQ(AllowedAliasRatio(1001), 0.99);
  EXPECT_DOUBLE_EQ(AllowedAliasRatio(400000), 0.99);
  EXPECT_DOUBLE_EQ(AllowedAliasRatio(2200000), 0.545);
  EXPECT_DOUBLE_EQ(AllowedAliasRatio(4000000), 0.10);
  EXPECT_DOUBLE_EQ(AllowedAliasRatio(40000000), 0.10);
}

}  // namespace
}  // namespace yaml

#include "memory/core/crc32.h"

#include <gtest/gtest.h>

#include <cstring>

namespace {

TEST(ComputeCrc32, GivesTheStandardCheckValueAndSeesEveryByte) {
  const char digits[] = "123456789";
  EXPECT_EQ(ComputeCrc32(digits, 9), 0xCBF43926u);
  EXPECT_EQ(ComputeCrc32(digits, 0), 0u);
  // All-zero saved data does not carry a CRC of 0.
  UINT8 zeros[64] = {};
  EXPECT_NE(ComputeCrc32(zeros, sizeof zeros), 0u);
  UINT8 flipped[64] = {};
  flipped[63] = 0x80;
  EXPECT_NE(ComputeCrc32(flipped, sizeof flipped), ComputeCrc32(zeros, sizeof zeros));
}

}  // namespace

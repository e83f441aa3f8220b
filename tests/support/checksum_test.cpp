// The one checksum of every byte form and file: XXH3-64's known values and the little-endian
// order of the 64-bit fields written beside it.
#include "checksum/checksum.hpp"

#include <gtest/gtest.h>

#include <string>

namespace league {
namespace {

TEST(Checksum, KnownValuesAndLittleEndianOrder) {
  // XXH3-64 with seed 0, as the xxhash reference gives it.
  EXPECT_EQ(checksum::Xxh3(""), 0x2d06800538d394c2U);
  EXPECT_EQ(checksum::Xxh3("abc"), 0x78af5f94892f3950U);
  std::string out = "x";
  checksum::AppendLittle64(out, 0x0102030405060708U);
  EXPECT_EQ(out, std::string("x\x08\x07\x06\x05\x04\x03\x02\x01", 9));
  EXPECT_EQ(checksum::ReadLittle64(out, 1), 0x0102030405060708U);
}

}  // namespace
}  // namespace league

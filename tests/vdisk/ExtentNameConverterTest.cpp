/*
 * Checks that extent numbers and file names convert into each other exactly, and that a refused
 * conversion leaves the caller's output variable untouched.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "interfaces/ExtentNameConverter.h"

namespace {

TEST(ExtentNameConverterTest, NamesRoundTrip) {
  struct Case {
    unsigned long long number;
    const char* name;
  };
  // The last case is the largest 64-bit number, so all 20 digits must survive both directions.
  for (const Case& c : {Case{1, "Extent1"}, Case{12, "Extent12"}, Case{1000000, "Extent1000000"},
                        Case{UINT64_MAX, "Extent18446744073709551615"}}) {
    ExtentNameConverter converter;
    std::string name;
    EXPECT_FALSE(converter.GetFilePath(c.number, name).IsError());
    EXPECT_EQ(c.name, name);
    unsigned long long back = 0;
    EXPECT_TRUE(converter.GetExtentNumberFromFileName(name, back)) << name;
    EXPECT_EQ(c.number, back);
  }
}

TEST(ExtentNameConverterTest, ExtentZeroHasNoName) {
  ExtentNameConverter converter;
  std::string name = "unchanged";
  EXPECT_TRUE(converter.GetFilePath(0, name).IsError());
  EXPECT_EQ("unchanged", name);
}

TEST(ExtentNameConverterTest, RefusesEveryOtherName) {
  // Leading zeros, signs and spaces are refused so that a number has one spelling only.
  // 18446744073709551616 is 2^64, one more than fits, and must not wrap to 0.
  for (const char* bad : {"", "Extent", "Extent0", "Extent012", "Extent-1", "Extent+1", "Extent1a", "Extent 1",
                          " Extent1", "Extent1 ", "extent1", "EXTENT1", "Ext1", "12", "Extent18446744073709551616",
                          "Extent99999999999999999999", "Extent0x10", "xExtent1"}) {
    ExtentNameConverter converter;
    unsigned long long number = 77;
    EXPECT_FALSE(converter.GetExtentNumberFromFileName(bad, number)) << "[" << bad << "]";
    EXPECT_EQ(77u, number) << "[" << bad << "]";
  }
}

}  // namespace

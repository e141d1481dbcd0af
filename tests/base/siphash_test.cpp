#include "base/siphash.h"

#include <gtest/gtest.h>

#include <regex>
#include <string>

#include "ude/handlers_ude.h"

namespace tandrel {
namespace {

// The message of a reference vector: the bytes 0, 1, ..., length - 1.
std::string counting_bytes(std::size_t length) {
  std::string bytes;
  for (std::size_t i = 0; i < length; ++i) bytes += static_cast<char>(i);
  return bytes;
}

TEST(SipHash, MatchesTheReferenceVectorsOfSipHash13UnderTheZeroKey) {
  struct Case {
    std::size_t length;
    std::uint64_t hash;
  };
  // SipHash-1-3 of the bytes 0, 1, 2, ... under the zero key, from the published reference code.
  const Case cases[] = {
      {0, 0xd1fba762150c532cULL},  {1, 0x68a914128e01e473ULL},  {7, 0x2f098ab0c751325aULL},
      {8, 0xead411e67ebe2eeaULL},  {9, 0x75927f9d95124362ULL},  {15, 0xf30eb725bb91c9eaULL},
      {16, 0x8972188433a5c5b7ULL}, {17, 0x4883c49a2c009c1dULL}, {24, 0x31185a47af932f3aULL},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.length);
    EXPECT_EQ(siphash13(0, 0, counting_bytes(c.length)), c.hash);
  }
}

TEST(SipHash, MatchesThePublishedSipHash24VectorsUnderTheCountingKey) {
  // The paper's key 00 01 .. 0f, read as two little-endian words.
  const std::uint64_t k0 = 0x0706050403020100ULL;
  const std::uint64_t k1 = 0x0f0e0d0c0b0a0908ULL;
  struct Case {
    std::size_t length;
    std::uint64_t hash;
  };
  const Case cases[] = {
      {0, 0x726fdb47dd0e0e31ULL}, {1, 0x74f839c593dc67fdULL},  {7, 0xab0200f58b01d137ULL},
      {8, 0x93f5f5799a932462ULL}, {15, 0xa129ca6149be45e5ULL}, {63, 0x958a324ceb064572ULL},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.length);
    EXPECT_EQ(siphash(2, 4, k0, k1, counting_bytes(c.length)), c.hash);
  }
}

TEST(UnsavedTaskId, IsTaskAndTheHashOfTheTicksInHexWithoutLeadingZeros) {
  // Ticks 0x0706050403020100 are the bytes 0..7, whose SipHash-1-3 is a reference vector.
  EXPECT_EQ(unsaved_task_id(0x0706050403020100LL), "task-ead411e67ebe2eea");
  const std::regex shape("task-[1-9a-f][0-9a-f]{0,15}");
  for (std::int64_t ticks :
       {std::int64_t{0}, std::int64_t{1}, std::int64_t{-1}, std::int64_t{134000000000000000}}) {
    SCOPED_TRACE(ticks);
    EXPECT_TRUE(std::regex_match(unsaved_task_id(ticks), shape)) << unsaved_task_id(ticks);
  }
}

}  // namespace
}  // namespace tandrel

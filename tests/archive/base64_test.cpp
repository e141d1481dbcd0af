/*
 * Checks the Base64 encoder in three ways: against fixed known pairs, against a slow reference
 * that works three bytes at a time at every input length and byte placement, and against Python's
 * base64 module on an input of several megabytes. The reference below decides the middle test, so
 * its padding rule must stay correct for that comparison to prove anything.
 */
#include "archive/base64.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <string_view>

#include "platform/process.h"
#include "support/temp_dir.h"

namespace tandrel {
namespace {

TEST(Base64Encode, PadsTheLastGroupWithEqualsSigns) {
  struct Case {
    std::string bytes;
    std::string text;
  };
  const Case cases[] = {
      {"", ""},
      {"f", "Zg=="},
      {"fo", "Zm8="},
      {"foo", "Zm9v"},
      {"foobar", "Zm9vYmFy"},
      {std::string("\xFF\xFE\x00", 3), "//4A"},
      {"\xFB\xFF", "+/8="},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(base64_encode(c.bytes), c.text);
  }
}

// The plain way, three bytes at a time.
std::string base64_by_groups(std::string_view bytes) {
  static constexpr char ALPHABET[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string text;
  for (std::size_t i = 0; i < bytes.size(); i += 3) {
    // n is how many real bytes this group holds: 3, except in the last group, where 1 or 2 may
    // remain.
    const std::size_t n = std::min<std::size_t>(3, bytes.size() - i);
    std::uint32_t group = 0;
    for (std::size_t k = 0; k < 3; ++k) {
      group = group << 8 | (k < n ? static_cast<unsigned char>(bytes[i + k]) : 0u);
    }
    for (std::size_t k = 0; k < 4; ++k) {
      // n real bytes fill n+1 sextets and the rest become '='. For example, "f" (0x66) gives n=1
      // and group 0x660000, whose sextets 25 and 32 map to 'Z' and 'g', followed by two '='.
      text += k <= n ? ALPHABET[(group >> (18 - 6 * k)) & 63] : '=';
    }
  }
  return text;
}

TEST(Base64Encode, MatchesTheGroupByGroupTextAtEveryLengthAndEveryByte) {
  // Every length across the first wide blocks and their remainders, every byte value in
  // every place of a group.
  std::string bytes;
  for (std::size_t i = 0; i < 400; ++i) {
    // The i/256 term shifts the pattern once every 256 bytes, so the second block does not repeat
    // the first.
    bytes += static_cast<char>((i * 167 + i / 256) & 0xFF);
  }
  for (std::size_t n = 0; n <= bytes.size(); ++n) {
    SCOPED_TRACE(n);
    // Each slice is the last n bytes, so every length from 0 to 400 is tried.
    const std::string_view part = std::string_view(bytes).substr(bytes.size() - n);
    ASSERT_EQ(base64_encode(part), base64_by_groups(part));
  }
  std::string every(3 * 256, '\0');
  for (std::size_t i = 0; i < every.size(); ++i) {
    // Byte i/3 is offset by 0, 85 or 170 according to its place, so every value from 0 to 255
    // appears in each of the three places of a group.
    every[i] = static_cast<char>((i / 3 + (i % 3) * 85) & 0xFF);
  }
  EXPECT_EQ(base64_encode(every), base64_by_groups(every));
  std::string appended = "head";
  // The append form must keep the existing prefix and add exactly the plain encoding after it.
  base64_encode_append(appended, every);
  EXPECT_EQ(appended, "head" + base64_by_groups(every));
}

TEST(Base64Encode, MatchesPythonOnInputLongerThanOneChunk) {
  // 3*1024*1024 is a multiple of 3, so the extra 7 bytes leave a final group of one byte and two
  // '='.
  std::string bytes(3 * 1024 * 1024 + 7, '\0');
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    bytes[i] = static_cast<char>((i * 131 + i / 977) & 0xFF);
  }
  testing::TempDir dir("tandrel-base64");
  testing::write_file(dir / "in", bytes);
  ProcessSpec child;
  child.program = "python3";
  child.args = {"-c",
                "import base64, sys\n"
                "sys.stdout.write(base64.b64encode(open(sys.argv[1], 'rb').read()).decode())\n",
                (dir / "in").string()};
  auto out = run_process(child);
  // The test fails here, rather than skipping, if python3 cannot be run or exits with failure.
  ASSERT_TRUE(out.ok() && out->success());
  EXPECT_EQ(base64_encode(bytes), out->out);
}

}  // namespace
}  // namespace tandrel

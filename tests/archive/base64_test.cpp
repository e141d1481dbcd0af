#include "archive/base64.h"

#include <gtest/gtest.h>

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

TEST(Base64Encode, MatchesPythonOnInputLongerThanOneChunk) {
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
  ASSERT_TRUE(out.ok() && out->success());
  EXPECT_EQ(base64_encode(bytes), out->out);
}

}  // namespace
}  // namespace tandrel

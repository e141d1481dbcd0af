// The service's executable reads no outside file itself: it links neither libarchive nor
// libunarr nor any call of libzip that opens or reads an archive's entries (writing packages
// stays), so no route can read an archive but through the archive worker. The reading
// child's syscall filter (libseccomp) is the worker's alone.
#include <gtest/gtest.h>

#include <cstdio>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

namespace tandrel {
namespace {

std::string output_of(const std::string& command) {
  std::unique_ptr<FILE, int (*)(FILE*)> pipe(::popen(command.c_str(), "r"), ::pclose);
  EXPECT_NE(pipe, nullptr) << command;
  std::string out;
  char piece[4096];
  while (pipe && std::fgets(piece, sizeof piece, pipe.get()) != nullptr) out += piece;
  return out;
}

TEST(ServiceExecutable, LinksNoReaderOfOutsideFiles) {
  const std::string binary = TANDREL_BINARY;
  const std::string needed = output_of("readelf -d '" + binary + "'");
  ASSERT_NE(needed.find("NEEDED"), std::string::npos);
  EXPECT_EQ(needed.find("libarchive"), std::string::npos) << needed;
  EXPECT_EQ(needed.find("libunarr"), std::string::npos) << needed;
  EXPECT_EQ(needed.find("libseccomp"), std::string::npos) << needed;
  const std::string worker = binary.substr(0, binary.rfind('/') + 1) + "tandrel-archive-worker";
  EXPECT_NE(output_of("readelf -d '" + worker + "'").find("libseccomp"), std::string::npos);
  const std::string symbols = output_of("nm -D --undefined-only '" + binary + "'");
  ASSERT_NE(symbols.find("zip_open_from_source"), std::string::npos);
  const std::vector<std::string> readers = {"archive_read_",
                                            "zip_fopen",
                                            "zip_fread",
                                            "zip_name_locate",
                                            "zip_get_num_entries",
                                            "zip_get_name",
                                            "zip_source_file",
                                            "zip_stat_index",
                                            "ar_open_",
                                            "ar_parse_",
                                            "ar_entry_"};
  std::istringstream lines(symbols);
  for (std::string line; std::getline(lines, line);) {
    const std::string symbol = line.substr(line.find_last_of(' ') + 1);
    for (const std::string& reader : readers) {
      EXPECT_NE(symbol.rfind(reader, 0), 0u) << symbol;
    }
    const std::string bare = symbol.substr(0, symbol.find('@'));
    EXPECT_NE(bare, "zip_open") << symbol;
    EXPECT_NE(bare, "zip_stat") << symbol;
  }
}

}  // namespace
}  // namespace tandrel

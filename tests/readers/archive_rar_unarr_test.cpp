// RAR 4 archives that libarchive refuses though they are sound (a file header flagged solid,
// comment blocks whose CRC covers their fixed fields only) are read through libunarr on every
// route, with their names proven by our own walk; damage keeps libunarr's words, a header
// that fails its CRC is damage, and a set of volumes that only libunarr could read is
// refused with a text that says why. No RAR writer is installed here, so the archives are
// written by the test (stored members) and checked with bsdtar, 7z and unar.
#include "readers/archive_rar_unarr.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>

#include <nlohmann/json.hpp>

#include "archive/base64.h"
#include "platform/process.h"
#include "readers/archive_extract.h"
#include "readers/archive_routes.h"
#include "support/archive_tools.h"
#include "support/rar_maker.h"
#include "support/temp_dir.h"

namespace tandrel {
namespace {

namespace fs = std::filesystem;
using testing::RarEntry;
using testing::TempDir;
using testing::tree;

// Bytes that differ from one offset to the next, so a part out of place shows.
std::string patterned(std::size_t size, unsigned seed) {
  std::string bytes(size, '\0');
  for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>((i * seed + i / 251) % 256);
  return bytes;
}

RarEntry solid_file(std::string name, std::string data) {
  RarEntry entry = testing::rar_file(std::move(name), std::move(data));
  entry.rar4_solid = true;
  return entry;
}

constexpr std::uint16_t MAIN_COMMENT = 0x02;
constexpr std::uint16_t MAIN_SOLID = 0x08;

// What a tool says when it runs, and whether it succeeded.
struct ToolRun {
  bool ok = false;
  std::string out;
};

ToolRun run(const std::string& program, const std::vector<std::string>& args) {
  ProcessSpec child;
  child.program = program;
  child.args = args;
  auto out = run_process(child);
  EXPECT_TRUE(out.ok()) << program << ": " << out.error().display();
  if (!out.ok()) return {};
  return {out->success(), out->out + out->err};
}

// Standard error (descriptor 2) sent to a file while the object lives, to see what reaches it.
class StandardErrorCapture {
 public:
  explicit StandardErrorCapture(const fs::path& file) {
    std::fflush(stderr);
    saved_ = ::dup(2);
    std::FILE* f = std::fopen(file.c_str(), "w");
    ::dup2(::fileno(f), 2);
    std::fclose(f);
  }
  StandardErrorCapture(const StandardErrorCapture&) = delete;
  StandardErrorCapture& operator=(const StandardErrorCapture&) = delete;
  ~StandardErrorCapture() {
    std::fflush(stderr);
    ::dup2(saved_, 2);
    ::close(saved_);
  }

 private:
  int saved_ = -1;
};

class UnarrRarTest : public ::testing::Test {
 protected:
  std::string write(const std::string& name, const std::string& bytes) const {
    testing::write_file(dir_ / name, bytes);
    return (dir_ / name).string();
  }
  TempDir dir_{"tandrel-unarr"};
};

// The pages of the archives below: a directory, which libunarr passes over, then files in it,
// named with '\\' as WinRAR names them (read as '/').
const std::vector<RarEntry>& pages() {
  static const std::vector<RarEntry> entries = {
      testing::rar_directory("pages"),
      testing::rar_file("pages\\01.jpg", patterned(3000, 7)),
      solid_file("pages\\02.jpg", patterned(5000, 13)),
      solid_file("pages\\03.png", patterned(100, 31)),
  };
  return entries;
}

std::string read_name(const RarEntry& entry) {
  std::string name = entry.name;
  std::replace(name.begin(), name.end(), '\\', '/');
  return name;
}

std::string files_of(const std::vector<RarEntry>& entries, bool owners = false) {
  std::string out;
  for (const RarEntry& entry : entries) {
    out += testing::rar4_file_block(entry);
    if (owners) out += testing::rar4_owner_block("reader", "comics");
  }
  return out;
}

TEST_F(UnarrRarTest, SoundArchivesLibarchiveRefusesAreReadOnEveryRoute) {
  std::vector<RarEntry> plain = pages();
  for (RarEntry& entry : plain) entry.rar4_solid = false;
  struct Case {
    std::string name;
    std::string bytes;
  };
  const Case cases[] = {
      {"solid.cbr", testing::RAR4_MARKER + testing::rar4_main_block(MAIN_SOLID) +
                        files_of(pages()) + testing::rar4_end_block()},
      // RAR 2 keeps the archive's comment inside the archive header, after the fields its CRC
      // covers; a comment block of its own has its CRC over its fixed fields.
      {"comment.cbr",
       testing::RAR4_MARKER +
           testing::rar4_main_block(MAIN_COMMENT, testing::rar4_comment_block("archive comment")) +
           testing::rar4_comment_block("a comment of its own") + files_of(plain) +
           testing::rar4_end_block()},
      // A Unix owner subblock after each file, in a solid archive.
      {"owner.cbr", testing::RAR4_MARKER + testing::rar4_main_block(MAIN_SOLID) +
                        files_of(pages(), true) + testing::rar4_end_block()},
  };
  const std::vector<std::string> written = {"pages/", "pages/01.jpg", "pages/02.jpg",
                                            "pages/03.png"};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = write(c.name, c.bytes);
    // libarchive refuses each; 7z and unar, which read these layouts, find them sound.
    const ToolRun bsdtar = run("bsdtar", {"-tf", path});
    EXPECT_FALSE(bsdtar.ok) << bsdtar.out;
    const ToolRun seven = run("7z", {"t", path});
    EXPECT_TRUE(seven.ok) << seven.out;
    EXPECT_NE(seven.out.find("Everything is Ok"), std::string::npos) << seven.out;
    const ToolRun lsar = run("lsar", {"-t", path});
    EXPECT_TRUE(lsar.ok) << lsar.out;
    EXPECT_NE(lsar.out.find("4 passed, 0 failed"), std::string::npos) << lsar.out;

    const fs::path errors = dir_ / "errors.txt";
    std::optional<StandardErrorCapture> capture(std::in_place, errors);
    auto images = handle_ude_archive_images(path);
    auto read = handle_ude_archive_read(path, "pages/02.jpg");
    auto last = handle_ude_archive_read(path, "pages/03.png");
    const fs::path target = dir_ / ("out-" + c.name);
    auto extracted = extract_archive(path, target.string());
    capture.reset();
    // libunarr's trace and warnings never reach the process's standard error.
    EXPECT_EQ(testing::read_file(errors), "");

    ASSERT_TRUE(images.ok()) << images.error().display();
    EXPECT_EQ(*images,
              "{\"images\":[\"pages/01.jpg\",\"pages/02.jpg\",\"pages/03.png\"],\"ok\":true,"
              "\"total\":4,\"truncated\":false}");
    ASSERT_TRUE(read.ok()) << read.error().display();
    EXPECT_EQ(nlohmann::json::parse(*read)["base64"], base64_encode(pages()[2].data));
    ASSERT_TRUE(last.ok()) << last.error().display();
    EXPECT_EQ(nlohmann::json::parse(*last)["base64"], base64_encode(pages()[3].data));
    ASSERT_TRUE(extracted.ok()) << extracted.error().display();
    EXPECT_EQ(*extracted, "{\"extracted\":1,\"ok\":true,\"target\":\"" + target.string() + "\"}");
    EXPECT_EQ(tree(target), written);
    for (std::size_t i = 1; i < pages().size(); ++i) {
      EXPECT_TRUE(testing::read_file(target / read_name(pages()[i])) == pages()[i].data)
          << pages()[i].name;
    }
    // unar writes the same bytes.
    const fs::path theirs = dir_ / ("unar-" + c.name);
    const ToolRun unar = run("unar", {"-q", "-o", theirs.string(), "-D", path});
    ASSERT_TRUE(unar.ok) << unar.out;
    EXPECT_EQ(tree(theirs), written) << unar.out;
    for (std::size_t i = 1; i < pages().size(); ++i) {
      EXPECT_TRUE(testing::read_file(theirs / read_name(pages()[i])) == pages()[i].data)
          << pages()[i].name;
    }
  }
}

// libunarr reads the names in its own code page; the names are ours, whole, as every RAR
// name, so a name extraction refuses stays refused, before anything is written.
TEST_F(UnarrRarTest, NamesTheWalkRefusesStayRefused) {
  const std::string nul("evil\0tail.jpg", 13);
  struct Case {
    std::string name;
    std::string stored;
  };
  const Case cases[] = {
      {"nul.cbr", nul},
      {"climb.cbr", "../evil.jpg"},
      {"root.cbr", "/etc/evil.jpg"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = write(
        c.name, testing::RAR4_MARKER + testing::rar4_main_block(MAIN_SOLID) +
                    files_of({testing::rar_file("01.jpg", "first"), solid_file(c.stored, "hostile"),
                              solid_file("03.jpg", "last")}) +
                    testing::rar4_end_block());
    const fs::path target = dir_ / ("out-" + c.name);
    auto extracted = extract_archive(path, target.string());
    ASSERT_FALSE(extracted.ok()) << *extracted;
    EXPECT_EQ(extracted.error().display(), "unsafe archive entry path: " + c.stored);
    EXPECT_TRUE(tree(target).empty());
    // Listing and reading use the whole stored name too.
    auto read = handle_ude_archive_read(path, c.stored);
    ASSERT_TRUE(read.ok()) << read.error().display();
    EXPECT_EQ(nlohmann::json::parse(*read)["base64"], base64_encode("hostile"));
  }
  // libunarr reads a name that is not printable ASCII in its own code page (a control
  // character as IBM 437 draws it), and one in RAR's Unicode form as it decodes it: the
  // place of their headers proves ours.
  const std::string path = write(
      "names.cbr",
      testing::RAR4_MARKER + testing::rar4_main_block(MAIN_SOLID) +
          files_of({testing::rar_file("ctl\x01.jpg", "a"), solid_file("caf\xC3\xA9.jpg", "b")}) +
          testing::rar4_end_block());
  auto images = handle_ude_archive_images(path);
  ASSERT_TRUE(images.ok()) << images.error().display();
  EXPECT_EQ(nlohmann::json::parse(*images)["images"],
            nlohmann::json({"caf\xC3\xA9.jpg", "ctl\x01.jpg"}));
  auto extracted = extract_archive(path, (dir_ / "names").string());
  ASSERT_TRUE(extracted.ok()) << extracted.error().display();
  EXPECT_EQ(tree(dir_ / "names"), (std::vector<std::string>{"caf\xC3\xA9.jpg", "ctl\x01.jpg"}));
}

// Damage is told in libunarr's words, or as a damaged header where a header fails its CRC
// (libunarr only warns of it): the entries before it stay, the damaged one leaves no file.
TEST_F(UnarrRarTest, DamageKeepsTheLibrarysWordsOrIsADamagedHeader) {
  const std::string archive = testing::RAR4_MARKER + testing::rar4_main_block(MAIN_SOLID) +
                              files_of(pages()) + testing::rar4_end_block();
  std::string data = archive;
  const std::size_t second = data.find(pages()[2].data);
  ASSERT_NE(second, std::string::npos);
  data[second + 100] = static_cast<char>(data[second + 100] ^ 0x55);
  std::string header = archive;
  const std::size_t name = header.find("pages\\02.jpg");
  ASSERT_NE(name, std::string::npos);
  header[name + 6] = 'X';
  struct Case {
    std::string name;
    std::string bytes;
    std::string read;
    bool later_reads;  // the stored page after it
    std::string extract;
    std::vector<std::string> written;
  };
  const Case cases[] = {
      {"data.cbr",
       data,
       "rar read: Checksum of extracted data doesn't match",
       true,
       "rar extract: Checksum of extracted data doesn't match",
       {"pages/", "pages/01.jpg"}},
      // Extraction reads every header before it writes.
      {"header.cbr",
       header,
       "rar header: File header damaged",
       false,
       "rar extract: File header damaged",
       {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = write(c.name, c.bytes);
    const ToolRun seven = run("7z", {"t", path});
    EXPECT_FALSE(seven.ok) << seven.out;
    auto damaged = handle_ude_archive_read(path, "pages/02.jpg");
    ASSERT_FALSE(damaged.ok()) << *damaged;
    EXPECT_EQ(damaged.error().display(), c.read);
    auto later = handle_ude_archive_read(path, "pages/03.png");
    EXPECT_EQ(later.ok(), c.later_reads);
    if (!later.ok()) {
      EXPECT_EQ(later.error().display(), c.read);
    }
    const fs::path target = dir_ / ("out-" + c.name);
    auto extracted = extract_archive(path, target.string());
    ASSERT_FALSE(extracted.ok()) << *extracted;
    EXPECT_EQ(extracted.error().display(), c.extract);
    EXPECT_EQ(tree(target), c.written);
  }
}

// libunarr reads no set of volumes: a set that libarchive cannot read either is refused on
// every route with why, never as damage.
TEST_F(UnarrRarTest, ASolidSetOfVolumesIsRefusedWithWhy) {
  const std::vector<RarEntry> entries = {testing::rar_file("01.jpg", patterned(600, 7)),
                                         solid_file("02.jpg", patterned(3000, 13))};
  std::vector<std::string> volumes;
  std::string name = (dir_ / "set.part1.rar").string();
  for (const std::string& volume :
       testing::make_rar_volumes(testing::RarVersion::Rar4, entries, 1024)) {
    testing::write_file(name, volume);
    volumes.push_back(name);
    name = next_rar_volume_name(name);
  }
  ASSERT_GE(volumes.size(), 3u);
  const std::string why =
      "rar open: multi-volume archive not supported: libarchive does not read its solid data "
      "and libunarr reads no volumes";
  auto images = handle_ude_archive_images(volumes[0]);
  ASSERT_FALSE(images.ok()) << *images;
  EXPECT_EQ(images.error().display(), why);
  auto read = handle_ude_archive_read(volumes[0], "01.jpg");
  ASSERT_FALSE(read.ok()) << *read;
  EXPECT_EQ(read.error().display(), why);
  auto extracted = extract_archive(volumes[0], (dir_ / "out").string());
  ASSERT_FALSE(extracted.ok()) << *extracted;
  EXPECT_EQ(extracted.error().display(), why);
  EXPECT_TRUE(tree(dir_ / "out").empty());
}

// What neither library reads fails in libunarr's words: a solid archive behind a
// self-extracting stub, data packed by RAR 1.5.
TEST_F(UnarrRarTest, WhatNeitherLibraryReadsFailsInLibunarrsWords) {
  RarEntry old = testing::rar_file("old.jpg", std::string(100, 'Z'));
  old.rar4_version = 15;
  old.rar4_method = 0x33;
  const std::string solid = testing::RAR4_MARKER + testing::rar4_main_block(MAIN_SOLID) +
                            files_of({testing::rar_file("a.jpg", "a"), solid_file("b.jpg", "b")}) +
                            testing::rar4_end_block();
  struct Case {
    std::string name;
    std::string bytes;
    std::string read;
    std::string extract;
  };
  const Case cases[] = {
      // libarchive finds the archive at a multiple of 16 behind the stub; libunarr does not.
      {"sfx.cbr", "MZ" + std::string(14, '\0') + solid, "rar open: SFX archives aren't supported",
       "rar open: SFX archives aren't supported"},
      {"old.cbr",
       testing::RAR4_MARKER + testing::rar4_main_block(0) + files_of({old}) +
           testing::rar4_end_block(),
       "rar read: Unsupported compression version: 15",
       "rar extract: Unsupported compression version: 15"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = write(c.name, c.bytes);
    auto read = handle_ude_archive_read(path, c.name == "sfx.cbr" ? "b.jpg" : "old.jpg");
    ASSERT_FALSE(read.ok()) << *read;
    EXPECT_EQ(read.error().display(), c.read);
    const fs::path target = dir_ / ("out-" + c.name);
    auto extracted = extract_archive(path, target.string());
    ASSERT_FALSE(extracted.ok()) << *extracted;
    EXPECT_EQ(extracted.error().display(), c.extract);
    EXPECT_TRUE(tree(target).empty());
  }
}

// An entry read into memory is held to the size its header declares, whoever decodes it.
TEST_F(UnarrRarTest, AnEntryReadIsHeldToItsCap) {
  RarEntry lying = solid_file("lying.jpg", std::string(100, 'l'));
  lying.declared_size = READER_ENTRY_MAX_BYTES + 1;
  const std::string path =
      write("caps.cbr", testing::RAR4_MARKER + testing::rar4_main_block(MAIN_SOLID) +
                            files_of({testing::rar_file("a.jpg", "a"), lying}) +
                            testing::rar4_end_block());
  auto read = handle_ude_archive_read(path, "lying.jpg");
  ASSERT_FALSE(read.ok()) << *read;
  EXPECT_EQ(read.error().display(), "entry exceeds reader size limit");
}

TEST(UnarrMessagesTest, KeepsTheLastWarningWithoutItsPlace) {
  UnarrMessages messages;
  messages.take("- rar.c:50: MHD_COMMENT is set\n! rar.c:112: Invalid header ");
  messages.take("checksum @20\n- rar.c:106: Unknown RAR header type 75\n");
  EXPECT_EQ(messages.last_warning(), "Invalid header checksum @20");
  messages.take("! rar.c:171: " + std::string(2 * UNARR_MESSAGE_MAX_BYTES, 'x'));
  EXPECT_EQ(messages.last_warning(), std::string(UNARR_MESSAGE_MAX_BYTES - 13, 'x'));
  messages.clear();
  EXPECT_EQ(messages.last_warning(), "");
}

}  // namespace
}  // namespace tandrel

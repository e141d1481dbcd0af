// Mutated small archives of every kind through the reading routes and extraction. Whatever
// the bytes, each call must end with a reply or an error, never read an entry past the
// reader's cap, and never write outside the target directory. Seeded, so every run sees the
// same input.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "platform/process.h"
#include "readers/archive_7z_names.h"
#include "readers/archive_byte_cursor.h"
#include "readers/archive_extract.h"
#include "readers/archive_routes.h"
#include "readers/archive_tar_names.h"
#include "support/input_maker.h"
#include "support/rar_maker.h"
#include "support/seven_zip_maker.h"
#include "support/shell.h"
#include "support/temp_dir.h"

namespace tandrel {
namespace {

namespace fs = std::filesystem;
using testing::run_shell_in;
using testing::TempDir;

constexpr int MUTATIONS_PER_KIND = 120;

struct Seed {
  std::string extension;
  std::string bytes;
  std::string stub = {};  // kept whole before the mutated bytes: an executable's stub
};

std::vector<Seed> make_seeds(const fs::path& dir) {
  const fs::path src = dir / "src";
  testing::write_file(src / "img/01.jpg", std::string(700, 'j'));
  testing::write_file(src / "img/02.png", "png image bytes");
  testing::write_file(src / "notes.txt", "notes");
  run_shell_in(src,
               "zip -q -r ../s.zip . && 7z a -bd -y ../s.7z . >/dev/null && "
               "bsdtar -cf ../s.tar . && bsdtar -czf ../s.tgz . && gzip -c notes.txt > ../s.gz");
  std::vector<Seed> seeds;
  for (const char* ext : {"zip", "7z", "tar", "tgz", "gz"}) {
    seeds.push_back({ext, testing::read_file(dir / (std::string("s.") + ext))});
  }
  const std::vector<testing::RarEntry> entries = {
      testing::rar_directory("img"), testing::rar_file("img/01.jpg", std::string(700, 'j')),
      testing::rar_file("notes.txt", "notes")};
  seeds.push_back({"rar", testing::make_rar4(entries)});
  seeds.push_back({"cbr", testing::make_rar5(entries)});
  // Names that libarchive loses (a surrogate half alone), which our own header walk reads.
  const std::vector<testing::SevenZipFile> lone = {{u"img/01\xD83D.jpg", std::string(700, 'j')},
                                                   {u"notes\xDC00.txt", "notes"}};
  seeds.push_back({"7z", testing::make_7z(lone, testing::SevenZipHeader::Plain)});
  seeds.push_back({"cb7", testing::make_7z(lone, testing::SevenZipHeader::Lzma)});
  testing::RarEntry unicode = testing::rar_file("", "notes");
  unicode.utf16_name = u"notes\xDC00.txt";
  seeds.push_back({"rar", testing::make_rar4({unicode})});
  // Layouts our own header walks follow as libarchive does: archives behind an executable's
  // stub, tar headers that name and size entries in their other ways, GNU sparse maps.
  std::string stub(64 * 1024, 'x');
  stub.replace(0, 2, "MZ");
  seeds.push_back({"rar", testing::make_rar4(entries), stub});
  seeds.push_back({"cbr", testing::make_rar5(entries), stub});
  std::string long_stub(0x30000, 'x');
  long_stub.replace(0, 2, "MZ");
  seeds.push_back({"7z", testing::make_7z(lone, testing::SevenZipHeader::Lzma), long_stub});
  run_shell_in(
      src,
      "python3 -c \"import os; f = open('holes.bin', 'wb'); "
      "[(f.seek(i * 65536), f.write(b'h' * 4096)) for i in range(8)]; f.truncate(8 * 65536)\" && "
      "tar --format=gnu -S -cf ../gnu.tar holes.bin notes.txt && "
      "tar --format=pax -S --sparse-version=1.0 -cf ../pax.tar holes.bin img && "
      "python3 -c \"import io, tarfile; t = tarfile.open('../long.tar', 'w', "
      "format=tarfile.PAX_FORMAT); i = tarfile.TarInfo('x'); i.size = 4; "
      "i.pax_headers = {'path': 'img/' + 'n' * 120 + chr(0) + '.png'}; "
      "t.addfile(i, io.BytesIO(b'data')); t.close()\"");
  for (const char* name : {"gnu", "pax", "long"}) {
    seeds.push_back({"tar", testing::read_file(dir / (std::string(name) + ".tar"))});
  }
  return seeds;
}

TEST(ArchiveReaderFuzz, MutatedArchivesEndInAReplyOrAnErrorInsideTheTarget) {
  TempDir dir("tandrel-archive-fuzz");
  const std::vector<Seed> seeds = make_seeds(dir.path());
  testing::InputMaker maker(20261215, {});
  for (std::size_t index = 0; index < seeds.size(); ++index) {
    const Seed& seed = seeds[index];
    SCOPED_TRACE(std::to_string(index) + " " + seed.extension);
    // Archives behind a stub cost more to open; their archive part is what varies.
    const int rounds = seed.stub.empty() ? MUTATIONS_PER_KIND : MUTATIONS_PER_KIND / 4;
    for (int round = 0; round < rounds; ++round) {
      SCOPED_TRACE(round);
      const fs::path root = dir / ("r" + std::to_string(index) + "-" + std::to_string(round));
      const fs::path file = root / ("in." + seed.extension);
      testing::write_file(file,
                          seed.stub + (round == 0 ? seed.bytes : maker.mutated_bytes(seed.bytes)));
      auto images = handle_ude_archive_images(file.string());
      for (const char* entry : {"img/01.jpg", "IMG\\02.PNG"}) {
        auto read = handle_ude_archive_read(file.string(), entry);
        if (read.ok()) {
          EXPECT_LE(read->size(), 4 * READER_ENTRY_MAX_BYTES / 3 + 200);
        }
      }
      const fs::path target = root / "target";
      auto extracted = extract_archive(file.string(), target.string());
      (void)images;
      (void)extracted;
      // Only the archive and the target may exist in root.
      for (const auto& item : fs::directory_iterator(root)) {
        EXPECT_TRUE(item.path() == file || item.path() == target) << item.path();
      }
      for (const auto& item : fs::recursive_directory_iterator(target)) {
        EXPECT_FALSE(item.is_symlink()) << item.path();
        EXPECT_TRUE(item.is_directory() || item.is_regular_file()) << item.path();
      }
      fs::remove_all(root);
    }
  }
}

// The header walks themselves, on mutated headers: the 7z walk costs at most a read or two
// for each byte it is given, whatever the counts say, and the tar watch reads a stream
// the same whatever pieces it comes in.
TEST(ArchiveReaderFuzz, HeaderWalksStayWithinTheirBytesAndPieces) {
  const std::vector<testing::SevenZipFile> files = {{u"img/01.jpg", std::string(700, 'j')},
                                                    {u"notes\xDC00.txt", "notes"}};
  // A plain header lies after the start header and the files' data.
  const std::string archive = testing::make_7z(files, testing::SevenZipHeader::Plain);
  const std::string header = archive.substr(32 + 700 + 5);
  ASSERT_EQ(header[0], '\x01');
  TempDir dir("tandrel-header-fuzz");
  testing::write_file(dir / "src/a.txt", "alpha");
  testing::write_file(dir / ("src/" + std::string(150, 'l')), "long");
  run_shell_in(dir / "src",
               "tar --format=gnu -cf ../s.tar . && bsdtar --format pax -cf ../p.tar .");
  const std::string tars[] = {testing::read_file(dir / "s.tar"), testing::read_file(dir / "p.tar")};
  testing::InputMaker maker(20261216, {});
  for (int round = 0; round < 2000; ++round) {
    SCOPED_TRACE(round);
    const std::string bytes = maker.mutated_bytes(header.substr(1));
    ByteCursor cursor(bytes);
    (void)read_7z_header_names(cursor, maker.below(2) == 0 ? bytes.size() : UINT64_MAX, UINT64_MAX);
    EXPECT_LE(cursor.reads(), 2 * bytes.size() + 64);

    const std::string stream = maker.mutated_bytes(tars[round % 2]);
    TarNameWatch whole;
    TarNameWatch pieces;
    whole.feed(stream);
    for (std::size_t at = 0; at < stream.size();) {
      const std::size_t n = 1 + maker.below(700);
      pieces.feed(std::string_view(stream).substr(at, n));
      at += n;
    }
    for (std::uint64_t at = 0; at < stream.size(); at += 512) {
      for (std::uint64_t data : {at + 512, at + 1024, at + 1536}) {
        const auto a = whole.entry_at(at, data);
        const auto b = pieces.entry_at(at, data);
        ASSERT_EQ(a.has_value(), b.has_value()) << at;
        if (a) {
          EXPECT_EQ(a->name, b->name);
          break;
        }
      }
    }
  }
}

}  // namespace
}  // namespace tandrel

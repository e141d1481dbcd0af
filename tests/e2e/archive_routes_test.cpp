// The archive reading and extraction routes through the running service: query decoding,
// the extraction body with and without a target, and the exact reply bytes.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <string>

#include "platform/process.h"
#include "support/rar_maker.h"
#include "support/service.h"
#include "support/seven_zip_maker.h"

namespace tandrel::testing {
namespace {

namespace fs = std::filesystem;

// Runs program with args inside dir through sh. The shell gets dir as $0 and the program plus its
// arguments as $@, so cd lands in dir and exec hands the process to the program. The assertion
// then judges the program's own exit status, and its message names the program.
void run_in(const fs::path& dir, const std::string& program, const std::vector<std::string>& args) {
  ProcessSpec child;
  child.program = "sh";
  child.args = {"-c", "cd \"$0\" && exec \"$@\"", dir.string(), program};
  child.args.insert(child.args.end(), args.begin(), args.end());
  const auto out = run_process(child);
  ASSERT_TRUE(out.ok() && out->success()) << program;
}

class ArchiveRoutesE2E : public ::testing::Test {
 protected:
  // Each test gets a fresh service. Both archives sit in the service's temp root, one level up
  // from src, and pack the same tree: img/01.jpg and notes.txt. The zip and 7z tools must be on
  // PATH.
  void SetUp() override {
    service_ = Service::start();
    src_ = service_->temp() / "src";
    write_file(src_ / "img" / "01.jpg", "first image");
    write_file(src_ / "notes.txt", "notes");
    run_in(src_, "zip", {"-q", "-r", "../book.cbz", "."});
    run_in(src_, "7z", {"a", "-bd", "-y", "../book.cb7", "."});
  }
  // Gives the absolute path of a file in the service's temp directory. Callers paste it unescaped
  // into query strings and JSON bodies.
  std::string archive(const std::string& name) const { return (service_->temp() / name).string(); }
  std::unique_ptr<Service> service_;
  fs::path src_;
};

// In book.cbz, total 3 counts the entries zip -r stored (the img/ directory and two files), while
// images lists only the picture. The read asks for IMG\01.JPG after decoding %5C. It still finds
// img/01.jpg in the 7z, so matching ignores case and treats a backslash as a slash, and the reply
// carries the stored name.
TEST_F(ArchiveRoutesE2E, ReadAndImagesAnswerWithTheirExactReplies) {
  const HttpReply images = service_->get("/ude/archive/images?path=" + archive("book.cbz"));
  EXPECT_EQ(images.status, 200);
  EXPECT_EQ(images.body, R"({"images":["img/01.jpg"],"ok":true,"total":3,"truncated":false})");
  const HttpReply read =
      service_->get("/ude/archive/read?path=" + archive("book.cb7") + "&entry=IMG%5C01.JPG");
  // Size 11 is the byte length of "first image" as written in SetUp.
  EXPECT_EQ(read.status, 200);
  EXPECT_EQ(
      read.body,
      R"({"base64":"Zmlyc3QgaW1hZ2U=","mime":"image/jpeg","name":"img/01.jpg","ok":true,"size":11})");
  const HttpReply refused =
      service_->get("/ude/archive/read?path=" + archive("book.cbz") + "&entry=notes.txt");
  // A non-image entry is refused with 500 and a JSON error, not an empty image.
  EXPECT_EQ(refused.status, 500);
  EXPECT_EQ(refused.body, R"({"error":"entry is not a supported image"})");
}

// A zip name holding a NUL, listed whole, reads back under that listed name.
TEST_F(ArchiveRoutesE2E, AZipNameHoldingANulReadsUnderItsListedName) {
  // The placeholder 'evil_.png' has the same length as 'evil\0.png', so the byte replace keeps
  // every offset and size in the zip valid. The replace also changes both copies of the name: the
  // local header and the central directory. The C++ text "\\0" reaches Python as \0, a NUL byte in
  // the bytes literal.
  run_in(service_->temp(), "python3",
         {"-c",
          "import zipfile\n"
          "with zipfile.ZipFile('nul.zip', 'w') as z:\n"
          "    z.writestr('evil_.png', b'hidden')\n"
          "    z.writestr('ok.png', b'fine')\n"
          "data = open('nul.zip', 'rb').read()\n"
          "open('nul.zip', 'wb').write(data.replace(b'evil_.png', b'evil\\0.png'))\n"});
  const HttpReply images = service_->get("/ude/archive/images?path=" + archive("nul.zip"));
  EXPECT_EQ(images.status, 200);
  EXPECT_EQ(images.body,
            R"({"images":["evil\u0000.png","ok.png"],"ok":true,"total":2,"truncated":false})");
  // The listing's first image is the NUL-bearing entry, and its inline data is that entry's 6-byte
  // content, not the content of ok.png.
  const HttpReply listed = service_->get("/ude/archive/list?path=" + archive("nul.zip"));
  EXPECT_EQ(listed.status, 200);
  EXPECT_NE(listed.body.find(R"("firstImage":"evil\u0000.png","firstImageBase64":"aGlkZGVu")"),
            std::string::npos)
      << listed.body;
  // The query decodes %00 to a NUL. The read matches the whole name; cutting at the NUL would look
  // up "evil" and fail.
  const HttpReply read =
      service_->get("/ude/archive/read?path=" + archive("nul.zip") + "&entry=evil%00.png");
  EXPECT_EQ(read.status, 200);
  EXPECT_EQ(
      read.body,
      R"({"base64":"aGlkZGVu","mime":"image/png","name":"evil\u0000.png","ok":true,"size":6})");
}

// Extraction takes path and targetDir from a JSON body. Its count of 2 covers the two files but
// not the img/ directory entry.
TEST_F(ArchiveRoutesE2E, ExtractReadsPathAndTargetFromTheBody) {
  const std::string target = (service_->temp() / "out").string();
  const HttpReply out =
      service_->post("/ude/archive/extract",
                     R"({"path":")" + archive("book.cbz") + R"(","targetDir":")" + target + "\"}");
  EXPECT_EQ(out.status, 200);
  EXPECT_EQ(out.body, R"({"extracted":2,"ok":true,"target":")" + target + "\"}");
  EXPECT_EQ(read_file(fs::path(target) / "img/01.jpg"), "first image");
  // An empty targetDir counts as missing, and the error names the fields as archive_path and
  // target_dir.
  const HttpReply empty = service_->post(
      "/ude/archive/extract", R"({"path":")" + archive("book.cbz") + R"(","targetDir":""})");
  EXPECT_EQ(empty.status, 500);
  EXPECT_EQ(empty.body, R"({"error":"archive_path and target_dir required"})");
}

// With targetDir left out or null, extraction writes to /tmp/ude-extracted. The file name carries
// this process's pid so that runs sharing that directory do not collide.
TEST_F(ArchiveRoutesE2E, ExtractWithoutATargetUsesTheSharedDefault) {
  // A name of this run only, removed afterwards: the default directory is shared.
  const std::string name = "tandrel-e2e-" + std::to_string(::getpid()) + ".txt";
  write_file(service_->temp() / "one" / name, "default");
  // gzip replaces the file with name.gz, so extraction has to recreate it under the bare name.
  run_in(service_->temp() / "one", "gzip", {name});
  const fs::path made = fs::path("/tmp/ude-extracted") / name;
  for (const std::string& body :
       {R"({"path":")" + archive("one/" + name + ".gz") + "\"}",
        R"({"path":")" + archive("one/" + name + ".gz") + R"(","targetDir":null})"}) {
    SCOPED_TRACE(body);
    // Removing the output before each body makes the second body prove its own write.
    fs::remove(made);
    const HttpReply out = service_->post("/ude/archive/extract", body);
    EXPECT_EQ(out.status, 200) << out.body;
    EXPECT_NE(out.body.find(R"("ok":true,"target":"/tmp/ude-extracted"})"), std::string::npos)
        << out.body;
    EXPECT_EQ(read_file(made), "default");
  }
  fs::remove(made);
}

// The names extraction checks are the ones the archive stores, also where they lie behind an
// executable's stub; an archive whose names cannot be read is refused before anything is
// written.
TEST_F(ArchiveRoutesE2E, ExtractRefusesStoredNamesItCannotPassBeforeWritingAnything) {
  // A 64 KiB filler that opens with MZ puts the RAR behind an executable-style stub. The archive
  // reader has to search past it to find the stored names.
  std::string stub(64 * 1024, 'x');
  stub.replace(0, 2, "MZ");
  write_file(service_->temp() / "sfx.rar",
             stub + make_rar4({rar_file("ok.txt", "fine"),
                               rar_file(std::string("evil\0tail", 9), "hidden")}));
  // Here the 7z header itself is Deflate-packed, and one name carries a lone UTF-16 surrogate. The
  // reply shows the header packing is what stops it.
  SevenZipLayout deflated;
  deflated.header = SevenZipHeader::Deflate;
  write_file(service_->temp() / "deflated.7z",
             make_7z({{u"ok.png", "fine"}, {u"lone\xD83D.png", "hidden"}}, deflated));
  struct Case {
    std::string archive;
    std::string body;
  };
  const Case cases[] = {
      {"sfx.rar", R"({"error":"unsafe archive entry path: evil\u0000tail"})"},
      {"deflated.7z",
       R"({"error":"archive names cannot be read: 7z header is packed by a method not read here"})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.archive);
    const fs::path target = service_->temp() / ("out-" + c.archive);
    const HttpReply out =
        service_->post("/ude/archive/extract", R"({"path":")" + archive(c.archive) +
                                                   R"(","targetDir":")" + target.string() + "\"}");
    EXPECT_EQ(out.status, 500);
    EXPECT_EQ(out.body, c.body);
    // fs::is_empty throws on a missing path, so this check also needs the target directory to
    // exist, with nothing written in it.
    EXPECT_TRUE(fs::is_empty(target));
  }
}

// A RAR set is read across the volumes beside its first; an entry that goes on in a missing
// volume fails on the read and extract routes and leaves no file.
TEST_F(ArchiveRoutesE2E, ARarSetIsReadAcrossItsVolumesAndAMissingOneFailsItsEntry) {
  // The 2000-byte entry cycles through the alphabet. With 1024-byte volumes, the set splits into
  // exactly three, and big.jpg runs on into the third.
  const std::string first(600, 'a');
  std::string big;
  for (int i = 0; i < 2000; ++i) big += static_cast<char>('a' + i % 26);
  const std::vector<std::string> volumes = make_rar_volumes(
      RarVersion::Rar5, {rar_file("a.jpg", first), rar_file("big.jpg", big)}, 1024);
  ASSERT_EQ(volumes.size(), 3u);
  for (std::size_t k = 0; k < volumes.size(); ++k) {
    write_file(service_->temp() / ("set.part" + std::to_string(k + 1) + ".rar"), volumes[k]);
  }
  const std::string read_big =
      "/ude/archive/read?path=" + archive("set.part1.rar") + "&entry=big.jpg";
  const HttpReply whole = service_->get(read_big);
  EXPECT_EQ(whole.status, 200);
  EXPECT_NE(whole.body.find(R"("size":2000})"), std::string::npos) << whole.body;

  // Without the third volume, big.jpg cannot be finished, so both the read and the extraction fail
  // with the library's "next volume" message.
  fs::remove(service_->temp() / "set.part3.rar");
  const HttpReply cut = service_->get(read_big);
  EXPECT_EQ(cut.status, 500);
  EXPECT_EQ(cut.body, R"({"error":"rar read: Could not open next volume"})");
  const fs::path target = service_->temp() / "set-out";
  const HttpReply out =
      service_->post("/ude/archive/extract", R"({"path":")" + archive("set.part1.rar") +
                                                 R"(","targetDir":")" + target.string() + "\"}");
  EXPECT_EQ(out.status, 500);
  EXPECT_EQ(out.body, R"({"error":"rar extract: Could not open next volume"})");
  // a.jpg lies wholly in the first volume and stays extracted. big.jpg leaves no partial file
  // behind.
  EXPECT_TRUE(fs::exists(target / "a.jpg"));
  EXPECT_FALSE(fs::exists(target / "big.jpg"));
}

// A zip directory told only by its attributes extracts with the files inside it.
TEST_F(ArchiveRoutesE2E, AZipDirectoryMarkedByItsAttributesExtractsWithItsFiles) {
  // The entry 'pages' has no trailing slash. Only create_system 0 together with the DOS directory
  // attribute bit 0x10 marks it as a directory. The extracted count of 1 covers just pages/01.jpg.
  run_in(service_->temp(), "python3",
         {"-c",
          "import zipfile\n"
          "with zipfile.ZipFile('dirs.zip', 'w') as z:\n"
          "    d = zipfile.ZipInfo('pages')\n"
          "    d.create_system = 0\n"
          "    d.external_attr = 0x10\n"
          "    z.writestr(d, b'')\n"
          "    z.writestr('pages/01.jpg', b'first')\n"});
  const fs::path target = service_->temp() / "dirs-out";
  const HttpReply out =
      service_->post("/ude/archive/extract", R"({"path":")" + archive("dirs.zip") +
                                                 R"(","targetDir":")" + target.string() + "\"}");
  EXPECT_EQ(out.status, 200);
  EXPECT_EQ(out.body, R"({"extracted":1,"ok":true,"target":")" + target.string() + "\"}");
  EXPECT_TRUE(fs::is_directory(target / "pages"));
  EXPECT_TRUE(fs::is_regular_file(target / "pages" / "01.jpg"));
}

// The worker writes a sparse tar entry at its full size with its holes left as holes.
TEST_F(ArchiveRoutesE2E, ASparseTarEntryIsWrittenWithItsHolesThroughTheRoute) {
  // truncate makes a 1 MiB file made only of holes. Tar's --sparse with the posix format stores it
  // as a sparse member with no data.
  run_in(src_, "truncate", {"-s", "1M", "all_hole.img"});
  run_in(src_, "tar", {"--sparse", "--format=posix", "-cf", "../sparse.tar", "all_hole.img"});
  const fs::path target = service_->temp() / "sparse-out";
  const HttpReply out =
      service_->post("/ude/archive/extract", R"({"path":")" + archive("sparse.tar") +
                                                 R"(","targetDir":")" + target.string() + "\"}");
  EXPECT_EQ(out.status, 200);
  EXPECT_EQ(out.body, R"({"extracted":1,"ok":true,"target":")" + target.string() + "\"}");
  // st_blocks of 0 shows no data block was allocated. The full st_size and the all-zero read show
  // the file still has its logical length.
  struct stat st {};
  ASSERT_EQ(::stat((target / "all_hole.img").c_str(), &st), 0);
  EXPECT_EQ(st.st_size, 1024 * 1024);
  EXPECT_EQ(st.st_blocks, 0);
  EXPECT_EQ(read_file(target / "all_hole.img"), std::string(1024 * 1024, '\0'));
}

// A solid RAR 4 comic, which libarchive refuses, is read through libunarr in the worker's
// child on every route; a damaged one fails in libunarr's words; and nothing libunarr writes
// on standard error reaches the service's output.
TEST_F(ArchiveRoutesE2E, ASolidRarIsReadOnEveryRouteAndItsLibraryStaysQuiet) {
  // Only the second entry carries the solid flag, so reading it depends on decoding the first.
  RarEntry second = rar_file("02.jpg", std::string(5000, 'b'));
  second.rar4_solid = true;
  const std::string solid = RAR4_MARKER + rar4_main_block(0x08) +
                            rar4_file_block(rar_file("01.jpg", std::string(3000, 'a'))) +
                            rar4_file_block(second) + rar4_end_block();
  write_file(service_->temp() / "solid.cbr", solid);
  std::string damaged = solid;
  // The damage changes one byte inside the second entry's run of 'b's, at 10 bytes into it. The
  // header stays readable, and the failure surfaces as a data checksum mismatch on read.
  damaged[damaged.find(std::string(5000, 'b')) + 10] = 'x';
  write_file(service_->temp() / "damaged.cbr", damaged);

  const HttpReply images = service_->get("/ude/archive/images?path=" + archive("solid.cbr"));
  EXPECT_EQ(images.status, 200);
  EXPECT_EQ(images.body, R"({"images":["01.jpg","02.jpg"],"ok":true,"total":2,"truncated":false})");
  const HttpReply read =
      service_->get("/ude/archive/read?path=" + archive("solid.cbr") + "&entry=02.jpg");
  EXPECT_EQ(read.status, 200);
  EXPECT_NE(read.body.find(R"("name":"02.jpg","ok":true,"size":5000})"), std::string::npos)
      << read.body;
  const fs::path target = service_->temp() / "solid-out";
  const HttpReply out =
      service_->post("/ude/archive/extract", R"({"path":")" + archive("solid.cbr") +
                                                 R"(","targetDir":")" + target.string() + "\"}");
  EXPECT_EQ(out.status, 200);
  EXPECT_EQ(out.body, R"({"extracted":2,"ok":true,"target":")" + target.string() + "\"}");
  EXPECT_EQ(read_file(target / "02.jpg"), std::string(5000, 'b'));
  const HttpReply bad =
      service_->get("/ude/archive/read?path=" + archive("damaged.cbr") + "&entry=02.jpg");
  EXPECT_EQ(bad.status, 500);
  EXPECT_EQ(bad.body, R"({"error":"rar read: Checksum of extracted data doesn't match"})");
  // The service's captured standard error and standard output must not contain the text "rar.c".
  EXPECT_EQ(service_->stderr_text().find("rar.c"), std::string::npos) << service_->stderr_text();
  EXPECT_EQ(service_->stdout_text().find("rar.c"), std::string::npos) << service_->stdout_text();
}

}  // namespace
}  // namespace tandrel::testing

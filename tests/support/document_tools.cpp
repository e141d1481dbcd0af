/*
 * Builds stored ZIP and EPUB files for the document tests, runs external checkers and scripts, and
 * parses ZIP headers back out of raw bytes. write_epub lays out mimetype, a container.xml naming
 * the package path, the package itself and then any extra entries, and passes them in that order
 * to write_stored_zip. read_raw_headers walks the local headers from offset 0 and then the central
 * directory located through the end record, so a test can compare both views of each entry.
 */
#include "support/document_tools.h"

#include <gtest/gtest.h>

#include "platform/process.h"
#include "support/zip_maker.h"

namespace tandrel::testing {

namespace {

std::uint32_t get16(const std::string& s, std::size_t at) {
  // Little-endian; a field past the end reads as 0, so a truncated file fails the signature checks
  // below instead of overrunning.
  if (at + 2 > s.size()) return 0;
  return static_cast<unsigned char>(s[at]) | (static_cast<unsigned char>(s[at + 1]) << 8);
}

std::uint32_t get32(const std::string& s, std::size_t at) {
  // Low half first: bytes 50 4B 03 04 read as 0x04034b50, the local header signature.
  return get16(s, at) | (get16(s, at + 2) << 16);
}

}  // namespace

void write_stored_zip(const std::filesystem::path& path, const ZipFiles& entries) {
  std::vector<RawZipEntry> raw;
  for (const auto& [name, data] : entries) raw.push_back(stored_entry(name, data));
  write_raw_zip(path, raw);
}

void write_epub(const std::filesystem::path& path, const std::string& package_entry,
                const std::string& package, const ZipFiles& more) {
  // mimetype is placed first, as the EPUB container format requires of the archive's first entry.
  ZipFiles entries = {
      {"mimetype", "application/epub+zip"},
      {"META-INF/container.xml",
       "<?xml version=\"1.0\"?>\n<container version=\"1.0\" "
       "xmlns=\"urn:oasis:names:tc:opendocument:xmlns:container\">\n  <rootfiles>\n"
       "    <rootfile full-path=\"" +
           package_entry +
           "\" media-type=\"application/oebps-package+xml\"/>\n  </rootfiles>\n</container>"},
      {package_entry, package},
  };
  entries.insert(entries.end(), more.begin(), more.end());
  write_stored_zip(path, entries);
}

// epubcheck warns that the identifier is no UUID, and exits 1 for warnings too; errors and
// fatal errors there must be none.
void expect_epubcheck_passes(const std::string& epub) {
  // A start failure leaves the report empty, so the search fails and the message shows that empty
  // report.
  const std::string report = epubcheck_report(epub);
  EXPECT_NE(report.find("Messages: 0 fatals / 0 errors"), std::string::npos) << report;
}

std::string epubcheck_report(const std::string& epub) {
  ProcessSpec java;
  java.program = "java";
  // These flags keep the JVM to its quick compiler and its single-threaded collector.
  java.args = {"-XX:TieredStopAtLevel=1", "-XX:+UseSerialGC", "-jar",
               "/usr/share/java/epubcheck.jar", epub};
  auto check = run_process(java);
  if (!check.ok()) {
    ADD_FAILURE() << "epubcheck did not start: " << check.error().display();
    return {};
  }
  // Both streams are joined and the exit status is ignored, since warnings alone make it nonzero.
  return check->out + check->err;
}

// Runs program in the current directory, unlike the directory-taking run_tool in archive_tools,
// and its failure message holds stdout too; the output is returned even when the program failed.
std::string run_tool(const std::string& program, const std::vector<std::string>& args) {
  ProcessSpec child;
  child.program = program;
  child.args = args;
  auto out = run_process(child);
  if (!out.ok()) {
    ADD_FAILURE() << program << " did not start: " << out.error().display();
    return {};
  }
  if (!out->success()) {
    ADD_FAILURE() << program << " " << out->status_text() << "\n" << out->out << "\n" << out->err;
  }
  return out->out;
}

std::string run_python(const std::string& script, const std::vector<std::string>& args) {
  std::vector<std::string> all = {"-c", script};
  all.insert(all.end(), args.begin(), args.end());
  return run_tool("/usr/bin/python3", all);
}

RawHeaders read_raw_headers(const std::string& zip) {
  RawHeaders headers;
  std::size_t at = 0;
  // Local headers are read back to back from offset 0 while the signature matches; 30 is the fixed
  // size of a local header before its name and extra field.
  while (at + 30 <= zip.size() && get32(zip, at) == 0x04034b50) {
    RawHeader h;
    h.method = static_cast<std::uint16_t>(get16(zip, at + 8));
    h.dos_time = static_cast<std::uint16_t>(get16(zip, at + 10));
    h.dos_date = static_cast<std::uint16_t>(get16(zip, at + 12));
    h.compressed_size = get32(zip, at + 18);
    const std::uint32_t name_length = get16(zip, at + 26);
    h.extra_length = static_cast<std::uint16_t>(get16(zip, at + 28));
    h.name = zip.substr(at + 30, name_length);
    h.data_offset = at + 30 + name_length + h.extra_length;
    // Stored sizes are in the header for every entry these tests read (no data descriptor).
    at = h.data_offset + h.compressed_size;
    headers.local.push_back(std::move(h));
  }
  // The last end-record signature in the file is used; without one only the local headers are
  // returned.
  const std::size_t end = zip.rfind(std::string("PK\x05\x06", 4));
  if (end == std::string::npos) return headers;
  // The end record holds the central directory's offset at 16 and its entry count at 10; the loop
  // also stops 46 bytes short of the end or at a wrong signature.
  std::size_t entry = get32(zip, end + 16);
  const std::uint32_t count = get16(zip, end + 10);
  for (std::uint32_t i = 0; i < count && entry + 46 <= zip.size(); ++i) {
    if (get32(zip, entry) != 0x02014b50) break;
    RawHeader h;
    h.method = static_cast<std::uint16_t>(get16(zip, entry + 10));
    h.dos_time = static_cast<std::uint16_t>(get16(zip, entry + 12));
    h.dos_date = static_cast<std::uint16_t>(get16(zip, entry + 14));
    h.compressed_size = get32(zip, entry + 20);
    const std::uint32_t name_length = get16(zip, entry + 28);
    h.extra_length = static_cast<std::uint16_t>(get16(zip, entry + 30));
    const std::uint32_t comment_length = get16(zip, entry + 32);
    h.name = zip.substr(entry + 46, name_length);
    // A central entry is 46 fixed bytes, then name, extra field and comment: a 9-byte name with
    // neither of the others moves entry on by 55.
    entry += 46 + name_length + h.extra_length + comment_length;
    headers.central.push_back(std::move(h));
  }
  return headers;
}

}  // namespace tandrel::testing

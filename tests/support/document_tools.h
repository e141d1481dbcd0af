// archive/document_tools.h: what the document tests share: small stored zip files written
// byte for byte, the real tools that make and check documents (pandoc, epubcheck, the
// python3 docx, openpyxl and xlsxwriter modules), and a reader of a zip's raw headers.
#pragma once
#include <cstdint>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

namespace tandrel::testing {

using ZipFiles = std::vector<std::pair<std::string, std::string>>;

// A zip of stored entries (name, bytes), in order, written without any tool.
void write_stored_zip(const std::filesystem::path& path, const ZipFiles& entries);

// An EPUB with the package document at package_entry, the container naming it, and more
// entries after them.
void write_epub(const std::filesystem::path& path, const std::string& package_entry,
                const std::string& package, const ZipFiles& more = {});

// Runs a program to its end; fails the test when it cannot start or does not succeed.
// Returns its standard output.
std::string run_tool(const std::string& program, const std::vector<std::string>& args);

// Fails the test unless epubcheck finds no error and no fatal error in the book (its
// warnings are allowed).
void expect_epubcheck_passes(const std::string& epub);
// epubcheck's whole report on the book (standard output and standard error); fails the
// test when it cannot run.
std::string epubcheck_report(const std::string& epub);

// Runs a python script with Debian's /usr/bin/python3 (its docx, openpyxl and xlsxwriter
// modules load only there); the arguments follow as sys.argv[1:].
std::string run_python(const std::string& script, const std::vector<std::string>& args = {});

// One entry as the zip's local header and central directory describe it.
struct RawHeader {
  std::string name;
  std::uint16_t method = 0;
  std::uint16_t dos_time = 0;
  std::uint16_t dos_date = 0;
  std::uint16_t extra_length = 0;
  std::uint32_t compressed_size = 0;
  std::uint64_t data_offset = 0;  // where the entry's data begins (local header only)
};
struct RawHeaders {
  std::vector<RawHeader> local;    // in file order
  std::vector<RawHeader> central;  // in directory order
};
// Walks the local headers from the start and the central directory from its end record.
RawHeaders read_raw_headers(const std::string& zip);

}  // namespace tandrel::testing

// readers/archive_rar_unarr.h: the RAR 4 archives libarchive cannot read though they are
// sound (Rar4Lacks: solid archives, old comment and subblock headers, RAR 1.5 and 2.0
// data), read through libunarr, a library written to read comic-book RAR archives. It sits
// behind RarArchive, which chooses it from its own walk over the headers, and answers the
// same calls with the same codes.
//
// Every entry libunarr gives is lined up with the walk's file header by the offset where its
// header starts, so its name is the walk's, proven as every RAR name is; the directories
// libunarr passes over come from the walk in their places. A header whose CRC fails as the
// format defines it is damage, as libarchive would find it (libunarr only warns).
//
// libunarr tells why a call failed only on standard error (Debian builds it with its trace
// on as well). What it writes there is taken while each of its calls runs and never reaches
// the process's standard error; its last warning is the text of a failure. libunarr reads
// no volume set and no self-extracting archive.
#pragma once
#include <cstdint>
#include <cstdio>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/file.h"
#include "readers/archive_rar.h"
#include "readers/archive_rar_headers.h"

struct ar_stream_s;
struct ar_archive_s;

namespace tandrel {

// What libunarr writes on standard error while one of its calls runs: its warnings, lines
// "! file:line: text", and its trace, lines "- ...", which are dropped. Only the last
// warning is kept, cut to UNARR_MESSAGE_MAX_BYTES.
inline constexpr std::size_t UNARR_MESSAGE_MAX_BYTES = 512;

class UnarrMessages {
 public:
  UnarrMessages();
  UnarrMessages(const UnarrMessages&) = delete;
  UnarrMessages& operator=(const UnarrMessages&) = delete;
  ~UnarrMessages();
  // The stream standard error is pointed at during a call; nullptr when none could be made
  // (libunarr then writes where standard error goes).
  std::FILE* stream() const { return stream_; }
  // The text of the last warning since clear(), without its "! file:line: ".
  std::string last_warning();
  void clear();
  void take(std::string_view written);

 private:
  void end_line();
  std::FILE* stream_ = nullptr;
  std::string line_;
  std::string warning_;
};

class UnarrRar {
 public:
  UnarrRar();
  UnarrRar(const UnarrRar&) = delete;
  UnarrRar& operator=(const UnarrRar&) = delete;
  ~UnarrRar();

  // Opens the archive in file (held open by the caller for this reader's life), whose
  // headers walk has read. RAR_SUCCESS, RAR_EOPEN when it cannot be opened again, or
  // RAR_LIBRARY_TEXT when libunarr refuses it ("SFX archives aren't supported").
  int open(const File& file, const RarHeaderWalk& walk);
  // As RarArchive's calls of the same names.
  int read_header(RarHeader& header);
  int skip();
  int test(const std::function<bool(std::string_view)>& on_data);
  // libunarr's words for the last RAR_LIBRARY_TEXT.
  const std::string& text() const { return text_; }

 private:
  int library_failure(std::string_view otherwise);
  int damage_or(int code) const;
  std::optional<std::uint64_t> bad_crc_at_;
  bool walk_damaged_ = false;  // a header runs past the end of the file
  // The walk's file headers in archive order, and their places by header offset.
  std::vector<const RarStoredFile*> files_;
  std::map<std::uint64_t, std::size_t> by_header_;
  std::size_t next_file_ = 0;
  UnarrMessages messages_;
  ar_stream_s* stream_ = nullptr;
  ar_archive_s* archive_ = nullptr;
  // The current entry: libunarr's (its size and how its data is taken) or the walk's.
  bool from_library_ = false;
  bool data_pending_ = false;
  bool encrypted_ = false;
  bool continues_ = false;
  bool link_ = false;
  std::uint64_t size_ = 0;
  std::string text_;
  std::vector<char> block_;
};

}  // namespace tandrel

// readers/archive_tar_names.h: the whole stored names of tar entries. libarchive cuts a long
// name (a pax "path" record or a GNU long name) at a NUL; this watch reads the tar stream as
// it is handed to libarchive and reads its headers as libarchive reads them (numbers with
// leading blanks or tabs, base-256 numbers, pax records that override a header's name or
// size, GNU sparse headers, libarchive's rule for the size of a hard link), so it has seen an
// entry's headers by the time libarchive gives that entry out. Each entry is known by the
// stream offset where its headers begin, which libarchive reports, never by counting.
#pragma once
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tandrel {

struct TarStoredEntry {
  std::string name;  // as stored: a long name or pax path may hold a NUL
};

class TarNameWatch {
 public:
  // Takes the next bytes of the (decoded) tar stream.
  void feed(std::string_view bytes);
  // Bytes of the stream passed over without being handed in (an entry's data).
  void skip(std::uint64_t bytes);
  // The entry whose headers begin at header_offset and whose data libarchive starts at
  // data_offset, or nullopt when this watch read no such entry (it lost its way, or reads
  // the stream otherwise than libarchive). Entries before it are forgotten.
  std::optional<TarStoredEntry> entry_at(std::uint64_t header_offset, std::uint64_t data_offset);
  // What made the walk give up, when libarchive has no words for it; empty otherwise.
  const std::string& lost_reason() const { return lost_reason_; }

 private:
  enum class State { Header, Body, Skip, HardLinkBid, SparseExtension, End, Lost };
  enum class Format { Unknown, Old, Ustar, Gnu, Pax };
  // What one header of a chain does to the entry's name and data size, applied from the
  // innermost header out, as libarchive applies them.
  struct Effect {
    // A GNU long name, pax records, or another header with a body (a long link name, an
    // ACL), which changes nothing read here.
    enum class Kind { LongName, Pax, Other };
    Kind kind = Kind::Pax;
    std::optional<std::string> name;
    std::optional<std::uint64_t> size;
    bool sparse = false;     // GNU sparse 1.0: a map of the holes opens the data
    bool malformed = false;  // pax records libarchive gave up on, with a warning
  };
  struct Record {
    TarStoredEntry entry;
    std::uint64_t header_end = 0;
    bool sparse = false;
  };

  void block_done(std::string_view block, std::uint64_t start);
  void header(std::string_view block, std::uint64_t start);
  void start_body(std::string_view block, char type);
  void body_done();
  void main_header(std::string_view block, std::uint64_t start);
  bool unsure_of_warnings(bool sparse) const;
  bool warned() const;
  void pax_effect(std::string_view records);
  void finish_entry(std::uint64_t data);
  void lose(std::string reason = {}) {
    state_ = State::Lost;
    lost_reason_ = std::move(reason);
  }

  State state_ = State::Header;
  std::uint64_t offset_ = 0;  // stream offset of the next byte
  std::string block_;
  std::uint64_t block_start_ = 0;
  std::uint64_t remaining_ = 0;  // Body: bytes still to take; Skip: bytes to pass over
  std::uint64_t padding_ = 0;    // after a body
  char body_type_ = 0;
  std::string body_;
  // The chain of headers of the entry being read.
  std::uint64_t chain_start_ = 0;
  int depth_ = 0;
  std::vector<Effect> effects_;
  Format format_ = Format::Unknown;  // libarchive's, which carries over from entry to entry
  std::uint64_t pending_size_ = 0;   // a hard link's size until the next block decides it
  std::map<std::uint64_t, Record> records_;
  std::string lost_reason_;
};

}  // namespace tandrel

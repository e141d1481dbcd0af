// archive/archive_tar_names.h: the whole names of tar entries whose long name (a pax "path"
// record or a GNU long name) holds a NUL, which libarchive cuts at the NUL. The watch reads
// the tar stream as it is handed to libarchive, so it has seen an entry's header by the
// time libarchive gives that entry out.
#pragma once
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace tandrel {

class TarNameWatch {
 public:
  // Takes the next bytes of the (decoded) tar stream.
  void feed(std::string_view bytes);
  // The whole name of the entry-th entry header (from 0) when its long name holds a NUL.
  std::optional<std::string> name_holding_nul(std::size_t entry) const;

 private:
  void header(std::string_view block);
  void payload_done();
  std::string block_;
  std::uint64_t skip_ = 0;     // data bytes (with padding) still to pass over
  std::uint64_t collect_ = 0;  // bytes of a long name record still to take in
  std::uint64_t padding_ = 0;  // padding after the record
  char record_type_ = 0;
  std::string record_;
  std::optional<std::string> pending_;            // the long name for the next entry header
  std::size_t entries_ = 0;                       // entry headers seen
  std::map<std::size_t, std::string> nul_names_;  // by entry, from 0
};

}  // namespace tandrel

/*
 * Follows a tar stream handed over in pieces through feed. Header bytes are kept across calls
 * until a 512-byte block is whole. Each entry's padded data is then skipped, while a long-name
 * record's payload is collected. When a pax or GNU long-name record is complete, payload_done
 * keeps its name as pending only if it holds a NUL. The next header that describes an entry binds
 * that pending name to its entry index, where name_holding_nul finds it. Meta headers are skipped
 * without being counted as entries.
 */
#include "archive/archive_tar_names.h"

#include <algorithm>

#include "base/text.h"

namespace tandrel {

namespace {

constexpr std::size_t BLOCK = 512;
constexpr std::uint64_t MAX_RECORD_BYTES = 1024 * 1024;

// A header's size field: octal digits, or base-256 when the top bit of its first byte is set.
std::uint64_t header_size(std::string_view field) {
  std::uint64_t value = 0;
  if (!field.empty() && (static_cast<unsigned char>(field[0]) & 0x80) != 0) {
    for (std::size_t i = 1; i < field.size(); ++i) {
      value = (value << 8) | static_cast<unsigned char>(field[i]);
    }
    return value;
  }
  for (char c : field) {
    if (c == ' ' && value == 0) continue;
    if (c < '0' || c > '7') break;
    value = value * 8 + static_cast<std::uint64_t>(c - '0');
  }
  return value;
}

// The "path" value of pax records ("<length> <key>=<value>\n" one after another).
std::optional<std::string> pax_path(std::string_view records) {
  std::optional<std::string> path;
  std::size_t at = 0;
  while (at < records.size()) {
    std::size_t length = 0;
    std::size_t i = at;
    while (i < records.size() && records[i] >= '0' && records[i] <= '9') {
      length = length * 10 + static_cast<std::size_t>(records[i] - '0');
      // Stopping once the length passes the input's size also keeps the running number from
      // overflowing.
      if (length > records.size()) return path;
      ++i;
    }
    // A zero length or a record running past the end stops parsing but keeps any path already
    // found. A later path record replaces an earlier one.
    if (length == 0 || at + length > records.size()) return path;
    const std::string_view record = records.substr(at, length);
    const std::size_t space = record.find(' ');
    const std::size_t equals = record.find('=');
    if (space != std::string_view::npos && equals != std::string_view::npos && space < equals &&
        record.back() == '\n' && record.substr(space + 1, equals - space - 1) == "path") {
      // For "16 path=a\0b.jpg\n" (16 bytes, '=' at 7), the value is 16-7-2 = 7 bytes, "a\0b.jpg",
      // without the newline.
      path = std::string(record.substr(equals + 1, record.size() - equals - 2));
    }
    at += length;
  }
  return path;
}

bool is_record_type(char type) { return type == 'x' || type == 'X' || type == 'L'; }
// Headers that describe no entry of their own.
bool is_meta_type(char type) {
  return is_record_type(type) || type == 'g' || type == 'K' || type == 'V';
}

}  // namespace

void TarNameWatch::feed(std::string_view bytes) {
  while (!bytes.empty()) {
    // Skipping comes first, then collecting, and only then header assembly, so data bytes are
    // never read as a header.
    if (skip_ > 0) {
      const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(skip_, bytes.size()));
      skip_ -= n;
      bytes.remove_prefix(n);
      continue;
    }
    if (collect_ > 0) {
      const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(collect_, bytes.size()));
      record_.append(bytes.substr(0, n));
      collect_ -= n;
      bytes.remove_prefix(n);
      if (collect_ == 0) {
        payload_done();
        // The rest of the record's block is skipped next: a 100-byte record leaves 412 bytes.
        skip_ = padding_;
      }
      continue;
    }
    const std::size_t n = std::min(BLOCK - block_.size(), bytes.size());
    block_.append(bytes.substr(0, n));
    bytes.remove_prefix(n);
    if (block_.size() == BLOCK) {
      header(block_);
      block_.clear();
    }
  }
}

void TarNameWatch::header(std::string_view block) {
  // A zero block, as at the archive's end, neither counts as an entry nor drops a pending name.
  if (std::all_of(block.begin(), block.end(), [](char c) { return c == '\0'; })) return;
  const char type = block[156];
  const std::uint64_t size = header_size(block.substr(124, 12));
  // For example, size 1000 pads to 1024.
  const std::uint64_t padded = size % BLOCK == 0 ? size : size + (BLOCK - size % BLOCK);
  // An empty record, or one over 1 MiB, is skipped like data instead.
  if (is_record_type(type) && size > 0 && size <= MAX_RECORD_BYTES) {
    record_type_ = type;
    record_.clear();
    collect_ = size;
    padding_ = padded - size;
    return;
  }
  skip_ = padded;
  if (!is_meta_type(type)) {
    // The pending name goes to this entry's index and is then cleared, so it never reaches a later
    // entry.
    if (pending_) nul_names_.emplace(entries_, std::move(*pending_));
    pending_.reset();
    ++entries_;
  }
}

void TarNameWatch::payload_done() {
  std::optional<std::string> name;
  if (record_type_ == 'L') {
    // A GNU long name ends with zero bytes; one inside it is part of the name.
    std::string_view text = record_;
    while (!text.empty() && text.back() == '\0') text.remove_suffix(1);
    // Trailing NULs are removed first, so only a NUL inside the name makes it count.
    name = std::string(text);
  } else {
    name = pax_path(record_);
  }
  if (name && name->find('\0') != std::string::npos) pending_ = utf8_lossy(*name);
}

std::optional<std::string> TarNameWatch::name_holding_nul(std::size_t entry) const {
  const auto found = nul_names_.find(entry);
  if (found == nul_names_.end()) return std::nullopt;
  return found->second;
}

}  // namespace tandrel

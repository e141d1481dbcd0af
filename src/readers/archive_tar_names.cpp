// The tar header walk, block by block as libarchive reads the stream. An entry is a chain
// of headers: special ones (GNU long names and links, pax records, volume and ACL headers)
// and then the entry's own header, whose name and data size the special ones may override;
// libarchive applies them from the innermost out, so the outer kind of header has the last
// word, and of two headers of one kind the inner one's text counts. Whatever this walk
// cannot read as libarchive would, it gives up on: the entries after it are then unknown
// here, never guessed.
#include "readers/archive_tar_names.h"

#include <algorithm>
#include <cstdint>

#include "readers/archive_byte_cursor.h"

namespace tandrel {

namespace {

constexpr std::size_t BLOCK = 512;
// libarchive's bounds: the body of a special header, and the headers of one entry.
constexpr std::uint64_t MAX_SPECIAL_BYTES = 1024 * 1024;
constexpr int MAX_CHAIN_HEADERS = 32;
// A pax size past this is no file: this walk does not follow it.
constexpr std::uint64_t MAX_PAX_SIZE = std::uint64_t{1} << 62;
constexpr std::uint64_t MAX_PAX_LINE = 999999;

// Header fields: offset and width.
constexpr std::size_t NAME_AT = 0, NAME_BYTES = 100;
constexpr std::size_t MODE_AT = 100, UID_AT = 108, GID_AT = 116, ID_BYTES = 8;
constexpr std::size_t SIZE_AT = 124, MTIME_AT = 136, NUMBER_BYTES = 12;
constexpr std::size_t CHECKSUM_AT = 148, CHECKSUM_BYTES = 8;
constexpr std::size_t TYPE_AT = 156;
constexpr std::size_t MAGIC_AT = 257;
constexpr std::size_t DEVMAJOR_AT = 329, DEVMINOR_AT = 337;
constexpr std::size_t PREFIX_AT = 345, PREFIX_BYTES = 155;
constexpr std::size_t GNU_SPARSE_AT = 386, GNU_EXTENDED_AT = 482, EXTENSION_EXTENDED_AT = 504;

std::uint64_t padded(std::uint64_t size) { return (BLOCK - size % BLOCK) % BLOCK; }

std::string_view cut_at_nul(std::string_view text) { return text.substr(0, text.find('\0')); }

bool all_zero(std::string_view block) {
  return std::all_of(block.begin(), block.end(), [](char c) { return c == '\0'; });
}

// Digits in base after any blanks and tabs, with an optional sign, as libarchive reads them;
// an overflow gives the largest value of its sign.
std::int64_t base_n_number(std::string_view field, int base) {
  std::size_t i = 0;
  while (i < field.size() && (field[i] == ' ' || field[i] == '\t')) ++i;
  bool negative = false;
  if (i < field.size() && field[i] == '-') {
    negative = true;
    ++i;
  }
  std::uint64_t value = 0;
  const std::uint64_t limit =
      negative ? std::uint64_t{1} << 63 : static_cast<std::uint64_t>(INT64_MAX);
  for (; i < field.size() && field[i] >= '0' && field[i] < '0' + base; ++i) {
    const auto digit = static_cast<std::uint64_t>(field[i] - '0');
    if (value > (limit - digit) / static_cast<std::uint64_t>(base)) {
      return negative ? INT64_MIN : INT64_MAX;
    }
    value = value * static_cast<std::uint64_t>(base) + digit;
  }
  if (negative)
    return value == (std::uint64_t{1} << 63) ? INT64_MIN : -static_cast<std::int64_t>(value);
  return static_cast<std::int64_t>(value);
}

std::int64_t base_256_number(std::string_view field) {
  auto c = static_cast<std::uint8_t>(field[0]);
  std::uint8_t negative = 0;
  std::uint64_t value = 0;
  if ((c & 0x40) != 0) {
    negative = 0xFF;
    c |= 0x80;
    value = ~std::uint64_t{0};
  } else {
    c &= 0x7F;
  }
  std::size_t n = field.size();
  std::size_t at = 0;
  while (n > sizeof(std::int64_t)) {
    --n;
    if (c != negative) return negative != 0 ? INT64_MIN : INT64_MAX;
    c = static_cast<std::uint8_t>(field[++at]);
  }
  if (((c ^ negative) & 0x80) != 0) return negative != 0 ? INT64_MIN : INT64_MAX;
  while (--n > 0) {
    value = (value << 8) | c;
    c = static_cast<std::uint8_t>(field[++at]);
  }
  value = (value << 8) | c;
  return static_cast<std::int64_t>(value);
}

// libarchive's reading of a number field: base-256 (two's complement in the bits after the
// first) when the first byte's top bit is set, otherwise octal digits.
std::int64_t tar_number(std::string_view field) {
  if ((static_cast<std::uint8_t>(field[0]) & 0x80) != 0) return base_256_number(field);
  return base_n_number(field, 8);
}

bool checksum_matches(std::string_view block) {
  for (std::size_t i = CHECKSUM_AT; i < CHECKSUM_AT + CHECKSUM_BYTES; ++i) {
    const char c = block[i];
    if (c != ' ' && c != '\0' && (c < '0' || c > '7')) return false;
  }
  const auto sum = static_cast<int>(tar_number(block.substr(CHECKSUM_AT, CHECKSUM_BYTES)));
  int unsigned_sum = 0;
  int signed_sum = 0;
  for (std::size_t i = 0; i < BLOCK; ++i) {
    const bool in_field = i >= CHECKSUM_AT && i < CHECKSUM_AT + CHECKSUM_BYTES;
    unsigned_sum += in_field ? ' ' : static_cast<unsigned char>(block[i]);
    signed_sum += in_field ? ' ' : static_cast<signed char>(block[i]);
  }
  return sum == unsigned_sum || sum == signed_sum;
}

// libarchive's check of a number field when it guesses whether a block is a header.
bool plausible_number(std::string_view field) {
  const auto marker = static_cast<std::uint8_t>(field[0]);
  if (marker == 0x80 || marker == 0xFF || marker == 0) return true;
  std::size_t i = 0;
  while (i < field.size() && field[i] == ' ') ++i;
  while (i < field.size() && field[i] >= '0' && field[i] <= '7') ++i;
  for (; i < field.size(); ++i) {
    if (field[i] != ' ' && field[i] != '\0') return false;
  }
  return true;
}

// Whether libarchive takes the block for a tar header (its bid above 50): a checksum that
// matches, ustar or GNU magic, a letter or digit for the type, and plausible numbers.
bool looks_like_header(std::string_view block) {
  if (all_zero(block) || !checksum_matches(block)) return false;
  const std::string_view magic = block.substr(MAGIC_AT, 8);
  const bool known_magic = magic == std::string_view(
                                        "ustar\0"
                                        "00",
                                        8) ||
                           magic == std::string_view("ustar  \0", 8);
  const char type = block[TYPE_AT];
  const bool known_type = type == '\0' || (type >= '0' && type <= '9') ||
                          (type >= 'A' && type <= 'Z') || (type >= 'a' && type <= 'z');
  if (!known_magic || !known_type) return false;
  for (std::size_t at : {MODE_AT, UID_AT, GID_AT, DEVMAJOR_AT, DEVMINOR_AT}) {
    if (!plausible_number(block.substr(at, ID_BYTES))) return false;
  }
  return plausible_number(block.substr(MTIME_AT, NUMBER_BYTES)) &&
         plausible_number(block.substr(SIZE_AT, NUMBER_BYTES));
}

// Whether libarchive gives an entry of this type the type of a regular file: every type
// but the links, devices, FIFOs and directories, and a hard link whose header gives it data.
bool regular_type(char type, std::int64_t header_size) {
  if (type == '1') return header_size > 0;
  return !(type >= '2' && type <= '6') && type != 'D';
}

// libarchive reads the name only up to a NUL.
bool ends_with_slash(std::string_view name) {
  const std::string_view read = cut_at_nul(name);
  return !read.empty() && read.back() == '/';
}

}  // namespace

void TarNameWatch::feed(std::string_view bytes) {
  while (!bytes.empty()) {
    switch (state_) {
      case State::End:
      case State::Lost:
        offset_ += bytes.size();
        return;
      case State::Skip: {
        const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(remaining_, bytes.size()));
        remaining_ -= n;
        offset_ += n;
        bytes.remove_prefix(n);
        if (remaining_ == 0) state_ = State::Header;
        break;
      }
      case State::Body: {
        const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(remaining_, bytes.size()));
        body_.append(bytes.substr(0, n));
        remaining_ -= n;
        offset_ += n;
        bytes.remove_prefix(n);
        if (remaining_ == 0) body_done();
        break;
      }
      default: {
        if (block_.empty()) block_start_ = offset_;
        const std::size_t n = std::min(BLOCK - block_.size(), bytes.size());
        block_.append(bytes.substr(0, n));
        offset_ += n;
        bytes.remove_prefix(n);
        if (block_.size() == BLOCK) {
          const std::string block = std::move(block_);
          block_.clear();
          block_done(block, block_start_);
        }
        break;
      }
    }
  }
}

void TarNameWatch::skip(std::uint64_t bytes) {
  offset_ += bytes;
  if (state_ == State::End || state_ == State::Lost) return;
  // libarchive passes over an entry's data (and padding) and nothing else.
  if (state_ != State::Skip || bytes > remaining_) {
    lose();
    return;
  }
  remaining_ -= bytes;
  if (remaining_ == 0) state_ = State::Header;
}

void TarNameWatch::block_done(std::string_view block, std::uint64_t start) {
  switch (state_) {
    case State::Header:
      header(block, start);
      return;
    case State::HardLinkBid:
      // libarchive ignores a ustar hard link's size when a header follows it at once.
      if (looks_like_header(block)) {
        state_ = State::Header;
        header(block, start);
        return;
      }
      finish_entry(pending_size_);
      if (state_ == State::Skip) {
        remaining_ -= BLOCK;
        if (remaining_ == 0) state_ = State::Header;
      }
      return;
    case State::SparseExtension: {
      records_[chain_start_].header_end = start + BLOCK;
      if (block[EXTENSION_EXTENDED_AT] == '\0') finish_entry(pending_size_);
      return;
    }
    default:
      return;
  }
}

void TarNameWatch::header(std::string_view block, std::uint64_t start) {
  if (depth_ == 0) {
    chain_start_ = start;
    effects_.clear();
  }
  if (all_zero(block)) {
    // The end of the archive; inside a chain libarchive fails.
    state_ = depth_ == 0 ? State::End : State::Lost;
    return;
  }
  if (!checksum_matches(block)) {
    // libarchive reports the damage and, asked again, reads on from the next block; inside
    // a chain it fails.
    if (depth_ != 0) return lose();
    return;
  }
  if (++depth_ > MAX_CHAIN_HEADERS) return lose();
  const char type = block[TYPE_AT];
  switch (type) {
    case 'A':
    case 'g':
    case 'X':
    case 'x':
      format_ = Format::Pax;
      start_body(block, type);
      return;
    case 'K':
    case 'L':
      start_body(block, type);
      return;
    case 'V':
      return;  // no body: the next block goes on with the chain
    default:
      main_header(block, start);
      return;
  }
}

void TarNameWatch::start_body(std::string_view block, char type) {
  const std::int64_t size = tar_number(block.substr(SIZE_AT, NUMBER_BYTES));
  if (size < 0 || static_cast<std::uint64_t>(size) > MAX_SPECIAL_BYTES) return lose();
  body_type_ = type;
  body_.clear();
  remaining_ = static_cast<std::uint64_t>(size);
  padding_ = padded(remaining_);
  if (remaining_ == 0) {
    body_done();
  } else {
    state_ = State::Body;
  }
}

void TarNameWatch::body_done() {
  if (body_type_ == 'L') {
    // A GNU long name ends with zero bytes; one inside it is part of the name.
    std::string_view name = body_;
    while (!name.empty() && name.back() == '\0') name.remove_suffix(1);
    effects_.push_back(Effect{Effect::Kind::LongName, std::string(name), std::nullopt});
  } else if (body_type_ == 'x' || body_type_ == 'X') {
    pax_effect(body_);
  } else if (body_type_ == 'K' || body_type_ == 'A') {
    effects_.push_back(Effect{Effect::Kind::Other, std::nullopt, std::nullopt});
  }
  if (state_ == State::Lost) return;
  remaining_ = padding_;
  state_ = remaining_ == 0 ? State::Header : State::Skip;
}

// pax records, "<length> <key>=<value>\n" one after another, read as libarchive reads them:
// a malformed record ends the reading and leaves the name alone (a size read before it
// stays); the last "path" or "GNU.sparse.name" names the entry when its text before any
// NUL is not empty, GNU.sparse.name first.
void TarNameWatch::pax_effect(std::string_view records) {
  Effect effect;
  std::optional<std::string_view> path;
  std::optional<std::string_view> sparse_name;
  bool malformed = false;
  ByteCursor cursor(records);
  while (cursor.left() > 0) {
    const std::size_t start = cursor.position();
    std::uint64_t length = 0;
    std::uint8_t c = cursor.u8();
    while (cursor.ok() && c >= '0' && c <= '9' && length <= MAX_PAX_LINE) {
      length = length * 10 + static_cast<std::uint64_t>(c - '0');
      c = cursor.u8();
    }
    const std::uint64_t key_at = cursor.position() - start;
    if (!cursor.ok() || c != ' ' || length < 1 || length > MAX_PAX_LINE ||
        length > records.size() - start) {
      malformed = true;
      break;
    }
    // A key past the line: libarchive would read on into the next record.
    if (key_at >= length) return lose();
    const std::string_view rest = cursor.take(length - key_at);
    if (rest.back() != '\n') {
      malformed = true;
      break;
    }
    const std::string_view line = rest.substr(0, rest.size() - 1);
    // libarchive fails without a word.
    if (!line.empty() && line[0] == '=') {
      return lose("Invalid pax extended attribute: a key starts with '='");
    }
    const std::size_t equals = line.find_first_of(std::string_view("=\0", 2));
    if (equals == std::string_view::npos || line[equals] != '=') {
      malformed = true;
      break;
    }
    const std::string_view key = line.substr(0, equals);
    const std::string_view value = line.substr(equals + 1);
    if (key == "size") {
      const std::int64_t size = base_n_number(cut_at_nul(value), 10);
      if (size < 0 || static_cast<std::uint64_t>(size) >= MAX_PAX_SIZE) return lose();
      effect.size = static_cast<std::uint64_t>(size);
    } else if (key == "path") {
      path = value;
    } else if (key == "GNU.sparse.name") {
      sparse_name = value;
    } else if (key == "GNU.sparse.major" || key == "GNU.sparse.minor") {
      effect.sparse = true;
    }
  }
  effect.malformed = malformed;
  if (!malformed) {
    if (sparse_name && !cut_at_nul(*sparse_name).empty()) {
      effect.name = std::string(*sparse_name);
    } else if (path && !cut_at_nul(*path).empty()) {
      effect.name = std::string(*path);
    }
  }
  effects_.push_back(std::move(effect));
}

void TarNameWatch::main_header(std::string_view block, std::uint64_t start) {
  const bool gnu = block.substr(MAGIC_AT, 8) == std::string_view("ustar  \0", 8);
  const bool ustar = !gnu && block.substr(MAGIC_AT, 5) == "ustar";
  std::string name(cut_at_nul(block.substr(NAME_AT, NAME_BYTES)));
  if (gnu) {
    format_ = Format::Gnu;
  } else if (ustar) {
    if (format_ != Format::Pax) format_ = Format::Ustar;
    const std::string_view prefix = cut_at_nul(block.substr(PREFIX_AT, PREFIX_BYTES));
    if (!prefix.empty()) {
      name = std::string(prefix) + (prefix.back() == '/' ? "" : "/") + name;
    }
  } else {
    format_ = Format::Old;
  }
  const std::int64_t size = tar_number(block.substr(SIZE_AT, NUMBER_BYTES));
  if (size < 0 || size == INT64_MAX) return lose();  // libarchive fails
  std::uint64_t data = static_cast<std::uint64_t>(size);
  bool hard_link_bid = false;
  const char type = block[TYPE_AT];
  if (type == '1' && data > 0) {
    if (format_ == Format::Old || format_ == Format::Gnu) {
      data = 0;
    } else if (format_ != Format::Pax) {
      hard_link_bid = true;
    }
  } else if (type >= '2' && type <= '6') {
    data = 0;
  }
  Record record{TarStoredEntry{std::move(name)}, start + BLOCK, false};
  // libarchive reads every GNU long name of a chain into one buffer, so each inner one
  // overwrites the outer ones, and names the entry from that buffer as it comes back out
  // through each long-name header: the innermost text, set where the outermost stands.
  // pax records share one buffer too, which libarchive marks up as it reads them: an outer
  // x or X header finds the inner one's records spoiled and changes nothing, so only the
  // innermost of them counts.
  const Effect* inner_long_name = nullptr;
  for (const Effect& effect : effects_) {
    if (effect.kind == Effect::Kind::LongName) inner_long_name = &effect;
  }
  bool pax_applied = false;
  for (auto effect = effects_.rbegin(); effect != effects_.rend(); ++effect) {
    if (effect->kind == Effect::Kind::LongName) {
      record.entry.name = *inner_long_name->name;
      continue;
    }
    if (effect->kind != Effect::Kind::Pax || pax_applied) continue;
    pax_applied = true;
    if (effect->name) record.entry.name = *effect->name;
    if (effect->size) data = *effect->size;
    record.sparse = effect->sparse;
  }
  // A regular file named with a '/' at its end is a directory, whose size field carries no
  // data. Where this walk cannot tell how much libarchive passes over then, it gives up
  // after this entry.
  bool lost_after = false;
  if (regular_type(type, size) && ends_with_slash(record.entry.name)) {
    if (unsure_of_warnings(record.sparse)) {
      lost_after = true;
    } else if (!warned()) {
      data = 0;
      hard_link_bid = false;
    }
  }
  records_[chain_start_] = std::move(record);
  depth_ = 0;
  effects_.clear();
  if (lost_after) return lose();
  pending_size_ = data;
  // Old GNU sparse files: extension blocks of the map follow the header.
  if (gnu && block[GNU_SPARSE_AT] != '\0' && block[GNU_EXTENDED_AT] != '\0') {
    state_ = State::SparseExtension;
  } else if (hard_link_bid) {
    state_ = State::HardLinkBid;
  } else {
    finish_entry(data);
  }
}

// libarchive turns a regular file into a directory by its name only when the headers read
// without a warning. The warnings of these chains are not followed here: two pax headers
// (the outer one reads the inner one's records as marked up), a long link name or an ACL
// (which put their own outcome over the inner headers'), and a sparse map, which libarchive
// reads from the data before it looks at the name.
bool TarNameWatch::unsure_of_warnings(bool sparse) const {
  const auto pax = std::count_if(effects_.begin(), effects_.end(),
                                 [](const Effect& e) { return e.kind == Effect::Kind::Pax; });
  const bool other = std::any_of(effects_.begin(), effects_.end(),
                                 [](const Effect& e) { return e.kind == Effect::Kind::Other; });
  return sparse || pax > 1 || other;
}

// Whether libarchive warned of the chain: pax records it gave up on.
bool TarNameWatch::warned() const {
  return std::any_of(effects_.begin(), effects_.end(), [](const Effect& e) { return e.malformed; });
}

void TarNameWatch::finish_entry(std::uint64_t data) {
  remaining_ = data + padded(data);
  state_ = remaining_ == 0 ? State::Header : State::Skip;
}

std::optional<TarStoredEntry> TarNameWatch::entry_at(std::uint64_t header_offset,
                                                     std::uint64_t data_offset) {
  std::optional<TarStoredEntry> found;
  auto at = records_.find(header_offset);
  if (at != records_.end()) {
    const Record& record = at->second;
    // A GNU sparse 1.0 map is read with the headers, from the start of the data.
    if (data_offset == record.header_end || (record.sparse && data_offset > record.header_end)) {
      found = record.entry;
    }
  }
  records_.erase(records_.begin(), records_.upper_bound(header_offset));
  return found;
}

}  // namespace tandrel

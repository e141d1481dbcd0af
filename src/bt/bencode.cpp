/*
 * Reads one bencoded value by recursive descent over a string_view. BencodeReader::read looks at
 * the first byte and hands off to the dictionary, list, integer or byte-string reader. Each of
 * these moves the shared position only past what it consumed and gives nothing on any malformed
 * byte. Containers add one to the depth before their limit check, so a top-level container has
 * depth 1. The reader carries the enclosing dictionary key down through lists, so an integer out
 * of range can be reported with its member. The public functions differ only in whether list items
 * are kept and whether an overflow slot is given.
 */
#include "bt/bencode.h"

#include <charconv>
#include <limits>

#include "base/text.h"

// g++ 12 at -O2 reads the moves of a std::variant held in a std::optional as uses of
// uninitialised storage (a false positive of its variant code); the values are always set.
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"

namespace tandrel {
namespace {

// Signed 64-bit decimal with an optional sign, leading zeros allowed; nothing else.
// out_of_range says the digits were well formed and the number alone was too large.
std::optional<std::int64_t> parse_bencode_integer(std::string_view digits, bool& out_of_range) {
  // out_of_range stays false for every syntax failure (empty digits, a sign alone, a non-digit),
  // so only well-formed numbers are ever reported as overflow.
  out_of_range = false;
  bool negative = false;
  if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) {
    negative = digits.front() == '-';
    digits.remove_prefix(1);
  }
  if (digits.empty()) return std::nullopt;
  for (const char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  // From here on only the size can fail, so the flag is set first and cleared on each success
  // path.
  out_of_range = true;
  std::uint64_t magnitude = 0;
  for (const char c : digits) {
    const std::uint64_t digit = static_cast<std::uint64_t>(c - '0');
    // Rejects the digit before magnitude * 10 + digit could wrap a uint64; leading zeros just keep
    // magnitude at 0.
    if (magnitude > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) return std::nullopt;
    magnitude = magnitude * 10 + digit;
  }
  const std::uint64_t limit = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  if (negative) {
    if (magnitude > limit + 1) return std::nullopt;
    out_of_range = false;
    // The one negative value whose magnitude exceeds INT64_MAX: "-9223372036854775808" gives limit
    // + 1, which cannot be negated as a signed value, so the minimum is returned directly.
    if (magnitude == limit + 1) return std::numeric_limits<std::int64_t>::min();
    return -static_cast<std::int64_t>(magnitude);
  }
  if (magnitude > limit) return std::nullopt;
  out_of_range = false;
  return static_cast<std::int64_t>(magnitude);
}

class BencodeReader {
 public:
  BencodeReader(std::string_view input, bool keep_list_items,
                std::optional<BencodeIntegerOverflow>* overflow = nullptr)
      : input_(input), keep_list_items_(keep_list_items), overflow_(overflow) {}

  // key: the dictionary member the value belongs to (null outside every dictionary).
  std::optional<BencodeValue> read(std::size_t& pos, std::size_t depth,
                                   const std::string* key = nullptr) {
    if (pos >= input_.size()) return std::nullopt;
    const char c = input_[pos];
    // Containers take depth + 1, while integers and byte strings keep the caller's depth.
    if (c == 'd') return read_dict(pos, depth + 1);
    if (c == 'l') return read_list(pos, depth + 1, key);
    if (c == 'i') return read_integer(pos, key);
    if (c >= '0' && c <= '9') {
      std::optional<std::string> bytes = read_bytes(pos);
      if (!bytes) return std::nullopt;
      return BencodeValue{std::move(*bytes)};
    }
    return std::nullopt;
  }

 private:
  bool at_end_or_e(std::size_t pos) const { return pos >= input_.size() || input_[pos] == 'e'; }

  std::optional<BencodeValue> read_dict(std::size_t& pos, std::size_t depth) {
    if (depth > BENCODE_MAX_DEPTH) return std::nullopt;
    ++pos;
    BencodeDict dict;
    while (!at_end_or_e(pos)) {
      // Only a byte string can be a key, so "di1e..." gives no value.
      if (input_[pos] < '0' || input_[pos] > '9') return std::nullopt;
      std::optional<std::string> key = read_bytes(pos);
      if (!key) return std::nullopt;
      // Keys become UTF-8 text, so two keys that differ only in invalid bytes turn into the same
      // text, and through insert_or_assign the later one wins.
      std::string text = utf8_lossy(*key);
      // The member's own text is passed down as key, so an overflow anywhere beneath it, even
      // inside nested lists, names this member.
      std::optional<BencodeValue> item = read(pos, depth, &text);
      if (!item) return std::nullopt;
      dict.insert_or_assign(std::move(text), std::move(*item));
    }
    // Skips the closing 'e', or steps one past the input when the dictionary was left open.
    ++pos;
    return BencodeValue{std::move(dict)};
  }

  std::optional<BencodeValue> read_list(std::size_t& pos, std::size_t depth,
                                        const std::string* key) {
    if (depth > BENCODE_MAX_DEPTH) return std::nullopt;
    ++pos;
    BencodeList list;
    while (pos < input_.size() && input_[pos] != 'e') {
      std::optional<BencodeValue> item = read(pos, depth, key);
      if (!item) return std::nullopt;
      // The tracker reader still parses each item, so pos moves past it and a malformed item still
      // fails the whole read.
      if (keep_list_items_) list.push_back(std::move(*item));
    }
    ++pos;
    return BencodeValue{std::move(list)};
  }

  std::optional<BencodeValue> read_integer(std::size_t& pos, const std::string* key) {
    // The search starts after the 'i'; "ie" gives empty digits and fails as syntax, not as
    // overflow.
    const std::size_t end = input_.find('e', pos + 1);
    if (end == std::string_view::npos) return std::nullopt;
    const std::string_view digits = input_.substr(pos + 1, end - pos - 1);
    bool out_of_range = false;
    std::optional<std::int64_t> n = parse_bencode_integer(digits, out_of_range);
    if (!n) {
      // Overflow is recorded only inside a dictionary and only when the caller gave a slot; pos is
      // left unmoved on failure.
      if (out_of_range && key != nullptr && overflow_ != nullptr) {
        *overflow_ = BencodeIntegerOverflow{*key, std::string(digits)};
      }
      return std::nullopt;
    }
    pos = end + 1;
    return BencodeValue{*n};
  }

  std::optional<std::string> read_bytes(std::size_t& pos) {
    const std::size_t colon = input_.find(':', pos);
    if (colon == std::string_view::npos) return std::nullopt;
    std::size_t length = 0;
    // read reaches here only on a digit, so at least one length digit lies before the colon;
    // leading zeros are accepted.
    for (std::size_t i = pos; i < colon; ++i) {
      const char c = input_[i];
      if (c < '0' || c > '9') return std::nullopt;
      const std::size_t digit = static_cast<std::size_t>(c - '0');
      if (length > (std::numeric_limits<std::size_t>::max() - digit) / 10) return std::nullopt;
      length = length * 10 + digit;
    }
    const std::size_t start = colon + 1;
    // The colon is inside the input, so start is at most input_.size() and the subtraction cannot
    // wrap; "4:spam" gives length 4, start 2 and pos 6.
    if (length > input_.size() - start) return std::nullopt;
    pos = start + length;
    return std::string(input_.substr(start, length));
  }

  std::string_view input_;
  bool keep_list_items_;
  std::optional<BencodeIntegerOverflow>* overflow_;
};

}  // namespace

const BencodeValue* bencode_find(const BencodeDict& dict, std::string_view key) {
  // The map's comparator is std::less<std::string>, so the lookup needs a std::string built from
  // key.
  const auto it = dict.find(std::string(key));
  return it == dict.end() ? nullptr : &it->second;
}

std::optional<BencodeValue> decode_bencode_value(std::string_view input, std::size_t& pos) {
  return BencodeReader(input, true).read(pos, 0);
}

std::optional<BencodeValue> decode_bencode_value(std::string_view input, std::size_t& pos,
                                                 std::optional<BencodeIntegerOverflow>& overflow) {
  return BencodeReader(input, true, &overflow).read(pos, 0);
}

std::optional<BencodeValue> decode_tracker_bencode(std::string_view input, std::size_t& pos) {
  return BencodeReader(input, false).read(pos, 0);
}

BencodeDict decode_bencode_dict(std::string_view input) {
  std::size_t pos = 0;
  std::optional<BencodeValue> value = decode_bencode_value(input, pos);
  if (!value || !value->dict()) return {};
  // std::get cannot throw here because dict() was just checked.
  return std::move(std::get<BencodeDict>(value->value));
}

}  // namespace tandrel

// bt/bencode.h: bencoded values as trackers and peers send them. Two readers: the peer-side
// one keeps list items, the tracker-side one reads and drops them. Both take bytes and a
// position and give a value or nothing, never a reason: callers word their own failures.
//
// Everything read here comes from the network. The readers never recurse deeper than
// BENCODE_MAX_DEPTH containers (deeper input gives no value), never read past the input and
// never trust a length. A container left open at the end of the input is still a value; its
// end position then lies past the input, one byte for each container left open.
#pragma once
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace tandrel {

// Nesting of lists and dictionaries beyond which the input gives no value.
inline constexpr std::size_t BENCODE_MAX_DEPTH = 64;

struct BencodeValue;
using BencodeList = std::vector<BencodeValue>;
// Keys are the key bytes read as UTF-8, each invalid sequence replaced; a later entry with
// the same key replaces the earlier one.
using BencodeDict = std::map<std::string, BencodeValue>;

struct BencodeValue {
  std::variant<std::int64_t, std::string, BencodeList, BencodeDict> value;

  const std::int64_t* integer() const { return std::get_if<std::int64_t>(&value); }
  const std::string* bytes() const { return std::get_if<std::string>(&value); }
  const BencodeList* list() const { return std::get_if<BencodeList>(&value); }
  const BencodeDict* dict() const { return std::get_if<BencodeDict>(&value); }
};

// The entry key of dict, or null.
const BencodeValue* bencode_find(const BencodeDict& dict, std::string_view key);

// One value read at pos; pos ends just after it (past the input for open containers).
// Nothing when the input holds no value there; pos is then unspecified.
std::optional<BencodeValue> decode_bencode_value(std::string_view input, std::size_t& pos);

// Why a read gave no value, when the cause was an integer whose digits are well formed but
// name a number outside the signed 64-bit range, inside a dictionary: key is the member that
// held it (itself, or in a list it held), digits the text between 'i' and 'e' as written.
struct BencodeIntegerOverflow {
  std::string key;
  std::string digits;
};

// decode_bencode_value, and when the read gives no value because of an integer out of range
// inside a dictionary, overflow says which (otherwise it is left as it was).
std::optional<BencodeValue> decode_bencode_value(std::string_view input, std::size_t& pos,
                                                 std::optional<BencodeIntegerOverflow>& overflow);

// The same for tracker replies: list items are read and dropped, so every list is empty.
std::optional<BencodeValue> decode_tracker_bencode(std::string_view input, std::size_t& pos);

// The dictionary at offset 0, or an empty one when the input holds another kind of value
// or none there. Bytes after the value are ignored.
BencodeDict decode_bencode_dict(std::string_view input);

}  // namespace tandrel

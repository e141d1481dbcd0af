/*
 * Bounded reads for ByteCursor. Each read first asks have() for its bytes, which counts the read.
 * Once any read comes up short, the cursor stays failed and every later read returns zero or
 * empty.
 */
#include "readers/archive_byte_cursor.h"

namespace tandrel {

bool ByteCursor::have(std::uint64_t n) {
  ++reads_;
  if (failed_ || n > left()) {
    failed_ = true;
    return false;
  }
  return true;
}

std::uint8_t ByteCursor::u8() {
  if (!have(1)) return 0;
  return static_cast<std::uint8_t>(bytes_[at_++]);
}

std::uint64_t ByteCursor::little_endian(int bytes) {
  if (!have(static_cast<std::uint64_t>(bytes))) return 0;
  std::uint64_t value = 0;
  // Starts from the highest byte and shifts it up, so the bytes 0x34 0x12 give 0x1234.
  for (int i = bytes - 1; i >= 0; --i) {
    value = (value << 8) | static_cast<std::uint8_t>(bytes_[at_ + static_cast<std::size_t>(i)]);
  }
  at_ += static_cast<std::size_t>(bytes);
  return value;
}

std::uint16_t ByteCursor::le16() { return static_cast<std::uint16_t>(little_endian(2)); }
std::uint32_t ByteCursor::le32() { return static_cast<std::uint32_t>(little_endian(4)); }
std::uint64_t ByteCursor::le64() { return little_endian(8); }

std::uint64_t ByteCursor::rar5_number() {
  std::uint64_t value = 0;
  // Shifts 0 through 49 allow at most eight bytes; an eighth byte with its top bit still set fails
  // the cursor.
  for (int shift = 0; shift < 56 && ok(); shift += 7) {
    const std::uint8_t byte = u8();
    value |= static_cast<std::uint64_t>(byte & 0x7F) << shift;
    if ((byte & 0x80) == 0) return ok() ? value : 0;
  }
  failed_ = true;
  return 0;
}

std::uint64_t ByteCursor::seven_zip_number() {
  const std::uint8_t first = u8();
  std::uint8_t mask = 0x80;
  std::uint64_t value = 0;
  for (int i = 0; i < 8 && ok(); ++i) {
    if ((first & mask) == 0) {
      // For example, first byte 0xC1 followed by 0x02 0x03 reads both, then adds (0xC1 & 0x1F) <<
      // 16, giving 0x010302.
      return value | (static_cast<std::uint64_t>(first & (mask - 1)) << (8 * i));
    }
    value |= static_cast<std::uint64_t>(u8()) << (8 * i);
    mask >>= 1;
  }
  // A first byte of 0xFF reaches this line with all eight following bytes read as the value.
  return ok() ? value : 0;
}

std::string_view ByteCursor::take(std::uint64_t n) {
  if (!have(n)) return {};
  const std::string_view part = bytes_.substr(at_, static_cast<std::size_t>(n));
  at_ += static_cast<std::size_t>(n);
  return part;
}

}  // namespace tandrel

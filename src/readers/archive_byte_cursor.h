// readers/archive_byte_cursor.h: the bounded reader under our own walks over archive
// headers (tar, RAR, 7z). It reads only inside the bytes it was given, and once one read
// fails every later read fails too and returns zero, so a loop over a count read from the
// file stops at its first failed read instead of running on for the count.
#pragma once
#include <cstdint>
#include <string_view>

namespace tandrel {

class ByteCursor {
 public:
  explicit ByteCursor(std::string_view bytes) : bytes_(bytes) {}

  bool ok() const { return !failed_; }
  void fail() { failed_ = true; }
  std::size_t position() const { return at_; }
  std::size_t left() const { return bytes_.size() - at_; }
  // The bytes read so far.
  std::string_view consumed() const { return bytes_.substr(0, at_); }
  // Every read asked of the cursor, the failed ones included: what a walk cost.
  std::uint64_t reads() const { return reads_; }

  std::uint8_t u8();
  std::uint16_t le16();
  std::uint32_t le32();
  std::uint64_t le64();
  // RAR 5's number: seven bits a byte, low bits first, the top bit set while more follow;
  // libarchive reads at most eight bytes of it.
  std::uint64_t rar5_number();
  // 7z's number: the leading one bits of the first byte count the bytes that follow (low
  // byte first); the first byte's other bits are the highest part.
  std::uint64_t seven_zip_number();
  // The next n bytes, or nothing (and failed) when fewer are left.
  std::string_view take(std::uint64_t n);
  void skip(std::uint64_t n) { (void)take(n); }

 private:
  bool have(std::uint64_t n);
  // The next bytes (at most 8) as a little-endian number; 0 once failed.
  std::uint64_t little_endian(int bytes);
  std::string_view bytes_;
  std::size_t at_ = 0;
  bool failed_ = false;
  std::uint64_t reads_ = 0;
};

}  // namespace tandrel

// bt/byte_order.h: the big-endian integers of tracker and peer wire formats. The readers
// take at least as many bytes as they read; callers check lengths first.
#pragma once
#include <cstdint>
#include <string>
#include <string_view>

namespace tandrel {

inline void put_u16_be(std::string& out, std::uint16_t v) {
  out.push_back(static_cast<char>(v >> 8));
  out.push_back(static_cast<char>(v));
}
inline void put_u32_be(std::string& out, std::uint32_t v) {
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<char>(v >> shift));
}
inline void put_u64_be(std::string& out, std::uint64_t v) {
  for (int shift = 56; shift >= 0; shift -= 8) out.push_back(static_cast<char>(v >> shift));
}
inline std::uint64_t get_be(std::string_view at, int bytes) {
  std::uint64_t v = 0;
  for (int i = 0; i < bytes; ++i) v = (v << 8) | static_cast<std::uint8_t>(at[i]);
  return v;
}
inline std::uint16_t get_u16_be(std::string_view at) {
  return static_cast<std::uint16_t>(get_be(at, 2));
}
inline std::uint32_t get_u32_be(std::string_view at) {
  return static_cast<std::uint32_t>(get_be(at, 4));
}
inline std::uint64_t get_u64_be(std::string_view at) { return get_be(at, 8); }

}  // namespace tandrel

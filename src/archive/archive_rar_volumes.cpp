/*
 * Computes the next volume name from the path alone. A name whose extension follows a partN run of
 * digits has N raised by one with carry. Any other name steps through the old extension scheme.
 */
#include "archive/archive_rar_volumes.h"

#include "base/text.h"

namespace tandrel {

std::string next_rar_volume_name(std::string_view path) {
  std::string name(path);
  const std::size_t slash = name.find_last_of('/');
  const std::size_t base = slash == std::string::npos ? 0 : slash + 1;
  const std::size_t dot = name.rfind('.');
  if (dot == std::string::npos || dot < base) return name + ".rar";
  std::size_t digits = dot;
  while (digits > base && name[digits - 1] >= '0' && name[digits - 1] <= '9') --digits;
  constexpr std::string_view PART = ".part";
  if (digits < dot && digits - base >= PART.size() &&
      ascii_lower(std::string_view(name).substr(digits - PART.size(), PART.size())) == PART) {
    // The digits are walked right to left with carry: part09 becomes part10, and part99 carries
    // past its first digit, so a 1 is inserted to give part100.
    for (std::size_t at = dot;; --at) {
      if (at == digits) {
        name.insert(digits, 1, '1');
        break;
      }
      if (name[at - 1] != '9') {
        ++name[at - 1];
        break;
      }
      name[at - 1] = '0';
    }
    return name;
  }
  // The old scheme keeps the extension's first character and numbers the other two.
  const auto is_digit = [&](std::size_t at) {
    return at < name.size() && name[at] >= '0' && name[at] <= '9';
  };
  if (dot + 1 == name.size()) return name + "rar";
  // x.rar and x.r both give x.r00, and a name ending in a dot gets rar. x.r99 carries into the
  // first character, so x.r99 becomes x.s00.
  if (!is_digit(dot + 2) || !is_digit(dot + 3)) return name.substr(0, dot + 2) + "00";
  for (std::size_t at = name.size() - 1;; --at) {
    if (name[at] != '9' || at == dot + 1) {
      ++name[at];
      break;
    }
    name[at] = '0';
  }
  return name;
}

}  // namespace tandrel

/*
 * Writes a text and its line feed to standard error in one fwrite, falling back to locked separate
 * writes when memory runs out.
 */
#include "platform/error_line.h"

#include <cstdio>
#include <new>
#include <string>

namespace tandrel {

void print_error_line(std::string_view text) noexcept {
  try {
    std::string line(text);
    line += '\n';
    std::fwrite(line.data(), 1, line.size(), stderr);
  } catch (const std::bad_alloc&) {
    flockfile(stderr);
    std::fwrite(text.data(), 1, text.size(), stderr);
    std::fputc('\n', stderr);
    funlockfile(stderr);
  }
}

}  // namespace tandrel

// readers/archive_gzip.h: the gzip decoder of extraction, zlib's inflate fed from a file
// through a GUNZIP_BUFFER_BYTES buffer. A file that is not gzip is an error, never copied
// through. Members that follow one another are decoded one after another, as gzip does.
#pragma once
#include <cstddef>
#include <memory>
#include <string_view>

#include "base/result.h"
#include "platform/file.h"

namespace tandrel {

inline constexpr std::size_t GUNZIP_BUFFER_BYTES = 32 * 1024;

class GzipDecoder {
 public:
  // Decodes the file from its start; the file stays owned by the decoder.
  explicit GzipDecoder(File file);
  GzipDecoder(const GzipDecoder&) = delete;
  GzipDecoder& operator=(const GzipDecoder&) = delete;
  ~GzipDecoder();

  // Fills out with up to size decoded bytes; returns the count, 0 at the end of the last
  // member. Fails with zlib's text (e.g. "incorrect header check"), "unexpected end of
  // file" for a stream cut short, or the system's text for a read failure.
  Result<std::size_t> read(char* out, std::size_t size);

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace tandrel

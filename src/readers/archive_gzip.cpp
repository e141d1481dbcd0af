/*
 * Decodes a gzip file into a caller's buffer on demand, reading nothing until the first read. The
 * constructor sets up zlib's inflate for the gzip wrapper only. Each read refills a fixed input
 * buffer from the file at a running offset and inflates until output appears, restarting inflate
 * at each member's end. After a failure every later read fails; after a clean end every later read
 * returns 0.
 */
#include "readers/archive_gzip.h"

#include <zlib.h>

#include <cstdint>
#include <cstring>
#include <string>

namespace tandrel {

struct GzipDecoder::State {
  File file;
  z_stream stream{};
  bool initialised = false;
  bool finished = false;
  bool failed = false;
  bool saw_member = false;
  std::uint64_t offset = 0;
  unsigned char input[GUNZIP_BUFFER_BYTES];
};

GzipDecoder::GzipDecoder(File file) : state_(std::make_unique<State>()) {
  state_->file = std::move(file);
  // 15 + 16: a gzip wrapper only, so that zlib or raw data is refused.
  state_->initialised = inflateInit2(&state_->stream, 15 + 16) == Z_OK;
}

GzipDecoder::~GzipDecoder() {
  if (state_->initialised) inflateEnd(&state_->stream);
}

Result<std::size_t> GzipDecoder::read(char* out, std::size_t size) {
  State& s = *state_;
  if (!s.initialised) return core_error_other("Not enough memory");
  if (s.failed) return core_error_other("decoder failed earlier");
  if (s.finished || size == 0) return std::size_t{0};
  s.stream.next_out = reinterpret_cast<Bytef*>(out);
  s.stream.avail_out = static_cast<uInt>(std::min<std::size_t>(size, UINT32_MAX));
  // Loops only while no output has been produced, so a read returns as soon as any bytes come out,
  // possibly fewer than size.
  while (s.stream.avail_out == static_cast<uInt>(std::min<std::size_t>(size, UINT32_MAX))) {
    if (s.stream.avail_in == 0) {
      auto n = s.file.pread_some(reinterpret_cast<char*>(s.input), sizeof s.input, s.offset);
      if (!n.ok()) {
        s.failed = true;
        return core_error_other(n.error().message());
      }
      if (*n == 0) {
        // Input ended: fine only between members.
        if (s.saw_member && s.stream.total_in == 0) {
          s.finished = true;
          return std::size_t{0};
        }
        s.failed = true;
        return core_error_other("unexpected end of file");
      }
      s.offset += *n;
      s.stream.next_in = s.input;
      s.stream.avail_in = static_cast<uInt>(*n);
    }
    const int r = inflate(&s.stream, Z_NO_FLUSH);
    if (r == Z_STREAM_END) {
      s.saw_member = true;
      inflateReset(&s.stream);  // total_in back to 0: the next byte starts a member
      continue;
    }
    // Z_BUF_ERROR only means no progress with the current buffers. It is let through because the
    // loop refills the input when it runs dry.
    if (r != Z_OK && r != Z_BUF_ERROR) {
      s.failed = true;
      return core_error_other(s.stream.msg != nullptr ? s.stream.msg : "invalid gzip data");
    }
  }
  return size - s.stream.avail_out;
}

}  // namespace tandrel

// platform/pipe_ends.h: a descriptor closed with its owner, and the close-on-exec pipe the
// child-process code makes its children's streams of.
#pragma once
#include <cstddef>

namespace tandrel {

struct Fd {
  int fd = -1;
  Fd() = default;
  explicit Fd(int f) : fd(f) {}
  ~Fd() { reset(); }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  void reset();
  // Hands the descriptor over and leaves this one empty.
  int release() {
    const int f = fd;
    fd = -1;
    return f;
  }
};

// Makes a pipe whose two ends close on exec; false with errno set when it cannot.
bool make_pipe(Fd& read_end, Fd& write_end);

// The bytes written to the pipe whose read end read_end is and not read yet; 0 for a closed
// descriptor or when the kernel will not say.
std::size_t pipe_bytes_waiting(int read_end);

}  // namespace tandrel

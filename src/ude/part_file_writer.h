// ude/part_file_writer.h: the one writer of a download's part file. Eight connections
// writing one file at once in small positional writes spend their time on the file's inode
// lock; so each range worker gathers its bytes in blocks of PART_WRITE_BLOCK and hands every
// full block (and its last, partial one) to this writer, which writes them one at a time in
// the order they were handed over. The blocks are drawn from a pool of at most
// PART_WRITE_BLOCKS, so a download's write buffers stay bounded however fast the network
// is: a worker that finds none free waits for the writer.
//
// What it must never do: write anything once abort() has returned, or let a worker count its
// piece as written before every one of its blocks is in the file (WriteStream::flush).
#pragma once
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string_view>
#include "base/result.h"
#include "platform/file.h"

namespace tandrel {

inline constexpr std::size_t PART_WRITE_BLOCK = 1024 * 1024;
inline constexpr std::size_t PART_WRITE_BLOCKS = 12;

class PartFileWriter;

// One worker's run of bytes into the part file, from a start offset on. Not shared between
// threads; the writer holds what it needs of it.
class WriteStream {
 public:
  WriteStream(std::shared_ptr<PartFileWriter> writer, std::shared_ptr<File> file,
              std::uint64_t offset);
  ~WriteStream();
  WriteStream(const WriteStream&) = delete;
  WriteStream& operator=(const WriteStream&) = delete;

  // Adds bytes after those already added; every full block goes to the writer. Waiting for
  // a free block ends early when give_up answers true (asked about every 50 ms). Answers
  // true when taken, false when the writer was aborted or give_up ended the wait (the bytes
  // are then dropped), or the os error of an earlier write of this stream.
  Result<bool> append(std::string_view bytes, const std::function<bool()>& give_up);
  // Hands the partial block over and waits until every block of this stream has been
  // written. Answers true when all of them are in the file, false when the writer was
  // aborted, or the os error of the first failed write.
  Result<bool> flush();

  struct Progress;  // what the writer reports back: blocks pending, the first error

 private:
  Result<bool> hand_over();
  std::shared_ptr<PartFileWriter> writer_;
  std::shared_ptr<File> file_;
  std::uint64_t block_offset_;
  std::unique_ptr<char[]> block_;
  std::size_t fill_ = 0;
  std::shared_ptr<Progress> progress_;
};

class PartFileWriter {
 public:
  PartFileWriter(std::size_t block_bytes = PART_WRITE_BLOCK,
                 std::size_t max_blocks = PART_WRITE_BLOCKS);
  // Lets the writing task end once its queue is empty.
  ~PartFileWriter();
  PartFileWriter(const PartFileWriter&) = delete;
  PartFileWriter& operator=(const PartFileWriter&) = delete;

  // Drops every queued block and returns once no write is in flight: nothing is written
  // after this. Waiting streams are released.
  void abort();
  bool aborted() const;

  // Blocks handed over and not yet written or dropped (for tests).
  std::size_t queued() const;

  struct Shared;

 private:
  friend class WriteStream;
  std::shared_ptr<Shared> shared_;
};

}  // namespace tandrel

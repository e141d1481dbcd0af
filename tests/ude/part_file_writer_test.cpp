// The one writer of a part file: blocks of several workers land at their places, a worker's
// flush means its bytes are in the file, the pool of blocks bounds what is buffered, and
// nothing is written after an abort.
#include "ude/part_file_writer.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "support/service.h"
#include "ude/download_fixture.h"

namespace tandrel {
namespace {

using testing::pattern_bytes;
using testing::read_file;
using testing::write_file;

// Fixture giving each test its own part path. open_part opens a fresh handle for each stream. text
// turns a Result<bool> into "true", "false" or the error's display text, so results compare as
// strings.
class PartWriterTest : public ::testing::Test {
 protected:
  testing::TempDir dir{"tandrel-writer"};
  const std::filesystem::path part = dir / "file.part";
  std::shared_ptr<File> open_part() {
    return std::make_shared<File>(File::open_existing_for_write(part).value());
  }
  static std::string text(const Result<bool>& r) {
    return r.ok() ? (*r ? "true" : "false") : r.error().display();
  }
};

// Four workers each write a 15000-byte quarter through their own stream. Every append and flush
// must return true, the file must equal the pattern, and no block may stay queued.
TEST_F(PartWriterTest, StreamsOfSeveralWorkersLandAtTheirPlaces) {
  const std::string content = pattern_bytes(60000, 4);
  write_file(part, std::string(content.size(), '\0'));
  // Small blocks and few of them, so that workers wait for blocks and chunks straddle them.
  auto writer = std::make_shared<PartFileWriter>(1000, 3);
  std::vector<std::thread> workers;
  std::vector<std::string> results(4);
  for (std::size_t w = 0; w < 4; ++w) {
    workers.emplace_back([&, w] {
      const std::size_t start = w * 15000;
      WriteStream stream(writer, open_part(), start);
      for (std::size_t at = start; at < start + 15000;) {
        // Chunk length is 1 + (at*7) % 2300, cut at the quarter's end. For example, at 15000 this
        // gives 1 + 105000 % 2300 = 1 + 1500 = 1501.
        const std::size_t n = std::min<std::size_t>(1 + (at * 7) % 2300, start + 15000 - at);
        if (auto taken = stream.append(std::string_view(content).substr(at, n), {});
            !taken.ok() || !*taken) {
          results[w] = text(taken);
          return;
        }
        at += n;
      }
      results[w] = text(stream.flush());
    });
  }
  for (auto& t : workers) t.join();
  for (const std::string& r : results) EXPECT_EQ(r, "true");
  EXPECT_EQ(read_file(part), content);
  EXPECT_EQ(writer->queued(), 0u);
}

// The only 10-byte block is held by another stream, so an append whose callback returns true gives
// up and returns false. Once the holder flushes, the same append succeeds.
TEST_F(PartWriterTest, AWorkerFindingNoFreeBlockWaitsOrGivesUp) {
  write_file(part, std::string(100, '\0'));
  auto writer = std::make_shared<PartFileWriter>(10, 1);
  WriteStream holder(writer, open_part(), 0);
  ASSERT_EQ(text(holder.append("abc", {})), "true");  // holds the only block, partly filled
  WriteStream other(writer, open_part(), 50);
  EXPECT_EQ(text(other.append("xyz", [] { return true; })), "false");
  ASSERT_EQ(text(holder.flush()), "true");
  EXPECT_EQ(text(other.append("xyz", [] { return true; })), "true");
  ASSERT_EQ(text(other.flush()), "true");
  const std::string stored = read_file(part);
  // The holder wrote only its three bytes, so byte 3 keeps its zero.
  EXPECT_EQ(stored.substr(0, 4), std::string("abc\0", 4));
  EXPECT_EQ(stored.substr(50, 3), "xyz");
}

// A handle opened only for reading makes the flush fail with EBADF. The error then stays with the
// stream, and the next append returns it too.
TEST_F(PartWriterTest, AFailedWriteIsTheStreamsError) {
  write_file(part, std::string(100, '\0'));
  auto writer = std::make_shared<PartFileWriter>(10, 2);
  WriteStream stream(writer, std::make_shared<File>(File::open_for_read(part).value()), 0);
  (void)stream.append("0123456789", {});
  EXPECT_EQ(text(stream.flush()), "I/O error: Bad file descriptor (os error 9)");
  EXPECT_EQ(text(stream.append("more", {})), "I/O error: Bad file descriptor (os error 9)");
}

// Bytes appended but not flushed before abort are dropped: later appends and the flush return
// false, and the file stays all zeros.
TEST_F(PartWriterTest, NothingIsWrittenAfterAnAbort) {
  write_file(part, std::string(100, '\0'));
  auto writer = std::make_shared<PartFileWriter>(10, 2);
  WriteStream stream(writer, open_part(), 0);
  ASSERT_EQ(text(stream.append("abcde", {})), "true");
  writer->abort();
  EXPECT_EQ(text(stream.append("fghijk", {})), "false");
  EXPECT_EQ(text(stream.flush()), "false");
  EXPECT_EQ(read_file(part), std::string(100, '\0'));
}

}  // namespace
}  // namespace tandrel

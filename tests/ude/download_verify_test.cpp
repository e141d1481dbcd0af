// The final verification pass over a part file: every piece against its digest, the whole
// file's digest on the way, and which failure wins when several pieces are wrong.
#include <gtest/gtest.h>

#include "ude/download_fixture.h"
#include "ude/download_state.h"

namespace tandrel {
namespace {

using testing::pattern_bytes;
using testing::reference_sha256;

class VerifyTest : public ::testing::Test {
 protected:
  // Several read blocks per piece, and pieces of unequal length.
  const std::string content = pattern_bytes(3 * 1024 * 1024 + 5, 9);
  testing::TempDir dir{"tandrel-verify"};
  const std::filesystem::path part = dir / "file.part";
  std::vector<PieceRange> pieces = plan_piece_ranges(content.size(), 3).value();
  std::vector<std::optional<std::string>> digests;

  void SetUp() override {
    testing::write_file(part, content);
    for (const PieceRange& p : pieces) {
      // Each expected digest is the SHA-256 of exactly the bytes written to the part file for that
      // range, so in the default setup every piece matches. The tests then spoil a digest or the
      // file to produce each failure.
      digests.push_back(reference_sha256(content.substr(p.start, piece_length(p))));
    }
  }
  // Folds any outcome into one string so a single EXPECT_EQ can compare it: the error's display
  // text, the digest, or "no digest" when the call succeeded without one.
  std::string text(const Result<std::optional<std::string>>& r) const {
    if (!r.ok()) return r.error().display();
    return r->value_or("no digest");
  }
};

TEST_F(VerifyTest, MatchingPiecesGiveTheWholeFilesDigest) {
  // When every piece matches, the result is the SHA-256 of the whole content, computed while the
  // pieces are read.
  EXPECT_EQ(text(verify_part_file(part, pieces, digests)), reference_sha256(content));
}

TEST_F(VerifyTest, TheFirstBadPieceInOrderIsReported) {
  const std::string wrong = reference_sha256("other bytes");
  struct Case {
    const char* name;
    std::optional<std::string> d0, d1, d2;
    std::string error;
  };
  // Pieces are checked in index order, and the first failing piece decides the error, whichever
  // kind it is. A wrong piece 0 beats a missing digest for piece 1, and a missing digest for piece
  // 1 beats a wrong piece 2.
  const Case cases[] = {
      {"last piece wrong", digests[0], digests[1], wrong,
       "part file digest mismatch before final rename for piece 2"},
      {"missing digest", digests[0], std::nullopt, digests[2],
       "missing digest for completed piece 1"},
      {"mismatch before a missing digest", wrong, std::nullopt, digests[2],
       "part file digest mismatch before final rename for piece 0"},
      {"missing digest before a mismatch", digests[0], std::nullopt, wrong,
       "missing digest for completed piece 1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(text(verify_part_file(part, pieces, {c.d0, c.d1, c.d2})), c.error);
  }
}

TEST_F(VerifyTest, PartFileEndingEarlyIsAnEarlyEofUnlessAnEarlierPieceIsWrong) {
  // Dropping one byte shortens only the last piece. With correct digests, the read reaches the end
  // and fails as an early eof. Once piece 0's digest is wrong, piece 0's mismatch is reported
  // instead, because it comes before the read gets that far.
  testing::write_file(part, content.substr(0, content.size() - 1));
  EXPECT_EQ(text(verify_part_file(part, pieces, digests)), "I/O error: early eof");
  digests[0] = reference_sha256("other bytes");
  EXPECT_EQ(text(verify_part_file(part, pieces, digests)),
            "part file digest mismatch before final rename for piece 0");
}

}  // namespace
}  // namespace tandrel

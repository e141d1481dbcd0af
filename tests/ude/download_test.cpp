// The download's first half through the public entry: the size probe, the piece plan, the
// short cut through the final manifest, the resume from the part manifest, request headers.
#include "ude/download.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "support/http_client.h"
#include "support/service.h"
#include "ude/download_fixture.h"

namespace tandrel {
namespace {

using testing::DownloadArgs;
using testing::HttpFault;
using testing::LoggedRequest;
using testing::pattern_bytes;
using testing::piece_texts;
using testing::read_file;
using testing::reference_sha256;
using testing::requested_ranges;
using testing::TestHttpServer;
using testing::write_file;

using DownloadTest = testing::DownloadFixture;

// Takes its argument by value and returns it sorted, so range lists can be compared whatever order
// the concurrent pieces reached the server in.
std::vector<std::string> sorted(std::vector<std::string> v) {
  std::sort(v.begin(), v.end());
  return v;
}

// The 64-bit FNV-1a digest text, written out here independently of the engine.
std::string reference_fnv1a64(std::string_view bytes) {
  std::uint64_t hash = 14695981039346656037ULL;
  // Each byte is widened through unsigned char before the xor so bytes above 0x7f are not
  // sign-extended; the multiply wraps modulo 2^64 as unsigned arithmetic does.
  for (const char c : bytes) hash = (hash ^ static_cast<unsigned char>(c)) * 1099511628211ULL;
  char text[17];
  // Sixteen zero-padded lowercase hex digits plus the terminator fill the 17-byte buffer exactly.
  std::snprintf(text, sizeof text, "%016llx", static_cast<unsigned long long>(hash));
  return std::string("fnv1a64:") + text;
}

// With zero connections the call must fail while checking its arguments: no request reaches the
// server, no callback fires and no part file appears.
TEST_F(DownloadTest, ZeroConnectionsFailsBeforeAnyFileOrRequest) {
  TestHttpServer server("hello");
  DownloadArgs args;
  args.connections = 0;
  auto outcome = download(server.url(), args);
  EXPECT_EQ(outcome.text(), "connections must be >= 1");
  EXPECT_EQ(server.request_count(), 0u);
  EXPECT_TRUE(outcome.calls.empty());
  EXPECT_FALSE(std::filesystem::exists(part));
}

TEST_F(DownloadTest, SizeProbeFailuresCarryTheirTexts) {
  struct Case {
    const char* name;
    std::string body;
    HttpFault head_fault;
    HttpFault get_fault;
    std::string error;
    std::size_t requests;
  };
  // An empty body stops after the HEAD alone, while every other case falls back to a second
  // request; in the last case the expected text ends at the colon, so nothing follows it in the
  // message.
  const Case cases[] = {
      {"head length 0", "", HttpFault::None, HttpFault::None, "empty file", 1},
      {"head 405, get 200", "hello", HttpFault::HeadNotAllowed, HttpFault::IgnoreRange,
       "HEAD request failed with 405 Method Not Allowed; range metadata probe returned 200 OK", 2},
      {"head without length, get 200", "hello", HttpFault::HeadWithoutLength,
       HttpFault::IgnoreRange, "server did not return Content-Length or does not support range", 2},
      {"get 206 without Content-Range", "hello", HttpFault::HeadWithoutLength,
       HttpFault::NoContentRange, "server returned invalid Content-Range for metadata probe: ", 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TestHttpServer server(c.body);
    server.set_fault_rule(
        [&](const LoggedRequest& r) { return r.method == "HEAD" ? c.head_fault : c.get_fault; });
    auto outcome = download(server.url());
    EXPECT_EQ(outcome.text(), c.error);
    EXPECT_EQ(server.request_count(), c.requests);
    const auto requests = server.requests();
    // When a second request was made it must be the one-byte ranged GET that learns the total from
    // Content-Range.
    if (requests.size() == 2) {
      EXPECT_EQ(requests[1].header("Range"), "bytes=0-0");
    }
  }
}

// Only the HEAD lacks a length, so the range probe supplies the total of 1234; passing skip_probe
// drops that probe so only the piece ranges are compared.
TEST_F(DownloadTest, RangeProbeGivesTheTotalWhenHeadHasNoLength) {
  const std::string content = pattern_bytes(1234);
  TestHttpServer server(content);
  server.set_fault_rule([](const LoggedRequest& r) {
    return r.method == "HEAD" ? HttpFault::HeadWithoutLength : HttpFault::None;
  });
  auto outcome = download(server.url());
  ASSERT_TRUE(outcome.result.ok()) << outcome.text();
  EXPECT_EQ(outcome.calls.front(), "total 1234");
  EXPECT_EQ(read_file(dest), content);
  EXPECT_EQ(sorted(requested_ranges(server, true)), sorted(piece_texts(1234)));
}

TEST_F(DownloadTest, MalformedHeadLengthReadsAsAbsentAndLeadsToTheRangeProbe) {
  const std::string content = pattern_bytes(777);
  // None of these is a plain non-negative integer (a letter, a sign, a lone plus, nothing, a
  // repeated list), and each must read as no length rather than as a size.
  for (const std::string length : {"x", "-1", "+", "", "5, 5"}) {
    SCOPED_TRACE("Content-Length: '" + length + "'");
    // Both files are removed each round so the final manifest's short cut cannot skip the HEAD
    // this round checks.
    std::filesystem::remove(dest);
    std::filesystem::remove(final_manifest);
    TestHttpServer server(content);
    // The raw reply replaces the HEAD answer entirely, so the server's own correct Content-Length
    // never reaches the client.
    server.set_raw_reply("HTTP/1.1 200 OK\r\nContent-Length: " + length +
                         "\r\nConnection: close\r\n\r\n");
    server.set_fault_rule([](const LoggedRequest& r) {
      return r.method == "HEAD" ? HttpFault::RawReply : HttpFault::None;
    });
    auto outcome = download(server.url());
    ASSERT_TRUE(outcome.result.ok()) << outcome.text();
    EXPECT_EQ(outcome.calls.front(), "total 777");
    EXPECT_EQ(read_file(dest), content);
    const auto requests = server.requests();
    ASSERT_GE(requests.size(), 2u);
    EXPECT_EQ(requests[1].header("Range"), "bytes=0-0");
  }
}

TEST_F(DownloadTest, FiveBytesOverEightConnectionsAreFiveOneBytePieces) {
  TestHttpServer server("abcde");
  auto outcome = download(server.url());
  ASSERT_TRUE(outcome.result.ok()) << outcome.text();
  EXPECT_EQ(outcome.result->total, 5u);
  EXPECT_EQ(outcome.result->downloaded, 5u);
  // Here 0-0 is piece 0, not a size probe: the HEAD gave the length, so no probe was sent, and
  // only five one-byte pieces are planned despite eight connections.
  EXPECT_EQ(sorted(requested_ranges(server)),
            (std::vector<std::string>{"0-0", "1-1", "2-2", "3-3", "4-4"}));
  EXPECT_EQ(read_file(dest), "abcde");
}

TEST_F(DownloadTest, FullDownloadIsByteIdenticalAndLeavesOnlyTheFinalManifest) {
  // Three mebibytes plus 7 bytes cannot split evenly over eight pieces.
  const std::string content = pattern_bytes(3 * 1024 * 1024 + 7);
  TestHttpServer server(content);
  auto outcome = download(server.url());
  ASSERT_TRUE(outcome.result.ok()) << outcome.text();
  EXPECT_EQ(*outcome.result, (DownloadTotals{content.size(), content.size()}));
  const std::string digest = reference_sha256(content);
  EXPECT_EQ(testing::reference_sha256_of_file(dest), digest);
  // The final manifest is compared as exact text: version, URL, total size and SHA-256 digest in
  // that order with no spaces, so any change to its format shows here.
  EXPECT_EQ(read_file(final_manifest), "{\"version\":1,\"url\":\"" + server.url() +
                                           "\",\"total_size\":" + std::to_string(content.size()) +
                                           ",\"digest\":\"" + digest + "\"}");
  EXPECT_FALSE(std::filesystem::exists(part));
  EXPECT_FALSE(std::filesystem::exists(part_manifest));
  // The temporary file the final manifest goes through must not remain after success.
  EXPECT_FALSE(std::filesystem::exists(dir / "book.cbz.tandrel-ude.json.tmp"));
  EXPECT_EQ(sorted(requested_ranges(server)), sorted(piece_texts(content.size())));
}

TEST_F(DownloadTest, IntactDestinationIsReportedWithoutAnyRequest) {
  const std::string content = pattern_bytes(100000);
  TestHttpServer server(content);
  // The first call writes the destination and final manifest; the request count after it is the
  // baseline for the short cut.
  ASSERT_TRUE(download(server.url()).result.ok());
  const std::size_t requests = server.request_count();
  // Stale side files are planted to show that the short cut removes them too.
  write_file(part, "stale");
  write_file(part_manifest, "{}");

  auto again = download(server.url());
  ASSERT_TRUE(again.result.ok()) << again.text();
  EXPECT_EQ(*again.result, (DownloadTotals{100000, 100000}));
  // The short cut reports the total and a single full progress without any request.
  EXPECT_EQ(again.calls, (std::vector<std::string>{"total 100000", "progress 100000"}));
  EXPECT_EQ(server.request_count(), requests);
  EXPECT_FALSE(std::filesystem::exists(part));
  EXPECT_FALSE(std::filesystem::exists(part_manifest));

  std::string altered = content;
  // Flipping one bit keeps the size but changes the digest, so the final manifest no longer
  // matches and a real download must follow.
  altered[500] = static_cast<char>(altered[500] ^ 1);
  write_file(dest, altered);
  auto third = download(server.url());
  ASSERT_TRUE(third.result.ok()) << third.text();
  EXPECT_GT(server.request_count(), requests);
  EXPECT_EQ(read_file(dest), content);
}

TEST_F(DownloadTest, StaleDirectoryInPlaceOfTheDestinationFailsWithBothTexts) {
  TestHttpServer server("hello world");
  std::filesystem::create_directories(dest / "inside");
  auto outcome = download(server.url());
  // The text names the rename error in parentheses and then the failure to replace the stale
  // destination.
  EXPECT_EQ(outcome.text(),
            "failed to replace stale destination after rename error (Is a directory (os error "
            "21)): Is a directory (os error 21)");
  // Neither the directory nor the finished part file is removed on this failure, so the downloaded
  // bytes stay in the part file.
  EXPECT_TRUE(std::filesystem::is_directory(dest / "inside"));
  EXPECT_EQ(read_file(part), "hello world");
}

TEST_F(DownloadTest, LinkPlantedAtASideFileFailsTheDownloadAndNothingIsWrittenThroughIt) {
  struct Case {
    std::filesystem::path link;
    bool fails;
  };
  // Each case plants a link to victim at one side file; fails says whether the download must then
  // stop with the system's error for a refused symbolic link.
  const Case cases[] = {
      {part, true},
      {dir / "book.cbz.part.json.tmp", true},
      // The final manifest is best effort: the download stands without it.
      {dir / "book.cbz.tandrel-ude.json.tmp", false},
      // Replaced by a rename or removed first: the link goes, never its target.
      {part_manifest, false},
      {final_manifest, false},
  };
  const std::string content = pattern_bytes(5000);
  TestHttpServer server(content);
  const std::filesystem::path victim = dir / "victim";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.link.filename().string());
    // remove_all clears the destination even when an earlier round left a directory or file there.
    std::filesystem::remove_all(dir / "book.cbz");
    for (const auto& side : {part, part_manifest, final_manifest}) std::filesystem::remove(side);
    // victim is rewritten each round so any write through this round's link shows up.
    write_file(victim, "keep");
    std::filesystem::create_symlink(victim, c.link);
    auto outcome = download(server.url());
    if (c.fails) {
      EXPECT_EQ(outcome.text(), "Too many levels of symbolic links (os error 40)");
    } else {
      EXPECT_EQ(outcome.text(), "ok");
      EXPECT_EQ(read_file(dest), content);
    }
    // Whether or not the download failed, victim must still read keep.
    EXPECT_TRUE(read_file(victim) == "keep") << "written through the link";
    std::filesystem::remove(c.link);
  }
}

TEST_F(DownloadTest, TaskHeadersReachEveryRequestAndBadOnesNone) {
  TestHttpServer server(pattern_bytes(5000));
  DownloadArgs args;
  // The lowercase user-agent must replace the client's own User-Agent rather than add a second
  // one; the value holding a newline must be dropped while the empty value is still sent.
  args.headers = {{"user-agent", "Custom/1"}, {"X-Bad", "a\nb"}, {"X-Good", "ok"}, {"X-Empty", ""}};
  ASSERT_TRUE(download(server.url(), args).result.ok());
  const auto requests = server.requests();
  // 5000 bytes over the default eight connections make eight pieces; the HEAD gave the size, so no
  // range probe is counted.
  ASSERT_EQ(requests.size(), 9u);  // HEAD and eight pieces
  for (const LoggedRequest& r : requests) {
    SCOPED_TRACE(r.method + " " + r.header("Range").value_or(""));
    EXPECT_EQ(r.header_count("User-Agent"), 1u);
    EXPECT_EQ(r.header("User-Agent"), "Custom/1");
    EXPECT_EQ(r.header_count("X-Bad"), 0u);
    EXPECT_EQ(r.header("X-Good"), "ok");
    EXPECT_EQ(r.header("X-Empty"), "");
  }
}

TEST_F(DownloadTest, StopAlreadySetStillProbesAndPreparesThePartFile) {
  TestHttpServer server(pattern_bytes(4000));
  DownloadArgs args;
  // With the flag already set, the probe, the total callback and the sizing of the part file still
  // happen before the stop is seen, and no progress is reported.
  args.stop = new_task_stop_flag();
  args.stop->store(true);
  auto outcome = download(server.url(), args);
  EXPECT_EQ(outcome.text(), "cancelled");
  EXPECT_EQ(outcome.calls, std::vector<std::string>{"total 4000"});
  // The part file is sized to the full total before any piece is fetched.
  EXPECT_EQ(std::filesystem::file_size(part), 4000u);
}

TEST_F(DownloadTest, StopEndsAStalledSizeProbe) {
  TestHttpServer server(pattern_bytes(4000));
  // Every request stalls, so the HEAD never returns and the total callback is never reached.
  server.set_fault(HttpFault::Stall);  // the HEAD gets no answer at all
  DownloadArgs args;
  args.stop = new_task_stop_flag();
  auto running = download_async(server.url(), args);
  // Waiting for the stall first makes the stop land while the probe is blocked, not before it
  // starts.
  ASSERT_TRUE(testing::wait_until([&] { return server.stalled_count() == 1; }));
  args.stop->store(true);
  auto outcome = finish(running);
  EXPECT_EQ(outcome.text(), "cancelled");
  EXPECT_TRUE(outcome.calls.empty());
}

TEST_F(DownloadTest, ProbeThatFailsAtOnceWhileAStopIsPendingIsAFailure) {
  // Only the stop check's own cut is a stop; what the server or the network did is not.
  struct Case {
    const char* name;
    HttpFault head_fault;
    HttpFault get_fault;
    std::string raw;
    bool refused;
    std::string path = "/file";
  };
  // Each case fails the probe at once: nothing listening on the port, a URL with a space, a
  // refused HEAD with a GET that ignores ranges, and a reply that is not HTTP.
  const Case cases[] = {
      {"refused connection", HttpFault::None, HttpFault::None, "", true},
      {"url that cannot be sent", HttpFault::None, HttpFault::None, "", false, "/a file"},
      {"head 405, get 200", HttpFault::HeadNotAllowed, HttpFault::IgnoreRange, "", false},
      {"range probe gets no http answer", HttpFault::HeadWithoutLength, HttpFault::RawReply,
       "not http at all\r\n\r\n", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TestHttpServer server(pattern_bytes(4000));
    server.set_fault_rule(
        [&](const LoggedRequest& r) { return r.method == "HEAD" ? c.head_fault : c.get_fault; });
    server.set_raw_reply(c.raw);
    const std::string url =
        c.refused ? "http://127.0.0.1:" + std::to_string(testing::free_loopback_port()) + c.path
                  : server.url(c.path);
    // The run without a stop gives the reference text, which must be a real failure, neither
    // success nor cancelled.
    const std::string unstopped = download(url).text();
    ASSERT_NE(unstopped, "ok");
    ASSERT_NE(unstopped, "cancelled");
    DownloadArgs args;
    args.stop = new_task_stop_flag();
    args.stop->store(true);
    auto outcome = download(url, args);
    ASSERT_FALSE(outcome.result.ok());
    // A pending stop must not turn these failures into a cancellation: the kind stays Other.
    EXPECT_EQ(outcome.result.error().kind(), ErrorKind::Other);
    if (c.refused) {
      // libcurl's text carries the milliseconds the attempt took.
      const std::string prefix = unstopped.substr(0, unstopped.find(" after "));
      EXPECT_TRUE(outcome.text().starts_with(prefix)) << outcome.text();
      EXPECT_NE(outcome.text(), "cancelled");
    } else {
      EXPECT_EQ(outcome.text(), unstopped);
    }
    // No total callback fires, since the probe never produced a size.
    EXPECT_TRUE(outcome.calls.empty());
  }
}

// --- Resume from the part manifest ---------------------------------------------------------

class ResumeTest : public testing::DownloadFixture {
 protected:
  const std::string content = pattern_bytes(80000, 7);
  const std::vector<std::string> pieces = piece_texts(content.size());  // 8 of 10000 bytes

  // Piece i covers bytes i*10000 to i*10000+9999, e.g. piece 3 is 30000-39999; this matches the
  // plan only while content is 80000 bytes over eight connections.
  std::string piece_bytes(std::size_t i) const { return content.substr(i * 10000, 10000); }

  // A part manifest for this download listing these pieces with these digests.
  std::string manifest_text(const std::vector<HttpPartManifestPiece>& listed,
                            const std::string& url, std::uint64_t total = 80000,
                            std::uint64_t piece_count = 8) const {
    // The version stays at HttpPartManifest's default; url, total and piece count must match the
    // download for its pieces to be reused.
    HttpPartManifest m;
    m.url = url;
    m.total_size = total;
    m.piece_count = piece_count;
    m.completed_pieces = listed;
    return write_http_part_manifest(m);
  }
  // The part file holding the real bytes of the listed pieces and zeros elsewhere.
  void write_part_file(const std::vector<std::size_t>& kept, std::size_t length = 80000) const {
    std::string bytes(80000, '\0');
    for (std::size_t i : kept) bytes.replace(i * 10000, 10000, piece_bytes(i));
    // resize either drops the tail for a shorter file or pads with Z bytes for a longer one, e.g.
    // 80001 adds one Z.
    bytes.resize(length, 'Z');
    write_file(part, bytes);
  }
  std::vector<std::string> pieces_except(const std::vector<std::size_t>& kept) const {
    std::vector<std::string> out;
    for (std::size_t i = 0; i < pieces.size(); ++i) {
      // Pieces absent from kept are returned sorted, ready to compare with sorted requested
      // ranges.
      if (std::find(kept.begin(), kept.end(), i) == kept.end()) out.push_back(pieces[i]);
    }
    return sorted(out);
  }
};

TEST_F(ResumeTest, KeptPiecesAreNotRequestedAgain) {
  TestHttpServer server(content);
  write_part_file({0, 3});
  // Piece 0 is listed with SHA-256, piece 3 with FNV-1a, and index 12 lies past the eight pieces;
  // both real pieces must be kept, the other six fetched, and index 12 ignored without failing.
  write_file(part_manifest, manifest_text({{0, reference_sha256(piece_bytes(0))},
                                           {3, reference_fnv1a64(piece_bytes(3))},
                                           {12, reference_sha256(piece_bytes(0))}},
                                          server.url()));
  auto outcome = download(server.url());
  ASSERT_TRUE(outcome.result.ok()) << outcome.text();
  EXPECT_EQ(sorted(requested_ranges(server)), pieces_except({0, 3}));
  EXPECT_EQ(read_file(dest), content);
}

TEST_F(ResumeTest, FnvDigestIsAcceptedAndRewrittenAsSha256) {
  TestHttpServer server(content);
  server.set_fault_rule([](const LoggedRequest& r) {
    // Stalling piece 5 holds the download open so the rewritten manifest can be read before the
    // stop.
    return r.header("Range") == "bytes=50000-59999" ? HttpFault::Stall : HttpFault::None;
  });
  write_part_file({3});
  write_file(part_manifest, manifest_text({{3, reference_fnv1a64(piece_bytes(3))}}, server.url()));
  DownloadArgs args;
  args.stop = new_task_stop_flag();
  auto running = download_async(server.url(), args);
  // Seven listed pieces means every piece but the stalled 5 has finished, with 3 carried over from
  // the old manifest.
  EXPECT_TRUE(wait_for_listed({0, 1, 2, 3, 4, 6, 7}));
  args.stop->store(true);
  EXPECT_EQ(finish(running).text(), "cancelled");
  auto stored = stored_part_manifest();
  ASSERT_TRUE(stored.has_value());
  ASSERT_EQ(stored->completed_pieces.size(), 7u);
  // Listed in ascending order, index 3 sits at position 3, and its FNV digest must now be stored
  // as SHA-256.
  EXPECT_EQ(stored->completed_pieces[3],
            (HttpPartManifestPiece{3, reference_sha256(piece_bytes(3))}));
  EXPECT_EQ(sorted(requested_ranges(server)), pieces_except({3}));
}

TEST_F(ResumeTest, ManifestOfAnotherDownloadIsIgnoredAndRemoved) {
  struct Case {
    const char* name;
    std::string url_suffix;
    std::uint64_t total;
    std::uint64_t piece_count;
    std::uint8_t version;
    bool kept;
  };
  // Only the matching version-2 manifest is reused; another URL, size, piece count or version 1
  // discards it together with every piece.
  const Case cases[] = {
      {"matching", "", 80000, 8, 2, true},    {"other url", "?v=2", 80000, 8, 2, false},
      {"other size", "", 80001, 8, 2, false}, {"other piece count", "", 80000, 4, 2, false},
      {"version 1", "", 80000, 8, 1, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TestHttpServer server(content);
    server.set_fault_rule([](const LoggedRequest& r) {
      // Every GET stalls, so the number of stalls equals the number of pieces left to fetch.
      return r.method == "GET" ? HttpFault::Stall : HttpFault::None;
    });
    // All eight pieces hold real bytes in the part file, but only 0 to 3 are listed.
    write_part_file({0, 1, 2, 3, 4, 5, 6, 7});
    std::vector<HttpPartManifestPiece> listed;
    for (std::uint64_t i = 0; i < 4; ++i) listed.push_back({i, reference_sha256(piece_bytes(i))});
    HttpPartManifest m;
    m.version = c.version;
    m.url = server.url() + c.url_suffix;
    m.total_size = c.total;
    m.piece_count = c.piece_count;
    m.completed_pieces = listed;
    write_file(part_manifest, write_http_part_manifest(m));

    // Every piece to fetch stalls; once all have asked, the files show what was kept.
    DownloadArgs args;
    args.stop = new_task_stop_flag();
    auto running = download_async(server.url(), args);
    // A kept manifest leaves four of eight pieces to fetch; a discarded one leaves all eight.
    const std::size_t fetched = c.kept ? 4 : 8;
    EXPECT_TRUE(testing::wait_until([&] { return server.stalled_count() == fetched; }));
    args.stop->store(true);
    EXPECT_EQ(finish(running).text(), "cancelled");
    EXPECT_EQ(requested_ranges(server).size(), fetched);
    EXPECT_EQ(std::filesystem::exists(part_manifest), c.kept);
    const std::string stored = read_file(part);
    ASSERT_EQ(stored.size(), 80000u);
    // When the manifest is discarded, the part file is reset to 80000 zero bytes rather than
    // keeping the unlisted data.
    EXPECT_EQ(stored.substr(0, 10000) == piece_bytes(0), c.kept);
    if (!c.kept) {
      EXPECT_EQ(stored, std::string(80000, '\0'));
    }
  }
}

// One extra byte: the file is cut back to 80000 and every listed piece still verifies, so nothing
// is fetched.
TEST_F(ResumeTest, LongerPartFileIsCutAndItsPiecesKept) {
  TestHttpServer server(content);
  write_part_file({0, 1, 2, 3, 4, 5, 6, 7}, 80001);
  std::vector<HttpPartManifestPiece> listed;
  for (std::uint64_t i = 0; i < 8; ++i) listed.push_back({i, reference_sha256(piece_bytes(i))});
  write_file(part_manifest, manifest_text(listed, server.url()));
  DownloadArgs args;
  args.stop = new_task_stop_flag();
  args.stop->store(true);  // with nothing to fetch the flag is never read
  auto outcome = download(server.url(), args);
  ASSERT_TRUE(outcome.result.ok()) << outcome.text();
  EXPECT_TRUE(requested_ranges(server).empty());
  // With every piece kept the calls are just the total and one full progress report.
  EXPECT_EQ(outcome.calls, (std::vector<std::string>{"total 80000", "progress 80000"}));
  EXPECT_EQ(read_file(dest), content);
}

TEST_F(ResumeTest, ShorterPartFileStartsEveryPieceOver) {
  TestHttpServer server(content);
  // One byte short: the listed pieces are not trusted and all eight are fetched again.
  write_part_file({0, 1, 2, 3, 4, 5, 6, 7}, 79999);
  std::vector<HttpPartManifestPiece> listed;
  for (std::uint64_t i = 0; i < 8; ++i) listed.push_back({i, reference_sha256(piece_bytes(i))});
  write_file(part_manifest, manifest_text(listed, server.url()));
  auto outcome = download(server.url());
  ASSERT_TRUE(outcome.result.ok()) << outcome.text();
  EXPECT_EQ(sorted(requested_ranges(server)), sorted(pieces));
  EXPECT_EQ(read_file(dest), content);
}

TEST_F(ResumeTest, FileReplacedOnTheServerAtTheSameSizeStartsOver) {
  // A pause with pieces 0 to 3 kept; before the resume the server's file may have been
  // replaced by another of the same size, which its ETag (else Last-Modified) tells.
  struct Case {
    const char* name;
    std::vector<std::string> before;  // validator headers while paused
    std::vector<std::string> after;   // and at the resume
    std::optional<std::string> kept_validator;
    bool replaced;  // the resume is served other bytes
    bool kept;      // the resume keeps pieces 0 to 3
  };
  const std::string monday = "Last-Modified: Mon, 03 Jun 2024 10:00:00 GMT";
  const std::string tuesday = "Last-Modified: Tue, 04 Jun 2024 10:00:00 GMT";
  // kept_validator is what the paused manifest stores: the ETag when present, else the
  // Last-Modified value without its header name; a validator missing at the resume counts as a
  // change, and a weak ETag is kept with its W/ prefix.
  const Case cases[] = {
      {"new etag", {"ETag: \"v1\""}, {"ETag: \"v2\""}, "\"v1\"", true, false},
      {"new last-modified", {monday}, {tuesday}, "Mon, 03 Jun 2024 10:00:00 GMT", true, false},
      {"etag before last-modified",
       {"ETag: \"v1\"", monday},
       {"ETag: \"v1\"", tuesday},
       "\"v1\"",
       false,
       true},
      {"validator gone", {"ETag: \"v1\""}, {}, "\"v1\"", true, false},
      {"same etag", {"ETag: W/\"v1\""}, {"ETag: W/\"v1\""}, "W/\"v1\"", false, true},
      {"no validator", {}, {}, std::nullopt, false, true},
  };
  const std::string replacement = pattern_bytes(content.size(), 8);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (const auto& file : {dest, part, part_manifest, final_manifest}) {
      std::filesystem::remove(file);
    }
    TestHttpServer server(content);
    server.set_extra_reply_headers(c.before);
    // Pieces 4 to 7 stall so the pause has exactly pieces 0 to 3 finished.
    const std::vector<std::string> stalled(pieces.begin() + 4, pieces.end());
    server.set_fault_rule([&](const LoggedRequest& r) {
      const auto range = testing::range_of(r);
      const bool stall = range && std::count(stalled.begin(), stalled.end(), *range) > 0;
      return stall ? HttpFault::Stall : HttpFault::None;
    });
    DownloadArgs args;
    args.stop = new_task_stop_flag();
    auto running = download_async(server.url(), args);
    EXPECT_TRUE(wait_for_listed({0, 1, 2, 3}));
    EXPECT_TRUE(testing::wait_until([&] { return server.stalled_count() == 4; }));
    args.stop->store(true);
    ASSERT_EQ(finish(running).text(), "cancelled");
    const auto paused = stored_part_manifest();
    ASSERT_TRUE(paused.has_value());
    EXPECT_EQ(paused->validator, c.kept_validator);

    // The replacement has the same size but another seed, so only a validator can reveal it.
    const std::string now = c.replaced ? replacement : content;
    // The fault is cleared and the paused run's stalled requests released before the resume
    // starts.
    server.set_fault(HttpFault::None);
    server.release_stalls();
    server.set_body(now);
    server.set_extra_reply_headers(c.after);
    // Ranges requested before the resume are counted so that only the resume's own requests are
    // compared.
    const std::size_t earlier = requested_ranges(server).size();
    auto resumed = download(server.url());
    ASSERT_TRUE(resumed.result.ok()) << resumed.text();
    EXPECT_TRUE(read_file(dest) == now) << "the destination mixes two versions";
    const auto ranges = requested_ranges(server);
    const std::vector<std::string> fetched(ranges.begin() + static_cast<long>(earlier),
                                           ranges.end());
    EXPECT_EQ(sorted(fetched), c.kept ? pieces_except({0, 1, 2, 3}) : sorted(pieces));
  }
}

}  // namespace
}  // namespace tandrel

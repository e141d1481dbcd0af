// The remote ops store through the running service.
#include "library/remote_ops.h"

#include <gtest/gtest.h>

#include <string>

#include "base/text.h"
#include "library/content_fixture.h"
#include "support/byte_text.h"

namespace tandrel::testing {
namespace {

class RemoteOpsRoutes : public ContentFixture {};

TEST_F(RemoteOpsRoutes, BeforeAnySaveTheManifestIsNullAndTheMetaZero) {
  EXPECT_EQ(get("/content/remote-ops/manifest").body, "null");
  EXPECT_EQ(get("/content/remote-ops/meta").body, R"({"sequence":0,"syncedAt":0})");
}

// A save is applied when its sequence is above the stored one or is not positive. A sequence that
// is missing, a string, or too large for int64 counts as 0, so it is always applied. The sequence
// is found even inside a nested object. After that INT64_MAX is stored, the same value is not
// newer and is refused. Non-JSON text reads as sequence 0, so it too is applied.
TEST_F(RemoteOpsRoutes, OnlyASequenceNewerThanTheStoredOneOrNotPositiveIsApplied) {
  struct Case {
    std::string body;
    bool applied;
    std::string stored_sequence;
  };
  const Case cases[] = {
      {R"({"sequence":4,"ops":[1]})", true, "4"},
      {R"({"sequence":4,"ops":[2]})", false, "4"},
      {R"({"sequence":3})", false, "4"},
      {R"({"sequence":5, "x": "y"})", true, "5"},
      {R"({"sequence":0})", true, "0"},
      {R"({"sequence":1})", true, "1"},
      {R"({"sequence":-7})", true, "-7"},
      {R"({"sequence":"9"})", true, "0"},
      {R"({"sequence":99999999999999999999})", true, "0"},
      {R"({"nested":{"sequence":9223372036854775807}})", true, "9223372036854775807"},
      {R"({"sequence":9223372036854775807})", false, "9223372036854775807"},
      {R"({})", true, "0"},
      {"not json at all; '\n.shell echo x\n", true, "0"},
  };
  // Tracks the last applied body. A refused save still answers with 200, carrying the manifest
  // kept from before.
  std::string manifest = "null";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    const HttpReply reply = post("/content/remote-ops/save", c.body);
    ASSERT_EQ(reply.status, 200) << reply.body;
    // The reply is trimmed, so the expected manifest drops the trailing newline of the last case.
    if (c.applied) manifest = c.body.substr(0, c.body.find_last_not_of('\n') + 1);
    EXPECT_EQ(reply.body, manifest);
    EXPECT_EQ(get("/content/remote-ops/manifest").body, manifest);
    // The stored sequence changes only when a save is applied. Case 2, with sequence 4 and new
    // ops, leaves "4" and the earlier manifest in place.
    EXPECT_EQ(sql("SELECT value FROM remote_ops_store WHERE key = 'sequence';"), c.stored_sequence);
    const std::string meta = get("/content/remote-ops/meta").body;
    // `syncedAt` is read from the store rather than predicted, so the meta reply must echo exactly
    // what was written.
    EXPECT_EQ(meta, "{\"sequence\":" + c.stored_sequence + ",\"syncedAt\":" +
                        sql("SELECT value FROM remote_ops_store WHERE key = 'synced_at';") + "}");
  }
}

// The manifest row keeps the whole body after lossy UTF-8 conversion, whitespace included. Only
// the reply is trimmed, and a blank body answers null.
TEST_F(RemoteOpsRoutes, TheBodyIsStoredWholeAndAnsweredTrimmed) {
  const std::string big = "{\"sequence\":0,\"blob\":\"" + std::string(1 << 20, 'z') + "\"}";
  const std::string bodies[] = {"", " \n\t ", "  {\"a\":1}\n", big, "\xff\xfe"};
  for (const std::string& body : bodies) {
    SCOPED_TRACE(body.substr(0, 20));
    const HttpReply reply = post("/content/remote-ops/save", body);
    ASSERT_EQ(reply.status, 200);
    // Comparing hex makes whitespace and replaced bytes visible exactly, which a plain text
    // comparison through sql() could blur.
    EXPECT_EQ(sql("SELECT hex(value) FROM remote_ops_store WHERE key = 'manifest';"),
              hex_of(utf8_lossy(body)));
    if (body == "" || body == " \n\t ") {
      EXPECT_EQ(reply.body, "null");
    }
  }
  EXPECT_EQ(post("/content/remote-ops/save", "  {\"a\":1}\n").body, "{\"a\":1}");
  // Each of the two invalid bytes comes back as its own three-byte replacement sequence, matching
  // `utf8_lossy` above.
  EXPECT_EQ(post("/content/remote-ops/save", "\xff\xfe").body, "\xef\xbf\xbd\xef\xbf\xbd");
}

}  // namespace
}  // namespace tandrel::testing

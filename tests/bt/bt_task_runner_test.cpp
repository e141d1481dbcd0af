// What the download engine takes from the BitTorrent client: magnet links as task urls, and
// the failure text of a BitTorrent task.
#include "bt/bt_task_runner.h"

#include <gtest/gtest.h>

#include "ude/bt_tasks.h"
#include "ude/task_urls.h"

namespace tandrel {
namespace {

TEST(BtTaskHooks, TaskUrlsAcceptExactlyTheMagnetLinksTheParserReads) {
  const BtTaskHooks hooks = bt_client_task_hooks();
  struct Case {
    std::string url;
    bool accepted;
  };
  const Case cases[] = {
      {"magnet:?xt=urn:btih:0123456789abcdef0123456789abcdef01234567", true},
      {" \u00a0magnet:?xt=urn:btih:\n", true},  // trimmed first; an empty hash fails later
      {"magnet:?xt=urn:btih:ABC&dn=x&tr=udp://t:1", true},
      {"magnet:?dn=x&tr=y", false},
      {"MAGNET:?xt=urn:btih:abc", false},
      {"magnet:?xt=urn:btih:a b", false},
      {"magnet:xt=urn:btih:abc", false},
      {"http://127.0.0.1/f", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    EXPECT_EQ(is_supported_task_url(c.url, hooks), c.accepted);
    if (c.url.starts_with("magnet")) {
      EXPECT_FALSE(is_supported_task_url(c.url));
    }
  }
  EXPECT_EQ(bt_failure_message("no peers found from trackers"),
            "bt download failed: no peers found from trackers");
}

}  // namespace
}  // namespace tandrel

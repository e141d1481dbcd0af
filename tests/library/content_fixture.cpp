/*
 * Gives the content route tests a shared running service whose content tables are emptied before
 * each case, plus a helper that reads an integer from a reply body.
 */
#include "library/content_fixture.h"

#include "core/json.h"

namespace tandrel::testing {

void ContentFixture::SetUp() {
  // A missing service fails the case before exec runs.
  ASSERT_NE(service_, nullptr);
  exec(
      "DELETE FROM curated_comics; DELETE FROM curated_comic_pages; DELETE FROM novels; "
      "DELETE FROM novel_chapters; DELETE FROM novel_progress; DELETE FROM reading_sessions; "
      "DELETE FROM content_catalog_meta; DELETE FROM music_albums; DELETE FROM music_tracks; "
      "DELETE FROM wallpapers; DELETE FROM remote_ops_store; DELETE FROM novel_bookmarks;");
}

std::int64_t reply_number(const std::string& body, std::string_view key) {
  return json_get_i64(body, key).value_or(0);
}

}  // namespace tandrel::testing

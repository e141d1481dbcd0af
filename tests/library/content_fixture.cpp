#include "library/content_fixture.h"

#include "core/db.h"
#include "core/json.h"

namespace tandrel::testing {

Service* ContentFixture::service_ = nullptr;

void ContentFixture::SetUpTestSuite() { service_ = Service::start().release(); }

void ContentFixture::TearDownTestSuite() {
  delete service_;
  service_ = nullptr;
}

void ContentFixture::SetUp() {
  ASSERT_NE(service_, nullptr);
  exec(
      "DELETE FROM curated_comics; DELETE FROM curated_comic_pages; DELETE FROM novels; "
      "DELETE FROM novel_chapters; DELETE FROM novel_progress; DELETE FROM reading_sessions; "
      "DELETE FROM content_catalog_meta; DELETE FROM music_albums; DELETE FROM music_tracks; "
      "DELETE FROM wallpapers; DELETE FROM remote_ops_store; DELETE FROM novel_bookmarks;");
}

std::string ContentFixture::query(std::string_view sql) {
  auto result = sqlite_query(service_->db_path(), sql);
  EXPECT_TRUE(result.ok()) << result.error().display();
  return result.ok() ? result->value_or("") : "";
}

void ContentFixture::exec(std::string_view sql) {
  const Status status = sqlite_exec(service_->db_path(), sql);
  ASSERT_TRUE(status.ok()) << status.error().display();
}

std::int64_t reply_number(const std::string& body, std::string_view key) {
  return json_get_i64(body, key).value_or(0);
}

std::string hex_of(std::string_view bytes) {
  static constexpr char DIGITS[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : bytes) {
    out += DIGITS[c >> 4];
    out += DIGITS[c & 15];
  }
  return out;
}

std::string percent_encoded(std::string_view bytes) {
  static constexpr char DIGITS[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : bytes) {
    out += '%';
    out += DIGITS[c >> 4];
    out += DIGITS[c & 15];
  }
  return out;
}

}  // namespace tandrel::testing

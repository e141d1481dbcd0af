/*
 * Builds what the library tests compare against: exact reply bytes, JSON string literals and error
 * replies. It holds one shared table of hostile texts, built once. Its TearDown fails a case if
 * the marker file named in the dot-line text exists.
 */
#include "library/library_fixture.h"

#include <filesystem>

#include "core/http.h"
#include "core/json.h"

namespace tandrel::testing {

std::string reply_bytes(int status, std::string_view body) {
  return build_http_reply(static_cast<std::uint16_t>(status), body);
}

std::string error_reply(int status, std::string_view message) {
  return reply_bytes(status, "{\"error\":\"" + json_escape(message) + "\"}");
}

std::string json_text(std::string_view text) { return "\"" + json_escape(text) + "\""; }

std::string hostile_marker_path() {
  return (std::filesystem::temp_directory_path() / "tandrel-library-shell-ran").string();
}

const std::vector<HostileText>& hostile_texts() {
  // The static local is built once on first use and shared by every case that uses it.
  static const std::vector<HostileText> texts = [] {
    std::vector<HostileText> all;
    // stored is the raw text and json is its literal; refused starts false.
    auto add = [&](std::string name, std::string raw) {
      all.push_back({std::move(name), json_text(raw), raw, false});
    };
    add("quotes", "it's \"quoted\" ''");
    add("semicolon", "x'); DROP TABLE gallery_catalog_entries; --");
    add("dot line", "x\n.shell touch " + hostile_marker_path() + "\n.tables");
    add("backslash and controls", "a\\b\tc\r\n\x01");
    add("non-ASCII", "日本語 · ü");
    add("LIKE wildcards", "100% _x_");
    // The trailing quote puts a quote into the large text as well; large marks this last entry.
    add("one MiB", std::string(1 << 20, 'm') + "'");
    all.back().large = true;
    // Bytes that are not UTF-8 arrive as U+FFFD, each maximal invalid part as one.
    all.push_back({"invalid UTF-8",
                   "\"a\xff\xfe"
                   "b\"",
                   "a\xEF\xBF\xBD\xEF\xBF\xBD"
                   "b",
                   false});
    // The stored value is empty because a refused text is never read back.
    all.push_back({"NUL", "\"a\\u0000b\"", "", true});
    return all;
  }();
  return texts;
}

void LibraryTest::TearDown() {
  EXPECT_FALSE(std::filesystem::exists(hostile_marker_path())) << "a shell command ran";
}

}  // namespace tandrel::testing

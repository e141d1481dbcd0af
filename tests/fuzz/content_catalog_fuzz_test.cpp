// Random catalog texts through the sync's own readers: the array finder, the tags value and
// the word count must never crash, the finder must return a piece of its input that is a
// bracketed array, and the tags value must store its input or "[]", which SQLite reads (the
// real shell judges). Seeded.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "core/db.h"
#include "library/content_catalog.h"
#include "support/temp_dir.h"
#include "support/input_maker.h"

namespace tandrel {
namespace {

const std::vector<std::string_view> TOKENS = {
    "{",        "}",      "[",     "]",        "\"",           ":",         ",",
    " ",        "\n",     "\\",    "\\\"",     "\\u0000",      "\\ud800",   "null",
    "true",     "0",      "-1",    "01",       "1e400",        "\"music\"", "\"tracks\"",
    "\"tags\"", "\"id\"", "\"a\"", "\xC3\xA9", "\xE2\x80\xA8", "\xC2\xA0",  "\xFF",
    "\xE3\x80", "x",
};

// How many random texts go through the shell's judgement of tags (one child for all).
constexpr int TAGS_CHECKED = 2000;

bool within(std::string_view piece, std::string_view text) {
  return piece.data() >= text.data() && piece.data() + piece.size() <= text.data() + text.size();
}

TEST(ContentCatalogFuzz, ReadersOfRandomTextsStayWithinTheirRules) {
  testing::InputMaker maker(20261216, TOKENS);
  std::vector<std::string> texts;
  for (int i = 0; i < 20000; ++i) {
    const std::string text = maker.random_fragments(60);
    SCOPED_TRACE(text);
    for (std::string_view key : {"music", "tracks", "tags", "a"}) {
      const auto array = content_array_text(text, key);
      if (array) {
        ASSERT_TRUE(within(*array, text));
        ASSERT_GE(array->size(), 2u);
        ASSERT_EQ(array->front(), '[');
        ASSERT_EQ(array->back(), ']');
      }
    }
    ASSERT_LE(content_word_count(text), static_cast<std::int64_t>(text.size()));
    if (i < TAGS_CHECKED) texts.push_back("[" + text + "]");
  }
  // The tags value of each array-shaped text, judged by the real shell in one child: it is
  // the text itself or "[]", and SQLite reads it.
  std::string script;
  for (const std::string& text : texts) {
    script += "SELECT v IN (" + sql_statement("?, '[]'", {text}) +
              ") AND json_valid(v) FROM (SELECT " + content_tags_value(text).text() + " AS v);\n";
  }
  testing::TempDir dir;
  const auto verdicts = sqlite_query(dir / "tags.sqlite3", script);
  ASSERT_TRUE(verdicts.ok()) << verdicts.error().display();
  std::string every_one;
  for (std::size_t i = 0; i < texts.size(); ++i) every_one += i == 0 ? "1" : "\n1";
  EXPECT_EQ(verdicts->value_or(""), every_one);
}

}  // namespace
}  // namespace tandrel

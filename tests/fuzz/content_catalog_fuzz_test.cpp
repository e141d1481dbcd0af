// Random catalog texts through the sync's own readers: the array finder, the tags check and
// the word count must never crash, the finder must return a piece of its input that is a
// bracketed array, and the tags check must give back its input or "[]". Seeded.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "library/content_catalog.h"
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

bool within(std::string_view piece, std::string_view text) {
  return piece.data() >= text.data() && piece.data() + piece.size() <= text.data() + text.size();
}

TEST(ContentCatalogFuzz, ReadersOfRandomTextsStayWithinTheirRules) {
  testing::InputMaker maker(20261216, TOKENS);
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
    const std::string tags = content_tags_text(text);
    ASSERT_TRUE(tags == text || tags == "[]");
    ASSERT_LE(content_word_count(text), static_cast<std::int64_t>(text.size()));
  }
}

}  // namespace
}  // namespace tandrel

// Random and mutated texts through the magnet-link parser and the info-hash reader. They
// must never crash, a link must come exactly from a text with the magnet prefix and a btih
// parameter, and its JSON form must always be writable. Seeded, so every run sees the same
// input.
#include <cstdint>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "support/input_maker.h"

#include "bt/magnet.h"

namespace tandrel {
namespace {

const std::vector<std::string_view> FRAGMENTS = {
    "magnet:?",
    "MAGNET:?",
    "xt=urn:btih:",
    "xt=urn:BTIH:",
    "dn=",
    "tr=",
    "&",
    "&&",
    "=",
    "%",
    "%4",
    "%41",
    "%zz",
    "%C3%A9",
    "%FF",
    "%00",
    "+",
    "0123456789abcdef",
    "ABCDEF0123456789abcd",
    "http://127.0.0.1:1/announce",
    " ",
    "\t",
    "\xFF",
    "\xC3",
    "\xC3\xA9",
    "\xF0\x9F\x98\x80",
    std::string_view("\0", 1),
};

const std::vector<std::string> SEEDS = {
    "magnet:?xt=urn:btih:0123456789abcdef0123456789abcdef01234567&dn=A%20b&tr=http%3A%2F%2F"
    "127.0.0.1%3A1%2Fannounce&tr=",
    "magnet:?dn=x&xt=urn:btih:&xt=urn:btih:ABCDEFGHIJKLMNOPQRSTUVWXYZ234567",
    "magnet:?xt=urn:btih:",
};

// The parser's acceptance rule, restated: the prefix, then a parameter with the btih start.
bool names_a_link(std::string_view text) {
  if (!text.starts_with(MAGNET_PREFIX)) return false;
  std::string_view rest = text.substr(MAGNET_PREFIX.size());
  for (;;) {
    const std::size_t amp = rest.find('&');
    if (rest.substr(0, amp).starts_with("xt=urn:btih:")) return true;
    if (amp == std::string_view::npos) return false;
    rest.remove_prefix(amp + 1);
  }
}

TEST(MagnetFuzz, RandomAndMutatedTextsNeverCrashAndLinksComeOnlyFromMagnetTexts) {
  testing::InputMaker maker(16122026, FRAGMENTS);
  for (int i = 0; i < 6000; ++i) {
    const std::string text =
        i % 2 == 0 ? maker.random_fragments(25) : maker.mutated(SEEDS[maker.below(SEEDS.size())]);
    SCOPED_TRACE(text);
    const auto link = parse_magnet_link(text);
    EXPECT_EQ(link.has_value(), names_a_link(text));
    if (link) {
      const nlohmann::json json = magnet_link_to_json(*link);
      EXPECT_NO_THROW((void)json.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
      const auto hash = info_hash_from_text(link->info_hash);
      if (hash.ok()) {
        EXPECT_EQ(link->info_hash.size(), INFO_HASH_HEX_CHARS);
      }
    }
    (void)percent_decode_magnet_param(text);
    if (::testing::Test::HasFailure()) return;
  }
}

}  // namespace
}  // namespace tandrel

// support/input_maker.h: the random texts of the bounded random-input tests: runs of the
// reader's own fragments, and texts mutated by inserting a fragment, cutting a few bytes or
// replacing one byte. Seeded, so a failing run can be repeated.
#pragma once
#include <cstdint>
#include <random>
#include <span>
#include <string>
#include <string_view>

namespace tandrel::testing {

class InputMaker {
 public:
  InputMaker(std::uint32_t seed, std::span<const std::string_view> fragments)
      : rng_(seed), fragments_(fragments) {}

  // A number from 0 to n - 1.
  std::size_t below(std::size_t n) {
    return std::uniform_int_distribution<std::size_t>(0, n - 1)(rng_);
  }

  // Fewer than max_count fragments, joined.
  std::string random_fragments(std::size_t max_count) {
    std::string text;
    const std::size_t count = below(max_count);
    for (std::size_t i = 0; i < count; ++i) text += fragment();
    return text;
  }

  // text with one to max_edits edits.
  std::string mutated(std::string text, std::size_t max_edits = 3) {
    const std::size_t edits = 1 + below(max_edits);
    for (std::size_t i = 0; i < edits; ++i) {
      const std::size_t at = below(text.size() + 1);
      switch (below(3)) {
        case 0:
          text.insert(at, fragment());
          break;
        case 1:
          if (at < text.size()) text.erase(at, 1 + below(4));
          break;
        default:
          if (at < text.size()) text[at] = static_cast<char>(below(256));
      }
    }
    return text;
  }

 private:
  std::string_view fragment() { return fragments_[below(fragments_.size())]; }

  std::mt19937 rng_;
  std::span<const std::string_view> fragments_;
};

}  // namespace tandrel::testing

// support/input_maker.h: the random texts of the bounded random-input tests: runs of the
// reader's own fragments, random bytes, and texts mutated by inserting a fragment, cutting
// a few bytes, replacing one, cutting the text short or repeating a piece of it. Seeded, so
// a failing run can be repeated.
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

  // A number from 0 to n - 1 (0 when n is 0).
  std::size_t below(std::size_t n) {
    return std::uniform_int_distribution<std::size_t>(0, n == 0 ? 0 : n - 1)(rng_);
  }

  // Fewer than max_count fragments, joined.
  std::string random_fragments(std::size_t max_count) {
    std::string text;
    const std::size_t count = below(max_count);
    for (std::size_t i = 0; i < count; ++i) text += fragment();
    return text;
  }

  // Up to max bytes of any value.
  std::string random_bytes(std::size_t max) {
    std::string bytes(below(max + 1), '\0');
    for (char& c : bytes) c = random_byte();
    return bytes;
  }

  // text with one to max_edits edits.
  std::string mutated(std::string text, std::size_t max_edits = 3) {
    const std::size_t edits = 1 + below(max_edits);
    for (std::size_t i = 0; i < edits; ++i) {
      const std::size_t at = below(text.size() + 1);
      switch (below(6)) {
        case 0:
          text.insert(at, fragment());
          break;
        case 1:
          if (at < text.size()) text.erase(at, 1 + below(8));
          break;
        case 2:
          if (at < text.size()) text[at] = random_byte();
          break;
        case 3:
          // Rarer than the others, or few texts would keep their ends.
          if (below(3) == 0) text.resize(at);
          break;
        case 4:
          text.insert(at, std::string(below(20), random_byte()));
          break;
        default: {
          // A piece of the text repeated: nested or unterminated structures in bulk.
          const std::string piece = text.substr(below(text.size() + 1), below(16));
          std::string repeated;
          for (std::size_t n = below(200); n > 0; --n) repeated += piece;
          text.insert(at, repeated);
        }
      }
    }
    return text;
  }

  // A file's bytes (an archive, a package) with one to max_edits byte-level edits: a byte
  // replaced or one bit of it flipped, a few bytes cut or inserted, the file cut short.
  std::string mutated_bytes(std::string bytes, std::size_t max_edits = 6) {
    const std::size_t edits = 1 + below(max_edits);
    for (std::size_t i = 0; i < edits && !bytes.empty(); ++i) {
      const std::size_t at = below(bytes.size());
      switch (below(5)) {
        case 0:
          bytes[at] = random_byte();
          break;
        case 1:
          bytes[at] = static_cast<char>(bytes[at] ^ (1 << below(8)));
          break;
        case 2:
          bytes.erase(at, 1 + below(16));
          break;
        case 3:
          bytes.insert(at, std::string(1 + below(8), random_byte()));
          break;
        default:
          bytes.resize(at);
      }
    }
    return bytes;
  }

  // Random fragments, a mutated seed or mutated fragments, in equal shares.
  std::string next(std::span<const std::string_view> seeds, std::size_t max_fragments,
                   std::size_t max_edits = 4) {
    switch (below(3)) {
      case 0:
        return random_fragments(max_fragments);
      case 1:
        return mutated(std::string(seeds[below(seeds.size())]), max_edits);
      default:
        return mutated(random_fragments(max_fragments), max_edits);
    }
  }

 private:
  std::string_view fragment() {
    return fragments_.empty() ? std::string_view() : fragments_[below(fragments_.size())];
  }
  char random_byte() { return static_cast<char>(below(256)); }

  std::mt19937 rng_;
  std::span<const std::string_view> fragments_;
};

}  // namespace tandrel::testing

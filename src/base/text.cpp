/*
 * UTF-8 and text helpers. A strict decoder narrows the second byte's range for each lead byte,
 * refusing overlong forms, surrogates and values above U+10FFFF. Validation, lossy repair and
 * white-space trimming and splitting all rest on that decoder. Lowercasing and NFC go through ICU.
 * ASCII-only case helpers and strict integer parsers complete the set.
 */
#include "base/text.h"

#include <charconv>

#include <unicode/locid.h>
#include <unicode/normalizer2.h>
#include <unicode/unistr.h>

namespace tandrel {

// For example U+00A0 counts as white space and U+200B does not.
bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

namespace {

// Length of the sequence a lead byte starts, and the range its second byte must be in.
struct Lead {
  int length;
  unsigned char lo, hi;
};

// 0x80 to 0xC1 and 0xF5 and above never lead. The narrowed ranges for E0, ED, F0 and F4 refuse
// overlong forms, surrogates and values past U+10FFFF; for example ED A0 80 fails at its second
// byte.
std::optional<Lead> lead_of(unsigned char b) {
  if (b < 0x80) return Lead{1, 0, 0};
  if (b >= 0xC2 && b <= 0xDF) return Lead{2, 0x80, 0xBF};
  if (b == 0xE0) return Lead{3, 0xA0, 0xBF};
  if ((b >= 0xE1 && b <= 0xEC) || b == 0xEE || b == 0xEF) return Lead{3, 0x80, 0xBF};
  if (b == 0xED) return Lead{3, 0x80, 0x9F};
  if (b == 0xF0) return Lead{4, 0x90, 0xBF};
  if (b >= 0xF1 && b <= 0xF3) return Lead{4, 0x80, 0xBF};
  if (b == 0xF4) return Lead{4, 0x80, 0x8F};
  return std::nullopt;
}

// Number of bytes from pos that belong to a valid prefix of a sequence (at least 1), and
// whether the sequence is complete.
std::size_t scan_sequence(std::string_view s, std::size_t pos, bool& complete, char32_t& cp) {
  const auto b0 = static_cast<unsigned char>(s[pos]);
  complete = false;
  auto lead = lead_of(b0);
  if (!lead) return 1;
  if (lead->length == 1) {
    complete = true;
    cp = b0;
    return 1;
  }
  // The mask keeps the payload bits of the lead byte: five, four or three bits for two-, three-
  // and four-byte sequences.
  cp = b0 & (lead->length == 2 ? 0x1F : lead->length == 3 ? 0x0F : 0x07);
  std::size_t i = 1;
  for (; i < static_cast<std::size_t>(lead->length); ++i) {
    // A truncated or broken sequence returns the count of valid prefix bytes, so the lossy repair
    // replaces exactly that prefix.
    if (pos + i >= s.size()) return i;
    const auto b = static_cast<unsigned char>(s[pos + i]);
    const unsigned char lo = i == 1 ? lead->lo : 0x80;
    const unsigned char hi = i == 1 ? lead->hi : 0xBF;
    if (b < lo || b > hi) return i;
    cp = (cp << 6) | (b & 0x3F);
  }
  complete = true;
  return i;
}

bool is_white_space_at_end(std::string_view s, std::size_t& cut) {
  // Steps back over one code point ending at cut when it is white space.
  std::size_t start = cut;
  // Steps back over at most four bytes, stopping at the first byte that is not a continuation
  // byte.
  for (int back = 1; back <= 4 && start > 0; ++back) {
    --start;
    if ((static_cast<unsigned char>(s[start]) & 0xC0) != 0x80) break;
  }
  std::size_t pos = start;
  auto c = decode_utf8_at(s, pos);
  // The decoded sequence must end exactly at cut, so a stray continuation byte stops the trimming.
  if (c && pos == cut && is_white_space(*c)) {
    cut = start;
    return true;
  }
  return false;
}

}  // namespace

std::optional<char32_t> decode_utf8_at(std::string_view text, std::size_t& pos) {
  if (pos >= text.size()) return std::nullopt;
  bool complete = false;
  char32_t cp = 0;
  std::size_t n = scan_sequence(text, pos, complete, cp);
  if (!complete) return std::nullopt;
  pos += n;
  return cp;
}

// Encodes the value in one to four bytes by its size, for example U+00E9 as C3 A9.
void append_utf8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
}

std::string utf16_to_utf8_lossy(const std::vector<std::uint16_t>& units) {
  std::string out;
  for (std::size_t i = 0; i < units.size(); ++i) {
    const char32_t unit = units[i];
    // A high surrogate followed by a low one is combined, so D83D DE00 gives U+1F600; a surrogate
    // on its own becomes U+FFFD.
    if (unit >= 0xD800 && unit <= 0xDBFF && i + 1 < units.size() && units[i + 1] >= 0xDC00 &&
        units[i + 1] <= 0xDFFF) {
      append_utf8(out, 0x10000 + ((unit - 0xD800) << 10) + (units[i + 1] - 0xDC00));
      ++i;
    } else if (unit >= 0xD800 && unit <= 0xDFFF) {
      append_utf8(out, U'\uFFFD');
    } else {
      append_utf8(out, unit);
    }
  }
  return out;
}

bool is_valid_utf8(std::string_view bytes) {
  std::size_t pos = 0;
  while (pos < bytes.size()) {
    if (static_cast<unsigned char>(bytes[pos]) < 0x80) {
      ++pos;
      continue;
    }
    if (!decode_utf8_at(bytes, pos)) return false;
  }
  return true;
}

std::string utf8_lossy(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  std::size_t pos = 0;
  while (pos < bytes.size()) {
    const auto b = static_cast<unsigned char>(bytes[pos]);
    if (b < 0x80) {
      out += static_cast<char>(b);
      ++pos;
      continue;
    }
    bool complete = false;
    char32_t cp = 0;
    // Each invalid prefix is replaced by one U+FFFD; for example E2 82 41 gives U+FFFD and then
    // "A", because the prefix is two bytes long.
    std::size_t n = scan_sequence(bytes, pos, complete, cp);
    if (complete) {
      out.append(bytes.substr(pos, n));
    } else {
      out += "\xEF\xBF\xBD";
    }
    pos += n;
  }
  return out;
}

std::string_view trim_start_white_space(std::string_view text) {
  std::size_t pos = 0;
  while (pos < text.size()) {
    std::size_t next = pos;
    auto c = decode_utf8_at(text, next);
    if (!c || !is_white_space(*c)) break;
    pos = next;
  }
  return text.substr(pos);
}

std::string_view trim_end_white_space(std::string_view text) {
  std::size_t cut = text.size();
  // The loop body is empty because each test of the condition trims one code point.
  while (cut > 0 && is_white_space_at_end(text, cut)) {
  }
  return text.substr(0, cut);
}

std::string_view trim_white_space(std::string_view text) {
  return trim_end_white_space(trim_start_white_space(text));
}

std::vector<std::string_view> split_white_space(std::string_view text) {
  std::vector<std::string_view> words;
  std::size_t pos = 0;
  std::size_t word_start = std::string_view::npos;
  while (pos < text.size()) {
    std::size_t next = pos;
    auto c = decode_utf8_at(text, next);
    // An undecodable byte is stepped over alone and counts as part of a word.
    if (!c) next = pos + 1;
    const bool space = c && is_white_space(*c);
    if (space) {
      if (word_start != std::string_view::npos) {
        words.push_back(text.substr(word_start, pos - word_start));
        word_start = std::string_view::npos;
      }
    } else if (word_start == std::string_view::npos) {
      word_start = pos;
    }
    pos = next;
  }
  if (word_start != std::string_view::npos) words.push_back(text.substr(word_start));
  return words;
}

std::string to_lower_unicode(std::string_view text) {
  if (text.empty()) return std::string();
  icu::UnicodeString u = icu::UnicodeString::fromUTF8(
      icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
  // The root locale applies no language-specific casing rules.
  u.toLower(icu::Locale::getRoot());
  std::string out;
  u.toUTF8String(out);
  return out;
}

std::string nfc_normalized(std::string_view text) {
  if (text.empty()) return std::string();
  UErrorCode status = U_ZERO_ERROR;
  const icu::Normalizer2* nfc = icu::Normalizer2::getNFCInstance(status);
  // If ICU fails, the input is returned unchanged.
  if (U_FAILURE(status)) return std::string(text);
  const icu::UnicodeString u = icu::UnicodeString::fromUTF8(
      icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
  const icu::UnicodeString normalized = nfc->normalize(u, status);
  if (U_FAILURE(status)) return std::string(text);
  std::string out;
  normalized.toUTF8String(out);
  return out;
}

std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    // Only A to Z change, so bytes of multi-byte UTF-8 sequences are left untouched.
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

bool ascii_iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i];
    char y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

std::optional<std::int64_t> parse_i64_signed(std::string_view text) {
  // from_chars takes a '-' itself but no '+'; "+-5" must not pass.
  const bool plus = text.starts_with('+');
  if (plus) text.remove_prefix(1);
  // A '-' is accepted only when there is no '+', so "+5" gives 5, "-5" gives -5 and "+-5" fails
  // the digit check.
  const std::string_view digits = !plus && text.starts_with('-') ? text.substr(1) : text;
  if (digits.empty()) return std::nullopt;
  for (char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  std::int64_t value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  // An out-of-range value such as 9223372036854775808 makes from_chars report an error, which
  // gives nullopt.
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

std::optional<unsigned long long> parse_u64_plus(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  unsigned long long v = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    const unsigned d = static_cast<unsigned>(c - '0');
    // Overflow is checked before multiplying: at v = 1844674407370955161, the digit 5 gives the
    // maximum value and the digit 6 returns nullopt.
    if (v > (~0ULL - d) / 10) return std::nullopt;
    v = v * 10 + d;
  }
  return v;
}

// Any character that is not a hex digit gives -1.
int hex_digit_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace tandrel

/*
 * Decides whether a text is a download url the engine takes: a magnet link the BitTorrent hooks
 * accept, or an http or https url whose host passes the WHATWG host rules. parse_http_url
 * pre-processes the text, reads the scheme, skips slashes, cuts out the authority, drops userinfo
 * up to the last '@' and splits off a port found outside brackets. The host parser then checks a
 * bracketed IPv6 address, or percent-decodes the host, runs UTS #46 ToASCII through ICU, rejects
 * forbidden bytes and turns a host ending in a number into dotted IPv4. Only scheme, host and port
 * are filled in; path, query and fragment are not read.
 */
#include "ude/task_urls.h"

#include <unicode/uidna.h>

#include <algorithm>
#include <array>
#include <vector>

#include "base/text.h"
#include "ude/bt_tasks.h"

namespace tandrel {
namespace {

bool is_ascii_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_ascii_digit(char c) { return c >= '0' && c <= '9'; }
// Leans on hex_digit_value answering a negative value for any non-hex character.
bool is_ascii_hex(char c) { return hex_digit_value(c) >= 0; }

// Where the authority, and the host within it, end in a special url.
bool ends_authority(char c) { return c == '/' || c == '?' || c == '#' || c == '\\'; }

// Tested after decoding, so a host "a%2525" decodes once to "a%25" and its '%' rejects it.
bool is_forbidden_domain_byte(unsigned char c) {
  if (c <= 0x20 || c == 0x7f) return true;
  constexpr std::string_view FORBIDDEN = "#%/:<>?@[\\]^|";
  return FORBIDDEN.find(static_cast<char>(c)) != std::string_view::npos;
}

// The WHATWG pre-processing: C0 controls and spaces off both ends, tabs and newlines out.
std::string preprocess(std::string_view input) {
  // Only the two ends lose bytes up to 0x20; inner control bytes other than tab, CR and LF stay.
  while (!input.empty() && static_cast<unsigned char>(input.front()) <= 0x20) {
    input.remove_prefix(1);
  }
  while (!input.empty() && static_cast<unsigned char>(input.back()) <= 0x20) {
    input.remove_suffix(1);
  }
  std::string out;
  out.reserve(input.size());
  for (char c : input) {
    if (c != '\t' && c != '\n' && c != '\r') out += c;
  }
  return out;
}

// Always answers at least one part, a trailing dot giving an empty last one ("a.b." gives "a",
// "b", ""); the views point into text, which must outlive them.
std::vector<std::string_view> split_dots(std::string_view text) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  for (;;) {
    const std::size_t dot = text.find('.', start);
    parts.push_back(text.substr(start, dot == std::string_view::npos ? dot : dot - start));
    if (dot == std::string_view::npos) return parts;
    start = dot + 1;
  }
}

// One IPv4 part: "0x" hexadecimal, a leading 0 octal, else decimal; saturates far above
// 2^32 so that every too-large value stays too large.
std::optional<std::uint64_t> parse_ipv4_number(std::string_view part) {
  if (part.empty()) return std::nullopt;
  unsigned radix = 10;
  if (part.size() >= 2 && part[0] == '0' && (part[1] == 'x' || part[1] == 'X')) {
    radix = 16;
    part.remove_prefix(2);
  } else if (part.size() >= 2 && part[0] == '0') {
    radix = 8;
    part.remove_prefix(1);
  }
  // Clamping at 2^40 keeps value * 16 plus a digit inside 64 bits, and a clamped value still fails
  // every IPv4 range check.
  constexpr std::uint64_t CAP = std::uint64_t{1} << 40;
  std::uint64_t value = 0;
  for (char c : part) {
    const bool digit = radix == 16  ? is_ascii_hex(c)
                       : radix == 8 ? (c >= '0' && c <= '7')
                                    : is_ascii_digit(c);
    if (!digit) return std::nullopt;
    // hex_digit_value also gives decimal and octal digits their values, so "0x1F" gives 31 and
    // "017" gives 15.
    value = std::min(CAP, value * radix + static_cast<unsigned>(hex_digit_value(c)));
  }
  return value;
}

// A trailing dot is dropped first; then "a.1" ends in a number, and so does "a.09" since
// all-decimal counts even when octal would fail, so such hosts go to parse_ipv4 and fail there.
bool ends_in_number(std::string_view host) {
  std::vector<std::string_view> parts = split_dots(host);
  if (parts.back().empty()) {
    if (parts.size() == 1) return false;
    parts.pop_back();
  }
  const std::string_view last = parts.back();
  if (!last.empty() && std::all_of(last.begin(), last.end(), is_ascii_digit)) return true;
  return parse_ipv4_number(last).has_value();
}

// The address in dotted decimal, or nothing when the host is no valid IPv4 address.
std::optional<std::string> parse_ipv4(std::string_view host) {
  std::vector<std::string_view> parts = split_dots(host);
  if (parts.back().empty() && parts.size() > 1) parts.pop_back();
  if (parts.size() > 4) return std::nullopt;
  std::vector<std::uint64_t> numbers;
  for (std::string_view part : parts) {
    std::optional<std::uint64_t> n = parse_ipv4_number(part);
    if (!n) return std::nullopt;
    numbers.push_back(*n);
  }
  for (std::size_t i = 0; i + 1 < numbers.size(); ++i) {
    if (numbers[i] > 255) return std::nullopt;
  }
  if (numbers.back() >= (std::uint64_t{1} << (8 * (5 - numbers.size())))) return std::nullopt;
  std::uint64_t address = numbers.back();
  for (std::size_t i = 0; i + 1 < numbers.size(); ++i) {
    // Each leading number goes into byte 3 - i, counted from the low end.
    address += numbers[i] << (8 * (3 - i));
  }
  return std::to_string(address >> 24) + "." + std::to_string((address >> 16) & 0xff) + "." +
         std::to_string((address >> 8) & 0xff) + "." + std::to_string(address & 0xff);
}

// The dotted IPv4 tail of an IPv6 address, starting at p; fills two pieces.
bool parse_ipv6_ipv4_tail(std::string_view in, std::size_t& p, std::array<unsigned, 8>& pieces,
                          std::size_t& index) {
  // The tail fills two pieces, so it must start at index 6 at the latest.
  if (index > 6) return false;
  int numbers_seen = 0;
  while (p < in.size()) {
    if (numbers_seen > 0) {
      if (in[p] != '.' || numbers_seen >= 4) return false;
      ++p;
    }
    if (p >= in.size() || !is_ascii_digit(in[p])) return false;
    std::optional<unsigned> piece;
    while (p < in.size() && is_ascii_digit(in[p])) {
      const unsigned digit = static_cast<unsigned>(in[p] - '0');
      if (!piece) {
        piece = digit;
      } else if (*piece == 0) {
        // A 0 followed by more digits, as "01", fails; a lone 0 is accepted.
        return false;  // no leading zeros
      } else {
        piece = *piece * 10 + digit;
      }
      if (*piece > 255) return false;
      ++p;
    }
    pieces[index] = pieces[index] * 0x100 + *piece;
    ++numbers_seen;
    if (numbers_seen == 2 || numbers_seen == 4) ++index;
  }
  return numbers_seen == 4;
}

// Whether the text between the brackets is an IPv6 address by the WHATWG rules.
bool is_ipv6_address(std::string_view in) {
  std::array<unsigned, 8> pieces{};
  std::size_t index = 0;
  std::optional<std::size_t> compress;
  std::size_t p = 0;
  // A leading colon must start "::"; compress records the piece index where the gap begins.
  if (p < in.size() && in[p] == ':') {
    if (in.substr(p, 2) != "::") return false;
    p += 2;
    compress = ++index;
  }
  while (p < in.size()) {
    if (index == 8) return false;
    if (in[p] == ':') {
      // A second "::" fails the address.
      if (compress) return false;
      ++p;
      compress = ++index;
      continue;
    }
    unsigned value = 0;
    std::size_t length = 0;
    // At most four hex digits form a piece; a fifth is left at p and fails at the check below.
    while (length < 4 && p < in.size() && is_ascii_hex(in[p])) {
      value = value * 0x10 + static_cast<unsigned>(hex_digit_value(in[p]));
      ++p;
      ++length;
    }
    // A dot after the digits means they began an IPv4 tail: p steps back so the tail parser
    // rereads them as decimal.
    if (p < in.size() && in[p] == '.') {
      if (length == 0) return false;
      p -= length;
      if (!parse_ipv6_ipv4_tail(in, p, pieces, index)) return false;
      break;
    }
    if (p < in.size() && in[p] == ':') {
      ++p;
      // A colon ending the text after a piece, as in "1:", fails.
      if (p >= in.size()) return false;
    } else if (p < in.size()) {
      return false;
    }
    pieces[index++] = value;
  }
  // Without "::" all eight pieces must be given; the pieces are only checked, never returned.
  return compress.has_value() || index == 8;
}

std::string percent_decode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    // A '%' without two hex digits after it is copied as it is, so "%4" stays; "%41" becomes 'A'.
    if (text[i] == '%' && i + 2 < text.size() && is_ascii_hex(text[i + 1]) &&
        is_ascii_hex(text[i + 2])) {
      out += static_cast<char>(hex_digit_value(text[i + 1]) * 16 + hex_digit_value(text[i + 2]));
      i += 2;
    } else {
      out += text[i];
    }
  }
  return out;
}

// Null when ICU cannot open the mapper, and then every non-ASCII or "xn--" domain is rejected.
const UIDNA* uts46() {
  // Never closed: immutable and shared by every thread for the process's life.
  static const UIDNA* const idna = [] {
    UErrorCode status = U_ZERO_ERROR;
    UIDNA* made = uidna_openUTS46(
        UIDNA_CHECK_BIDI | UIDNA_CHECK_CONTEXTJ | UIDNA_NONTRANSITIONAL_TO_ASCII, &status);
    return U_SUCCESS(status) ? made : nullptr;
  }();
  return idna;
}

// The prefix is lower-cased first, so "XN--" labels count too.
bool has_ace_label(std::string_view domain) {
  for (std::string_view label : split_dots(domain)) {
    if (ascii_lower(label.substr(0, 4)) == "xn--") return true;
  }
  return false;
}

// UTS #46 ToASCII as the URL rules ask for it: hyphen and DNS length checks off, every
// other error fatal. Plain ASCII without "xn--" labels only needs lower-casing.
std::optional<std::string> domain_to_ascii(const std::string& domain) {
  const bool ascii = std::all_of(domain.begin(), domain.end(),
                                 [](char c) { return static_cast<unsigned char>(c) < 0x80; });
  // Such a domain needs no mapping: "Example.COM" becomes "example.com" without ICU.
  if (ascii && !has_ace_label(domain)) return ascii_lower(domain);
  const UIDNA* idna = uts46();
  // The size check keeps the length within the int32_t that ICU takes.
  if (idna == nullptr || domain.size() > 0x7fffffff) return std::nullopt;
  // The first buffer holds four bytes per input byte plus 64; on overflow the reported length plus
  // one is allocated and the call made once more, and a second overflow answers nothing.
  std::string out(domain.size() * 4 + 64, '\0');
  for (int attempt = 0; attempt < 2; ++attempt) {
    UErrorCode status = U_ZERO_ERROR;
    UIDNAInfo info = UIDNA_INFO_INITIALIZER;
    const int32_t length =
        uidna_nameToASCII_UTF8(idna, domain.data(), static_cast<int32_t>(domain.size()), out.data(),
                               static_cast<int32_t>(out.size()), &info, &status);
    if (status == U_BUFFER_OVERFLOW_ERROR && attempt == 0) {
      out.assign(static_cast<std::size_t>(length) + 1, '\0');
      continue;
    }
    // Empty-label, length and hyphen errors are ignored; any other error bit rejects the domain.
    constexpr uint32_t IGNORED = UIDNA_ERROR_EMPTY_LABEL | UIDNA_ERROR_LABEL_TOO_LONG |
                                 UIDNA_ERROR_DOMAIN_NAME_TOO_LONG | UIDNA_ERROR_LEADING_HYPHEN |
                                 UIDNA_ERROR_TRAILING_HYPHEN | UIDNA_ERROR_HYPHEN_3_4;
    if (U_FAILURE(status) || (info.errors & ~IGNORED) != 0) return std::nullopt;
    out.resize(static_cast<std::size_t>(length));
    return out;
  }
  return std::nullopt;
}

// The WHATWG host parser for special schemes.
std::optional<std::string> parse_host(std::string_view input) {
  // A bracketed host is kept as written, brackets included and not normalised, as "[::1]".
  if (input.starts_with('[')) {
    if (input.size() < 2 || !input.ends_with(']')) return std::nullopt;
    if (!is_ipv6_address(input.substr(1, input.size() - 2))) return std::nullopt;
    return std::string(input);
  }
  const std::string domain = utf8_lossy(percent_decode(input));
  std::optional<std::string> ascii = domain_to_ascii(domain);
  if (!ascii || ascii->empty()) return std::nullopt;
  for (char c : *ascii) {
    if (is_forbidden_domain_byte(static_cast<unsigned char>(c))) return std::nullopt;
  }
  if (ends_in_number(*ascii)) return parse_ipv4(*ascii);
  return ascii;
}

// Reads a port text into port (left absent for the empty text); false when it is no port.
bool parse_port(std::string_view text, std::optional<std::uint16_t>& port) {
  if (text.empty()) return true;
  std::uint32_t value = 0;
  for (char c : text) {
    if (!is_ascii_digit(c)) return false;
    value = value * 10 + static_cast<std::uint32_t>(c - '0');
    // Checked per digit, so no overflow: "0080" gives 80 and "65536" fails.
    if (value > 65535) return false;
  }
  port = static_cast<std::uint16_t>(value);
  return true;
}

}  // namespace

std::optional<ParsedHttpUrl> parse_http_url(std::string_view input) {
  const std::string url = preprocess(input);
  std::size_t p = 0;
  if (url.empty() || !is_ascii_alpha(url[0])) return std::nullopt;
  while (p < url.size() && (is_ascii_alpha(url[p]) || is_ascii_digit(url[p]) || url[p] == '+' ||
                            url[p] == '-' || url[p] == '.')) {
    ++p;
  }
  if (p >= url.size() || url[p] != ':') return std::nullopt;
  ParsedHttpUrl parsed;
  parsed.scheme = ascii_lower(std::string_view(url).substr(0, p));
  if (parsed.scheme != "http" && parsed.scheme != "https") return std::nullopt;
  ++p;
  while (p < url.size() && (url[p] == '/' || url[p] == '\\')) ++p;

  std::size_t end = p;
  while (end < url.size() && !ends_authority(url[end])) ++end;
  const std::string_view authority = std::string_view(url).substr(p, end - p);
  const std::size_t at = authority.rfind('@');
  const std::string_view host_and_port =
      at == std::string_view::npos ? authority : authority.substr(at + 1);
  if (host_and_port.empty()) return std::nullopt;

  bool inside_brackets = false;
  std::size_t colon = std::string_view::npos;
  // Colons inside brackets belong to an IPv6 host; the first colon outside splits off the port, as
  // in "[::1]:80".
  for (std::size_t i = 0; i < host_and_port.size(); ++i) {
    const char c = host_and_port[i];
    if (c == '[') inside_brackets = true;
    if (c == ']') inside_brackets = false;
    if (c == ':' && !inside_brackets) {
      colon = i;
      break;
    }
  }
  const std::string_view host_text = host_and_port.substr(0, colon);
  if (host_text.empty()) return std::nullopt;
  std::optional<std::string> host = parse_host(host_text);
  if (!host) return std::nullopt;
  parsed.host = std::move(*host);
  if (colon != std::string_view::npos) {
    if (!parse_port(host_and_port.substr(colon + 1), parsed.port)) return std::nullopt;
  }
  return parsed;
}

bool is_supported_task_url(std::string_view text, const BtTaskHooks& bt) {
  const std::string_view t = trim_white_space(text);
  if (t.find_first_of("\t\n\f\r ") != std::string_view::npos) return false;
  // A magnet link is a task url exactly when the BitTorrent client reads a link from it.
  if (t.size() >= 8 && t.starts_with("magnet:?")) {
    return bt.accepts(t);
  }
  // Stricter than parse_http_url: "://" is required, so "http:a" is no task url.
  const std::size_t separator = t.find("://");
  if (separator == std::string_view::npos) return false;
  const std::string scheme = ascii_lower(t.substr(0, separator));
  if (scheme != "http" && scheme != "https") return false;
  const std::size_t first = separator + 3;
  if (first >= t.size() || t[first] == '#' || t[first] == '/' || t[first] == '?') return false;
  return parse_http_url(t).has_value();
}

}  // namespace tandrel

/*
 * Turns the part and final manifest records of an HTTP download into JSON text, and reads them
 * back with a strict reader. Writers emit compact object form with members in a fixed order, and
 * add validator only when it is set. Parsing runs read_document over a Reader cursor. Each parse
 * function lists its Fields, and each Field's closure writes straight into the record being built.
 * read_record accepts a record either as an object keyed by member name or as an array of the
 * required members in listed order. Unknown object members are skipped. Duplicate or missing
 * required members are errors, and so is anything but white space after the record.
 */
#include "ude/manifests.h"

#include <array>
#include <functional>
#include <limits>
#include <span>

#include "core/json.h"
#include "base/text.h"

namespace tandrel {

// --- Writers ----------------------------------------------------------------------------

std::string write_http_part_manifest_piece(const HttpPartManifestPiece& piece) {
  // std::to_string writes index as plain decimal digits, so any uint64_t value reads back through
  // read_unsigned with U64_MAX as its only bound.
  return "{\"index\":" + std::to_string(piece.index) + ",\"digest\":\"" +
         json_escape(piece.digest) + "\"}";
}

std::string write_http_part_manifest(const HttpPartManifest& manifest) {
  // version_into shows version is a uint8_t. std::to_string promotes it to int, so version 1 is
  // written as the digit 1, not as a raw byte.
  std::string text =
      "{\"version\":" + std::to_string(manifest.version) + ",\"url\":\"" +
      json_escape(manifest.url) + "\",\"total_size\":" + std::to_string(manifest.total_size) +
      ",\"piece_count\":" + std::to_string(manifest.piece_count) + ",\"completed_pieces\":[";
  for (std::size_t i = 0; i < manifest.completed_pieces.size(); ++i) {
    if (i > 0) text += ',';
    text += write_http_part_manifest_piece(manifest.completed_pieces[i]);
  }
  text += ']';
  // An unset validator writes no member at all. The reader marks validator optional, so such a
  // record parses back with it left empty.
  if (manifest.validator) text += ",\"validator\":\"" + json_escape(*manifest.validator) + '"';
  text += '}';
  return text;
}

std::string write_http_final_manifest(const HttpFinalManifest& manifest) {
  return "{\"version\":" + std::to_string(manifest.version) + ",\"url\":\"" +
         json_escape(manifest.url) + "\",\"total_size\":" + std::to_string(manifest.total_size) +
         ",\"digest\":\"" + json_escape(manifest.digest) + "\"}";
}

// --- Strict reader ----------------------------------------------------------------------

namespace {

// Every reader failure becomes a JSON-kind CoreError carrying only the message text; no position
// is kept.
CoreError bad(std::string_view what) { return CoreError::json(std::string(what)); }

// A cursor over the stored bytes with the JSON pieces the records are made of.
class Reader {
 public:
  explicit Reader(std::string_view text) : text_(text) {}

  void skip_white_space() {
    while (pos_ < text_.size() && (text_[pos_] == ' ' || text_[pos_] == '\t' ||
                                   text_[pos_] == '\n' || text_[pos_] == '\r')) {
      ++pos_;
    }
  }
  bool at(char c) const { return pos_ < text_.size() && text_[pos_] == c; }
  bool at_end() const { return pos_ >= text_.size(); }
  Status expect(char c) {
    if (!at(c)) return bad("syntax error");
    ++pos_;
    return {};
  }
  // Counts one more open array or object.
  Status enter(char open) {
    // Depth is counted before the limit check, so the record itself is level one, completed_pieces
    // level two and each piece level three. The error ends the whole parse.
    if (++depth_ >= JSON_NESTING_LIMIT) return bad("recursion limit exceeded");
    return expect(open);
  }
  void leave() { --depth_; }

  Result<std::uint64_t> read_unsigned(std::uint64_t max);
  Result<std::string> read_string();
  Status skip_value();

 private:
  Status skip_number();
  Status skip_word(std::string_view word);
  // Reads the string at pos; decoded into out when out is not null.
  Status scan_string(std::string* out);
  Result<char32_t> read_hex4();

  std::string_view text_;
  std::size_t pos_ = 0;
  int depth_ = 0;
};

bool is_digit(char c) { return c >= '0' && c <= '9'; }

Result<std::uint64_t> Reader::read_unsigned(std::uint64_t max) {
  if (at('-')) return bad("invalid value: negative integer");
  if (at_end() || !is_digit(text_[pos_])) return bad("invalid type: expected integer");
  std::uint64_t value = 0;
  bool overflow = false;
  const std::size_t begin = pos_;
  // Digits keep being consumed after an overflow, so the whole number is passed over. The flag,
  // not the wrapped value, decides the error.
  while (!at_end() && is_digit(text_[pos_])) {
    const auto digit = static_cast<std::uint64_t>(text_[pos_] - '0');
    // The test is value * 10 + digit > max without overflowing. With value 1844674407370955161,
    // digit 5 gives exactly 18446744073709551615, while digit 6 sets the flag.
    if (value > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) overflow = true;
    value = value * 10 + digit;
    ++pos_;
  }
  // A leading zero is allowed only as the lone digit 0: "0" passes and "07" fails.
  if (text_[begin] == '0' && pos_ - begin > 1) return bad("invalid number");
  if (at('.') || at('e') || at('E')) return bad("invalid type: floating point");
  if (overflow || value > max) return bad("invalid value: integer out of range");
  return value;
}

Result<char32_t> Reader::read_hex4() {
  // With fewer than four bytes left this is an escape error, not a read past the end.
  if (text_.size() - pos_ < 4) return bad("invalid escape");
  char32_t value = 0;
  for (int i = 0; i < 4; ++i) {
    const int digit = hex_digit_value(text_[pos_++]);
    if (digit < 0) return bad("invalid escape");
    value = value << 4 | static_cast<char32_t>(digit);
  }
  return value;
}

Status Reader::scan_string(std::string* out) {
  if (auto open = expect('"'); !open.ok()) return bad("invalid type: expected string");
  for (;;) {
    if (at_end()) return bad("unterminated string");
    const char c = text_[pos_++];
    if (c == '"') break;
    // Other bytes, multi-byte UTF-8 included, are copied one at a time. Raw control bytes are
    // refused, but 0x7F is kept.
    if (static_cast<unsigned char>(c) < 0x20) return bad("control character in string");
    if (c != '\\') {
      if (out) *out += c;
      continue;
    }
    if (at_end()) return bad("unterminated string");
    const char e = text_[pos_++];
    char plain = 0;
    switch (e) {
      case '"':
        plain = '"';
        break;
      case '\\':
        plain = '\\';
        break;
      case '/':
        plain = '/';
        break;
      case 'b':
        plain = '\b';
        break;
      case 'f':
        plain = '\f';
        break;
      case 'n':
        plain = '\n';
        break;
      case 'r':
        plain = '\r';
        break;
      case 't':
        plain = '\t';
        break;
      case 'u':
        break;
      default:
        return bad("invalid escape");
    }
    if (e != 'u') {
      if (out) *out += plain;
      continue;
    }
    auto unit = read_hex4();
    if (!unit.ok()) return unit.error();
    // Skipped strings only need to be well-formed JSON; texts that are read must decode to
    // Unicode scalar values.
    if (!out) continue;
    char32_t code = *unit;
    // A trailing surrogate is valid only right after a leading one, and the branch below consumes
    // that pair itself.
    if (code >= 0xDC00 && code <= 0xDFFF) return bad("lone trailing surrogate");
    if (code >= 0xD800 && code <= 0xDBFF) {
      if (!text_.substr(pos_).starts_with("\\u")) return bad("lone leading surrogate");
      pos_ += 2;
      auto low = read_hex4();
      if (!low.ok()) return low.error();
      if (*low < 0xDC00 || *low > 0xDFFF) return bad("lone leading surrogate");
      code = 0x10000 + ((code - 0xD800) << 10) + (*low - 0xDC00);
    }
    append_utf8(*out, code);
  }
  // Raw bytes copied above can still form bad UTF-8, so the decoded text is checked as a whole
  // once the closing quote is reached.
  if (out && !is_valid_utf8(*out)) return bad("invalid unicode");
  return {};
}

Result<std::string> Reader::read_string() {
  std::string out;
  if (auto s = scan_string(&out); !s.ok()) return s.error();
  return out;
}

Status Reader::skip_number() {
  if (at('-')) ++pos_;
  if (at_end() || !is_digit(text_[pos_])) return bad("invalid number");
  // After a leading 0 no further digit is taken. A following digit is left for the caller, which
  // then fails on it.
  if (at('0')) {
    ++pos_;
  } else {
    while (!at_end() && is_digit(text_[pos_])) ++pos_;
  }
  if (at('.')) {
    ++pos_;
    if (at_end() || !is_digit(text_[pos_])) return bad("invalid number");
    while (!at_end() && is_digit(text_[pos_])) ++pos_;
  }
  if (at('e') || at('E')) {
    ++pos_;
    if (at('+') || at('-')) ++pos_;
    if (at_end() || !is_digit(text_[pos_])) return bad("invalid number");
    while (!at_end() && is_digit(text_[pos_])) ++pos_;
  }
  return {};
}

Status Reader::skip_word(std::string_view word) {
  // Only the prefix is matched, so a letter right after the word is left for the caller to reject.
  if (!text_.substr(pos_).starts_with(word)) return bad("syntax error");
  pos_ += word.size();
  return {};
}

// Skips one value of any kind (containers recursively; depth is bounded by enter()).
Status Reader::skip_value() {
  if (at('"')) return scan_string(nullptr);
  if (at('t')) return skip_word("true");
  if (at('f')) return skip_word("false");
  if (at('n')) return skip_word("null");
  if (at('-') || (!at_end() && is_digit(text_[pos_]))) return skip_number();
  const bool object = at('{');
  if (!object && !at('[')) return bad("syntax error");
  const char close = object ? '}' : ']';
  if (auto s = enter(object ? '{' : '['); !s.ok()) return s;
  skip_white_space();
  if (at(close)) {
    ++pos_;
    leave();
    return {};
  }
  for (;;) {
    skip_white_space();
    if (object) {
      if (auto key = scan_string(nullptr); !key.ok()) return key;
      skip_white_space();
      if (auto colon = expect(':'); !colon.ok()) return colon;
      skip_white_space();
    }
    if (auto value = skip_value(); !value.ok()) return value;
    skip_white_space();
    // In a case like [1,] the comma leads skip_value to the close character, which fails as a
    // syntax error, so trailing commas are refused.
    if (at(',')) {
      ++pos_;
      continue;
    }
    if (auto end = expect(close); !end.ok()) return end;
    leave();
    return {};
  }
}

// One field of a record: its member name and how its value is read into the record.
struct Field {
  std::string_view name;
  // Stores through a reference captured by the closure, so a Field array must not outlive the
  // record it fills.
  std::function<Status(Reader&)> read;
  // May be left out of the object form, and is never part of the array form; optional
  // fields come after all the others.
  bool optional = false;
};

// Unterminated input cannot loop: at the end of the text, the next key read or comma check fails
// first.
Status read_object_form(Reader& r, std::span<const Field> fields) {
  if (auto s = r.enter('{'); !s.ok()) return s;
  std::vector<bool> seen(fields.size(), false);
  r.skip_white_space();
  bool first = true;
  while (!r.at('}')) {
    if (!first) {
      if (auto comma = r.expect(','); !comma.ok()) return comma;
      r.skip_white_space();
    }
    first = false;
    auto key = r.read_string();
    // Every key failure, a key that does not decode included, reports this one message.
    if (!key.ok()) return bad("key must be a string");
    r.skip_white_space();
    if (auto colon = r.expect(':'); !colon.ok()) return colon;
    r.skip_white_space();
    std::size_t i = 0;
    while (i < fields.size() && fields[i].name != *key) ++i;
    if (i == fields.size()) {
      if (auto skip = r.skip_value(); !skip.ok()) return skip;
    } else {
      // This also keeps any closure from writing its target twice.
      if (seen[i]) return bad("duplicate field `" + *key + "`");
      seen[i] = true;
      if (auto value = fields[i].read(r); !value.ok()) return value;
    }
    r.skip_white_space();
  }
  (void)r.expect('}');
  r.leave();
  // Required members are checked after the close. {} fails with missing field `version` for either
  // manifest.
  for (std::size_t i = 0; i < fields.size(); ++i) {
    if (!seen[i] && !fields[i].optional) {
      return bad("missing field `" + std::string(fields[i].name) + "`");
    }
  }
  return {};
}

Status read_array_form(Reader& r, std::span<const Field> all_fields, std::string_view record) {
  if (auto s = r.enter('['); !s.ok()) return s;
  std::size_t required = 0;
  while (required < all_fields.size() && !all_fields[required].optional) ++required;
  const std::span<const Field> fields = all_fields.first(required);
  const std::string too_short = "invalid length: expected " + std::string(record) + " with " +
                                std::to_string(fields.size()) + " elements";
  for (std::size_t i = 0; i < fields.size(); ++i) {
    r.skip_white_space();
    // Example: [1,"u"] for a part manifest stops at i = 2 with "invalid length: expected struct
    // HttpPartManifest with 5 elements".
    if (r.at(']')) return bad(too_short);
    if (i > 0) {
      if (auto comma = r.expect(','); !comma.ok()) return comma;
      r.skip_white_space();
    }
    if (auto value = fields[i].read(r); !value.ok()) return value;
  }
  r.skip_white_space();
  // A sixth element, such as a validator, ends up here as trailing elements.
  if (!r.at(']')) return bad("trailing elements in " + std::string(record));
  (void)r.expect(']');
  r.leave();
  return {};
}

// A record in either form; record names it in error texts ("struct HttpFinalManifest").
Status read_record(Reader& r, std::span<const Field> fields, std::string_view record) {
  if (r.at('{')) return read_object_form(r, fields);
  if (r.at('[')) return read_array_form(r, fields, record);
  return bad("invalid type: expected " + std::string(record));
}

std::function<Status(Reader&)> unsigned_into(std::uint64_t& target, std::uint64_t max) {
  return [&target, max](Reader& r) -> Status {
    auto value = r.read_unsigned(max);
    if (!value.ok()) return value.error();
    target = *value;
    return {};
  };
}

std::function<Status(Reader&)> version_into(std::uint8_t& target) {
  return [&target](Reader& r) -> Status {
    // Bounded at 255 so the narrowing cast cannot lose bits; 256 fails as out of range.
    auto value = r.read_unsigned(std::numeric_limits<std::uint8_t>::max());
    if (!value.ok()) return value.error();
    target = static_cast<std::uint8_t>(*value);
    return {};
  };
}

// Into a text, or into an optional text that a member left out leaves empty.
template <class Text>
std::function<Status(Reader&)> string_into(Text& target) {
  return [&target](Reader& r) -> Status {
    auto value = r.read_string();
    if (!value.ok()) return value.error();
    // For an optional text, assignment engages it. An absent member never runs this closure, which
    // leaves the optional empty.
    target = std::move(*value);
    return {};
  };
}

constexpr std::uint64_t U64_MAX = std::numeric_limits<std::uint64_t>::max();

Status read_piece(Reader& r, HttpPartManifestPiece& piece) {
  const std::array<Field, 2> fields = {{
      {"index", unsigned_into(piece.index, U64_MAX)},
      {"digest", string_into(piece.digest)},
  }};
  return read_record(r, fields, "struct HttpPartManifestPiece");
}

std::function<Status(Reader&)> pieces_into(std::vector<HttpPartManifestPiece>& target) {
  return [&target](Reader& r) -> Status {
    // Checked before enter() so that a non-array value gets the sequence message instead of a
    // plain syntax error.
    if (!r.at('[')) return bad("invalid type: expected a sequence");
    if (auto s = r.enter('['); !s.ok()) return s;
    r.skip_white_space();
    // Each piece may itself be in object or array form, for example {"index":0,"digest":"ab"} or
    // [0,"ab"].
    for (bool first = true; !r.at(']'); first = false) {
      if (!first) {
        if (auto comma = r.expect(','); !comma.ok()) return comma;
        r.skip_white_space();
      }
      HttpPartManifestPiece piece;
      if (auto p = read_piece(r, piece); !p.ok()) return p;
      // Pieces are appended in stored order. Neither duplicate nor out-of-range indexes are
      // checked here.
      target.push_back(std::move(piece));
      r.skip_white_space();
    }
    (void)r.expect(']');
    r.leave();
    return {};
  };
}

// Reads one whole stored record: white space, the record, white space, the end.
Status read_document(std::string_view bytes, std::span<const Field> fields,
                     std::string_view record) {
  Reader r(bytes);
  r.skip_white_space();
  if (auto s = read_record(r, fields, record); !s.ok()) return s;
  r.skip_white_space();
  // Two records back to back are refused here. Empty input fails earlier, as the wrong type.
  if (!r.at_end()) return bad("trailing characters");
  return {};
}

}  // namespace

Result<HttpPartManifest> parse_http_part_manifest(std::string_view bytes) {
  HttpPartManifest m;
  // The order of this array is also the element order of the array form: version, url, total_size,
  // piece_count, then completed_pieces.
  const std::array<Field, 6> fields = {{
      {"version", version_into(m.version)},
      {"url", string_into(m.url)},
      {"total_size", unsigned_into(m.total_size, U64_MAX)},
      {"piece_count", unsigned_into(m.piece_count, U64_MAX)},
      {"completed_pieces", pieces_into(m.completed_pieces)},
      {"validator", string_into(m.validator), true},
  }};
  // On failure m may hold partly filled members, but only the error leaves this function.
  if (auto s = read_document(bytes, fields, "struct HttpPartManifest"); !s.ok()) return s.error();
  return m;
}

Result<HttpFinalManifest> parse_http_final_manifest(std::string_view bytes) {
  HttpFinalManifest m;
  // All four members are required, so the array form of the final manifest has exactly four
  // elements.
  const std::array<Field, 4> fields = {{
      {"version", version_into(m.version)},
      {"url", string_into(m.url)},
      {"total_size", unsigned_into(m.total_size, U64_MAX)},
      {"digest", string_into(m.digest)},
  }};
  if (auto s = read_document(bytes, fields, "struct HttpFinalManifest"); !s.ok()) return s.error();
  return m;
}

}  // namespace tandrel

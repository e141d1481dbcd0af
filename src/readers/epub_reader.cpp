#include "readers/epub_reader.h"

#include <algorithm>
#include <map>
#include <utility>

#include <nlohmann/json.hpp>

#include "archive/base64.h"
#include "base/text.h"
#include "core/json.h"
#include "readers/archive_entries_zip.h"
#include "readers/reading_session.h"

namespace tandrel {

namespace {

constexpr std::string_view CONTAINER_ENTRY = "META-INF/container.xml";

// The bytes a lead byte's second byte may take; {0, 0} for a byte that leads nothing.
struct LeadRange {
  std::size_t width;
  unsigned char lo, hi;
};

LeadRange lead_range(unsigned char b) {
  if (b >= 0xC2 && b <= 0xDF) return {2, 0x80, 0xBF};
  if (b == 0xE0) return {3, 0xA0, 0xBF};
  if ((b >= 0xE1 && b <= 0xEC) || b == 0xEE || b == 0xEF) return {3, 0x80, 0xBF};
  if (b == 0xED) return {3, 0x80, 0x9F};
  if (b == 0xF0) return {4, 0x90, 0xBF};
  if (b >= 0xF1 && b <= 0xF3) return {4, 0x80, 0xBF};
  if (b == 0xF4) return {4, 0x80, 0x8F};
  return {0, 0, 0};
}

std::string error_object(std::string_view message) {
  return "{\"error\":\"" + json_escape(message) + "\"}";
}

// Compact text of a reply tree, or the reply's fixed error object when writing it fails.
std::string reply_text(const nlohmann::json& reply, std::string_view failure) {
  try {
    return reply.dump();
  } catch (const nlohmann::json::exception&) {
    return error_object(failure);
  }
}

void split_pieces(std::string_view text, std::vector<std::string_view>& pieces) {
  std::size_t start = 0;
  for (;;) {
    const std::size_t slash = text.find('/', start);
    pieces.push_back(text.substr(start, slash == std::string_view::npos ? slash : slash - start));
    if (slash == std::string_view::npos) return;
    start = slash + 1;
  }
}

constexpr std::string_view COMMENT_OPEN = "<!--";
constexpr std::string_view COMMENT_CLOSE = "-->";
constexpr std::string_view CDATA_OPEN = "<![CDATA[";
constexpr std::string_view CDATA_CLOSE = "]]>";

// Calls on_section(open, close, cdata) for each comment and CDATA section of text, in order:
// open is where it begins, close just past its end (the end of the text when unclosed).
template <typename OnSection>
void for_each_unparsed_section(std::string_view text, OnSection on_section) {
  // Each opener's next occurrence is kept until the scan passes it, so the scan stays linear.
  std::size_t comment = text.find(COMMENT_OPEN);
  std::size_t cdata = text.find(CDATA_OPEN);
  std::size_t at = 0;
  for (;;) {
    if (comment != std::string_view::npos && comment < at) comment = text.find(COMMENT_OPEN, at);
    if (cdata != std::string_view::npos && cdata < at) cdata = text.find(CDATA_OPEN, at);
    const std::size_t open = std::min(comment, cdata);
    if (open == std::string_view::npos) return;
    const bool is_cdata = open == cdata;
    const std::string_view opener = is_cdata ? CDATA_OPEN : COMMENT_OPEN;
    const std::string_view closer = is_cdata ? CDATA_CLOSE : COMMENT_CLOSE;
    const std::size_t end = text.find(closer, open + opener.size());
    const std::size_t close = end == std::string_view::npos ? text.size() : end + closer.size();
    on_section(open, close, is_cdata);
    at = close;
  }
}

// The package text with every comment and CDATA section turned into blanks of the same
// length, so that markup commented out, or tag-like text held as character data, is never
// read as an element, while every other offset stays that of the package text.
std::string markup_only(std::string_view package) {
  std::string markup(package);
  for_each_unparsed_section(package, [&](std::size_t open, std::size_t close, bool) {
    std::fill(markup.begin() + static_cast<std::ptrdiff_t>(open),
              markup.begin() + static_cast<std::ptrdiff_t>(close), ' ');
  });
  return markup;
}

// An element's text as written, its comments left out and its CDATA sections' contents kept.
std::string character_data(std::string_view text) {
  std::string out;
  std::size_t at = 0;
  for_each_unparsed_section(text, [&](std::size_t open, std::size_t close, bool cdata) {
    out.append(text.substr(at, open - at));
    if (cdata) {
      const std::size_t from = open + CDATA_OPEN.size();
      const std::size_t to = text.substr(from, close - from).ends_with(CDATA_CLOSE)
                                 ? close - CDATA_CLOSE.size()
                                 : close;
      out.append(text.substr(from, to - from));
    }
    at = close;
  });
  out.append(text.substr(at));
  return out;
}

// The title found in markup (the package with its comments and CDATA sections blanked), its
// text taken from the package itself.
std::optional<std::string> epub_title(std::string_view markup, std::string_view package) {
  const std::size_t open = markup.find("<dc:title");
  if (open == std::string_view::npos) return std::nullopt;
  const std::size_t gt = markup.find('>', open);
  if (gt == std::string_view::npos) return std::nullopt;
  const std::size_t close = markup.find("</dc:title>", gt + 1);
  if (close == std::string_view::npos) return std::nullopt;
  const std::string text = character_data(package.substr(gt + 1, close - gt - 1));
  const std::string_view title = trim_white_space(text);
  if (title.empty()) return std::nullopt;
  return std::string(title);
}

}  // namespace

std::optional<std::string> strict_utf8_error(std::string_view bytes) {
  std::size_t i = 0;
  while (i < bytes.size()) {
    const auto b0 = static_cast<unsigned char>(bytes[i]);
    if (b0 < 0x80) {
      ++i;
      continue;
    }
    const LeadRange lead = lead_range(b0);
    std::size_t good = 1;  // bytes of the sequence that are valid so far
    if (lead.width != 0) {
      for (; good < lead.width; ++good) {
        if (i + good >= bytes.size()) {
          return "incomplete utf-8 byte sequence from index " + std::to_string(i);
        }
        const auto b = static_cast<unsigned char>(bytes[i + good]);
        const unsigned char lo = good == 1 ? lead.lo : 0x80;
        const unsigned char hi = good == 1 ? lead.hi : 0xBF;
        if (b < lo || b > hi) break;
      }
      if (good == lead.width) {
        i += good;
        continue;
      }
    }
    return "invalid utf-8 sequence of " + std::to_string(good) + " bytes from index " +
           std::to_string(i);
  }
  return std::nullopt;
}

Result<std::string> read_zip_entry_text(std::string_view path, std::string_view entry,
                                        std::uint64_t cap) {
  ReadingSession session;
  return read_zip_entry_text(session, path, entry, cap);
}

Result<std::string> read_zip_entry_text(ReadingSession& session, std::string_view path,
                                        std::string_view entry, std::uint64_t cap) {
  auto zip = session.zip(path);
  if (!zip.ok()) return zip.error();
  auto bytes = read_zip_entry_bytes(**zip, entry, cap);
  if (!bytes.ok()) return bytes.error();
  if (auto bad = strict_utf8_error(*bytes)) return core_error_other("utf8 decode: " + *bad);
  return std::move(bytes).value();
}

namespace {

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The text with every "%XX" escape turned into its byte; nullopt when it holds none, or
// when the bytes that come out are not UTF-8. A '%' not followed by two hex digits stays.
std::optional<std::string> percent_decoded(std::string_view text) {
  std::string out;
  bool decoded = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size() && hex_value(text[i + 1]) >= 0 &&
        hex_value(text[i + 2]) >= 0) {
      out += static_cast<char>(hex_value(text[i + 1]) * 16 + hex_value(text[i + 2]));
      i += 2;
      decoded = true;
      continue;
    }
    out += text[i];
  }
  if (!decoded || !is_valid_utf8(out)) return std::nullopt;
  return out;
}

struct HrefEntry {
  std::string bytes;
  std::string read_as;  // the name the entry was found under
};

// The first entry, in index order, whose name in Unicode NFC matches one of the wanted
// names in NFC, by read_zip_entry_bytes' rules (equal, or equal once lower-cased); OCF
// compares names so, and a book made on one system may write an href in one form while
// its zip holds the other.
std::optional<std::string> nfc_entry_name(ReadingSession& session, std::string_view path,
                                          const std::vector<std::string>& wanted) {
  std::vector<std::pair<std::string, std::string>> forms;  // NFC, and NFC lower-cased
  for (const std::string& name : wanted) {
    if (!is_valid_utf8(name)) continue;
    std::string nfc = nfc_normalized(normalize_entry_separators(name));
    std::string lower = lower_case_name(nfc);
    forms.emplace_back(std::move(nfc), std::move(lower));
  }
  if (forms.empty()) return std::nullopt;
  auto archive = session.zip(path);
  if (!archive.ok()) return std::nullopt;
  const std::uint64_t count = (*archive)->entry_count();
  for (std::uint64_t index = 0; index < count; ++index) {
    std::string stored = (*archive)->entry_name(index);
    if (!is_valid_utf8(stored) || stored.find('\0') != std::string::npos) continue;
    const std::string nfc = nfc_normalized(normalize_entry_separators(stored));
    const std::string lower = lower_case_name(nfc);
    for (const auto& [want, want_lower] : forms) {
      if (nfc == want || lower == want_lower) return stored;
    }
  }
  return std::nullopt;
}

// An href is a URL: the entry named by the path as it stands, or when no entry has that
// name, by the path with its percent escapes decoded, or when neither names one, by the
// entry whose name matches one of them in Unicode NFC. The path as it stands comes first,
// so an entry whose name holds a literal '%' reads; when none names an entry, the failure
// names the path as it stands.
Result<HrefEntry> read_href_entry_bytes(ReadingSession& session, std::string_view path,
                                        std::string_view entry, std::uint64_t cap) {
  auto zip = session.zip(path);
  if (!zip.ok()) return zip.error();
  ZipArchive& archive = **zip;
  const std::string not_found = "zip entry not found: ";
  auto bytes = read_zip_entry_bytes(archive, entry, cap);
  if (bytes.ok()) return HrefEntry{std::move(bytes).value(), std::string(entry)};
  if (bytes.error().message() != not_found + std::string(entry)) return bytes.error();
  std::vector<std::string> wanted = {std::string(entry)};
  if (std::optional<std::string> decoded = percent_decoded(entry)) {
    auto again = read_zip_entry_bytes(archive, *decoded, cap);
    if (again.ok()) return HrefEntry{std::move(again).value(), *decoded};
    if (again.error().message() != not_found + *decoded) return again.error();
    wanted.push_back(std::move(*decoded));
  }
  const std::optional<std::string> stored = nfc_entry_name(session, path, wanted);
  if (!stored) return bytes.error();
  auto found = read_zip_entry_bytes(archive, *stored, cap);
  if (found.ok()) return HrefEntry{std::move(found).value(), *stored};
  if (found.error().message() == not_found + *stored) return bytes.error();
  return found.error();
}

}  // namespace

std::vector<std::string_view> find_xml_tags(std::string_view text, std::string_view name) {
  const std::string needle = "<" + std::string(name);
  std::vector<std::string_view> tags;
  std::size_t from = 0;
  for (;;) {
    const std::size_t start = text.find(needle, from);
    if (start == std::string_view::npos) return tags;
    const std::size_t gt = text.find('>', start);
    const std::size_t end = gt == std::string_view::npos ? text.size() : gt + 1;
    tags.push_back(text.substr(start, end - start));
    from = end;
  }
}

std::optional<std::string> xml_attr_value(std::string_view tag, std::string_view name) {
  for (const char quote : {'"', '\''}) {
    const std::string needle = std::string(name) + "=" + quote;
    const std::size_t at = tag.find(needle);
    if (at == std::string_view::npos) continue;
    const std::size_t value = at + needle.size();
    const std::size_t close = tag.find(quote, value);
    if (close == std::string_view::npos) continue;
    return std::string(tag.substr(value, close - value));
  }
  return std::nullopt;
}

std::string entry_parent_dir(std::string_view entry) {
  const std::string name = normalize_entry_separators(entry);
  const std::size_t slash = name.rfind('/');
  return slash == std::string::npos ? std::string() : name.substr(0, slash);
}

std::vector<std::string> collect_spine_idrefs(const std::vector<std::string_view>& tags) {
  std::vector<std::string> idrefs;
  for (std::string_view tag : tags) {
    if (auto idref = xml_attr_value(tag, "idref")) idrefs.push_back(std::move(*idref));
  }
  return idrefs;
}

std::string resolve_chapter_path(std::string_view href, std::string_view base_dir) {
  const std::string h = normalize_entry_separators(href);
  if (!h.empty() && h.front() == '/') {
    const std::size_t first = h.find_first_not_of('/');
    return first == std::string::npos ? std::string() : h.substr(first);
  }
  std::vector<std::string_view> pieces;
  std::vector<std::string_view> dir_pieces;
  split_pieces(base_dir, dir_pieces);
  for (std::string_view piece : dir_pieces) {
    if (!piece.empty()) pieces.push_back(piece);
  }
  std::vector<std::string_view> href_pieces;
  split_pieces(h, href_pieces);
  for (std::string_view piece : href_pieces) {
    if (piece.empty() || piece == ".") continue;
    if (piece == "..") {
      if (!pieces.empty()) pieces.pop_back();
      continue;
    }
    pieces.push_back(piece);
  }
  std::string path;
  for (std::size_t i = 0; i < pieces.size(); ++i) {
    if (i > 0) path += '/';
    path += pieces[i];
  }
  return path;
}

Result<std::string> container_rootfile(std::string_view container) {
  for (std::string_view tag : find_xml_tags(container, "rootfile")) {
    if (auto full_path = xml_attr_value(tag, "full-path")) return std::move(*full_path);
  }
  return core_error_other("container missing rootfile");
}

namespace {

constexpr std::string_view OPF_NAMESPACE = "http://www.idpf.org/2007/opf";
// Fallback hops followed from one spine item; real books use one or two.
constexpr int EPUB_MAX_FALLBACK_HOPS = 16;

bool is_xml_blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

std::string_view trim_xml_blanks(std::string_view text) {
  while (!text.empty() && is_xml_blank(text.front())) text.remove_prefix(1);
  while (!text.empty() && is_xml_blank(text.back())) text.remove_suffix(1);
  return text;
}

// The prefixes that some xmlns:prefix="..." declaration binds to the package namespace, so
// that <opf:item> reads as <item>. Blanks around '=' are allowed, as XML allows them.
std::vector<std::string> opf_prefixes(std::string_view package) {
  std::vector<std::string> prefixes;
  constexpr std::string_view XMLNS = "xmlns:";
  for (std::size_t at = package.find(XMLNS); at != std::string_view::npos;
       at = package.find(XMLNS, at + 1)) {
    std::size_t i = at + XMLNS.size();
    const std::size_t name_start = i;
    while (i < package.size() && package[i] != '=' && !is_xml_blank(package[i]) &&
           package[i] != '>' && package[i] != '<' && package[i] != '"' && package[i] != '\'') {
      ++i;
    }
    const std::string_view prefix = package.substr(name_start, i - name_start);
    while (i < package.size() && is_xml_blank(package[i])) ++i;
    if (prefix.empty() || i >= package.size() || package[i] != '=') continue;
    ++i;
    while (i < package.size() && is_xml_blank(package[i])) ++i;
    if (i >= package.size() || (package[i] != '"' && package[i] != '\'')) continue;
    const char quote = package[i];
    const std::size_t close = package.find(quote, i + 1);
    if (close == std::string_view::npos) continue;
    if (package.substr(i + 1, close - i - 1) != OPF_NAMESPACE) continue;
    if (std::find(prefixes.begin(), prefixes.end(), prefix) == prefixes.end()) {
      prefixes.emplace_back(prefix);
    }
  }
  return prefixes;
}

// The end of the tag that opens at start: just past its first '>' outside the quoted value
// of an attribute, so that a '>' inside a value (title="x>y") ends nothing, as in XML; the
// end of the text when no '>' follows. A quote that opens a value and is not closed before
// the next '<' (where no value may reach) makes the tag end at its first '>' after all.
std::size_t package_tag_end(std::string_view text, std::size_t start) {
  const auto first_gt = [&] {
    const std::size_t gt = text.find('>', start);
    return gt == std::string_view::npos ? text.size() : gt + 1;
  };
  std::size_t at = start + 1;
  for (;;) {
    at = text.find_first_of("\"'>", at);
    if (at == std::string_view::npos) return text.size();
    if (text[at] == '>') return at + 1;
    std::size_t before = at;
    while (before > start && is_xml_blank(text[before - 1])) --before;
    if (text[before - 1] != '=') {  // a stray quote, not a value's
      ++at;
      continue;
    }
    const char quote[] = {text[at], '<'};
    const std::size_t close = text.find_first_of(std::string_view(quote, 2), at + 1);
    if (close == std::string_view::npos || text[close] == '<') return first_gt();
    at = close + 1;
  }
}

// The tags of the plain name and of every prefixed form of it, in document order, each
// running to its end as package_tag_end finds it. Each needle's next occurrence is kept until
// the scan passes it, so a needle the text lacks is searched for once, not once a tag.
std::vector<std::string_view> find_package_tags(std::string_view package, std::string_view name,
                                                const std::vector<std::string>& prefixes) {
  std::vector<std::string> needles = {"<" + std::string(name)};
  for (const std::string& prefix : prefixes) {
    needles.push_back("<" + prefix + ":" + std::string(name));
  }
  std::vector<std::size_t> next;
  for (const std::string& needle : needles) next.push_back(package.find(needle));
  std::vector<std::string_view> tags;
  std::size_t from = 0;
  for (;;) {
    std::size_t start = std::string_view::npos;
    for (std::size_t i = 0; i < needles.size(); ++i) {
      if (next[i] != std::string_view::npos && next[i] < from) {
        next[i] = package.find(needles[i], from);
      }
      start = std::min(start, next[i]);
    }
    if (start == std::string_view::npos) return tags;
    const std::size_t end = package_tag_end(package, start);
    tags.push_back(package.substr(start, end - start));
    from = end;
  }
}

// The character a reference names ("&#233;", "&#xE9;"), when it is one XML allows.
std::optional<char32_t> character_reference(std::string_view digits) {
  const bool hex = !digits.empty() && digits.front() == 'x';
  if (hex) digits.remove_prefix(1);
  if (digits.empty() || digits.size() > 8) return std::nullopt;
  char32_t code = 0;
  for (const char c : digits) {
    const int digit = hex ? hex_digit_value(c) : (c >= '0' && c <= '9' ? c - '0' : -1);
    if (digit < 0) return std::nullopt;
    code = code * (hex ? 16 : 10) + static_cast<char32_t>(digit);
  }
  const bool allowed = code == 0x9 || code == 0xA || code == 0xD ||
                       (code >= 0x20 && code <= 0xD7FF) || (code >= 0xE000 && code <= 0xFFFD) ||
                       (code >= 0x10000 && code <= 0x10FFFF);
  if (!allowed) return std::nullopt;
  return code;
}

// An attribute value as XML reads it: the five named entities and the character references
// decoded, in one pass. A reference that names nothing XML allows stays as written.
std::string xml_decoded(std::string_view value) {
  std::string out;
  std::size_t at = 0;
  for (;;) {
    const std::size_t amp = value.find('&', at);
    out.append(value.substr(at, amp == std::string_view::npos ? amp : amp - at));
    if (amp == std::string_view::npos) return out;
    at = amp + 1;
    const std::size_t semi = value.find(';', amp + 1);
    if (semi == std::string_view::npos) {
      out += '&';
      continue;
    }
    const std::string_view name = value.substr(amp + 1, semi - amp - 1);
    static constexpr std::pair<std::string_view, char> NAMED[] = {
        {"lt", '<'}, {"gt", '>'}, {"amp", '&'}, {"quot", '"'}, {"apos", '\''}};
    const auto named = std::find_if(std::begin(NAMED), std::end(NAMED),
                                    [&](const auto& entity) { return entity.first == name; });
    std::optional<char32_t> code;
    if (named != std::end(NAMED)) {
      code = static_cast<char32_t>(named->second);
    } else if (name.starts_with('#')) {
      code = character_reference(name.substr(1));
    }
    if (!code) {
      out += '&';
      continue;
    }
    append_utf8(out, *code);
    at = semi + 1;
  }
}

// The value of a package attribute that names a file or an item, as XML reads it: name, blanks,
// '=', blanks and a quoted value (double quotes looked for first, then single ones, as
// xml_attr_value does), decoded by xml_decoded. A longer name that ends with name matches, as
// in xml_attr_value, so every attribute read before is read the same.
std::optional<std::string> package_attr_value(std::string_view tag, std::string_view name) {
  for (const char quote : {'"', '\''}) {
    for (std::size_t at = tag.find(name); at != std::string_view::npos;
         at = tag.find(name, at + 1)) {
      std::size_t i = at + name.size();
      while (i < tag.size() && is_xml_blank(tag[i])) ++i;
      if (i >= tag.size() || tag[i] != '=') continue;
      ++i;
      while (i < tag.size() && is_xml_blank(tag[i])) ++i;
      if (i >= tag.size() || tag[i] != quote) continue;
      const std::size_t close = tag.find(quote, i + 1);
      if (close == std::string_view::npos) break;
      return xml_decoded(tag.substr(i + 1, close - i - 1));
    }
  }
  return std::nullopt;
}

// A type the chapter route reads as it stands: one holding "html" or "xml".
bool is_readable_media_type(std::string_view media_type) {
  return media_type.find("html") != std::string_view::npos ||
         media_type.find("xml") != std::string_view::npos;
}

// An XHTML or SVG content document, which a reading system shows as it is; the OEBPS 1.2
// document type reads as XHTML.
bool is_content_document(std::string_view media_type) {
  return media_type.find("html") != std::string_view::npos || media_type == "image/svg+xml" ||
         media_type == "text/x-oeb1-document";
}

struct ManifestItem {
  std::string href;
  std::string media_type;
  std::optional<std::string> fallback;
};

// Items by id as written, and by id with its blanks trimmed (XML reads an ID so); a later
// item with the same key replaces the earlier one in each.
class Manifest {
 public:
  void add(std::string id, ManifestItem item) {
    trimmed_[std::string(trim_xml_blanks(id))] = item;
    as_written_[std::move(id)] = std::move(item);
  }
  // The item of an idref: as written first, so that every book read before reads the same.
  const ManifestItem* find(std::string_view idref) const {
    if (const auto it = as_written_.find(idref); it != as_written_.end()) return &it->second;
    if (const auto it = trimmed_.find(trim_xml_blanks(idref)); it != trimmed_.end()) {
      return &it->second;
    }
    return nullptr;
  }
  // The item a spine item reads as: the first content document from item on along its
  // fallback chain, so foreign XML whose fallback is XHTML shows the XHTML; else the first
  // item there of a readable type (foreign XML without such a fallback reads as itself);
  // nullptr when there is no item, or the chain ends, loops or runs past the hop bound first.
  const ManifestItem* readable(const ManifestItem* item) const {
    if (const ManifestItem* content = along_fallbacks(item, is_content_document)) return content;
    return along_fallbacks(item, is_readable_media_type);
  }

 private:
  // The first item from item on along its fallback chain whose type passes wanted.
  const ManifestItem* along_fallbacks(const ManifestItem* item,
                                      bool (*wanted)(std::string_view)) const {
    std::vector<const ManifestItem*> seen;
    for (int hop = 0; item != nullptr; ++hop) {
      if (wanted(item->media_type)) return item;
      if (!item->fallback || hop >= EPUB_MAX_FALLBACK_HOPS) return nullptr;
      if (std::find(seen.begin(), seen.end(), item) != seen.end()) return nullptr;
      seen.push_back(item);
      item = find(*item->fallback);
    }
    return nullptr;
  }

  std::map<std::string, ManifestItem, std::less<>> as_written_;
  std::map<std::string, ManifestItem, std::less<>> trimmed_;
};

}  // namespace

Result<EpubBook> parse_epub_package(std::string_view package_entry, std::string_view package) {
  const std::string markup = markup_only(package);
  const std::vector<std::string> prefixes = opf_prefixes(markup);
  Manifest manifest;
  for (std::string_view tag : find_package_tags(markup, "item", prefixes)) {
    auto id = package_attr_value(tag, "id");
    if (!id) continue;
    manifest.add(std::move(*id),
                 ManifestItem{package_attr_value(tag, "href").value_or(std::string()),
                              package_attr_value(tag, "media-type").value_or(std::string()),
                              package_attr_value(tag, "fallback")});
  }
  const std::string base_dir = entry_parent_dir(package_entry);
  EpubBook book;
  book.title = epub_title(markup, package);
  for (std::string_view tag : find_package_tags(markup, "itemref", prefixes)) {
    if (book.chapters.size() >= EPUB_MAX_CHAPTERS) break;
    std::optional<std::string> idref = package_attr_value(tag, "idref");
    if (!idref) continue;
    const ManifestItem* item = manifest.find(*idref);
    const ManifestItem* read = manifest.readable(item);
    if (read == nullptr) continue;
    // The href stays the spine item's: the book's navigation and links name that one, while
    // the bytes come from its fallback.
    book.chapters.push_back(
        EpubChapterRef{std::move(*idref), resolve_chapter_path(read->href, base_dir), item->href});
  }
  if (book.chapters.empty()) return core_error_other("epub spine has no readable chapters");
  return book;
}

Result<EpubBook> parse_epub_book(std::string_view path) {
  ReadingSession session;
  return parse_epub_book(session, path);
}

Result<EpubBook> parse_epub_book(ReadingSession& session, std::string_view path) {
  if (path.empty()) return core_error_other("path required");
  auto container = read_zip_entry_text(session, path, CONTAINER_ENTRY, EPUB_XML_MAX_BYTES);
  if (!container.ok()) return container.error();
  auto package_entry = container_rootfile(*container);
  if (!package_entry.ok()) return package_entry.error();
  auto package = read_zip_entry_text(session, path, *package_entry, EPUB_XML_MAX_BYTES);
  if (!package.ok()) return package.error();
  return parse_epub_package(*package_entry, *package);
}

namespace {

nlohmann::json chapters_tree(const std::vector<EpubChapterRef>& chapters) {
  nlohmann::json list = nlohmann::json::array();
  for (std::size_t i = 0; i < chapters.size(); ++i) {
    nlohmann::json item = nlohmann::json::object();
    item["href"] = chapters[i].href;
    item["id"] = chapters[i].id;
    item["index"] = static_cast<std::uint64_t>(i);
    list.push_back(std::move(item));
  }
  return list;
}

}  // namespace

std::string epub_chapters_json(const std::vector<EpubChapterRef>& chapters) {
  return chapters_tree(chapters).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::string_view epub_asset_mime(std::string_view entry) {
  const std::size_t dot = entry.rfind('.');
  const std::string ext =
      lower_case_name(dot == std::string_view::npos ? entry : entry.substr(dot + 1));
  static constexpr std::pair<std::string_view, std::string_view> TABLE[] = {
      {"js", "text/javascript"}, {"css", "text/css"},      {"htm", "text/html"},
      {"html", "text/html"},     {"xhtml", "text/html"},   {"bmp", "image/bmp"},
      {"gif", "image/gif"},      {"jpg", "image/jpeg"},    {"jpeg", "image/jpeg"},
      {"png", "image/png"},      {"svg", "image/svg+xml"}, {"avif", "image/avif"},
      {"webp", "image/webp"},
  };
  for (const auto& [extension, mime] : TABLE) {
    if (ext == extension) return mime;
  }
  return "application/octet-stream";
}

Result<std::string> handle_ude_epub_spine(std::string_view path) {
  ReadingSession session;
  return handle_ude_epub_spine(session, path);
}

Result<std::string> handle_ude_epub_spine(ReadingSession& session, std::string_view path) {
  auto book = parse_epub_book(session, path);
  if (!book.ok()) return book.error();
  nlohmann::json reply = nlohmann::json::object();
  reply["chapters"] = chapters_tree(book->chapters);
  reply["ok"] = true;
  reply["title"] = book->title ? nlohmann::json(*book->title) : nlohmann::json(nullptr);
  return reply_text(reply, "epub spine serialization failed");
}

Result<std::string> handle_ude_epub_chapter(std::string_view path, std::string_view index_text) {
  ReadingSession session;
  return handle_ude_epub_chapter(session, path, index_text);
}

Result<std::string> handle_ude_epub_chapter(ReadingSession& session, std::string_view path,
                                            std::string_view index_text) {
  const std::optional<unsigned long long> index = parse_u64_plus(index_text);
  if (!index) return core_error_other("index must be a non-negative integer");
  auto book = parse_epub_book(session, path);
  if (!book.ok()) return book.error();
  if (*index >= book->chapters.size()) return core_error_other("chapter index out of range");
  const EpubChapterRef& chapter = book->chapters[static_cast<std::size_t>(*index)];
  auto html = read_href_entry_bytes(session, path, chapter.path, EPUB_XML_MAX_BYTES);
  if (!html.ok()) return html.error();
  if (auto bad = strict_utf8_error(html->bytes)) return core_error_other("utf8 decode: " + *bad);
  nlohmann::json reply = nlohmann::json::object();
  // The folder of the entry as it was found, so that the chapter's relative links resolve
  // from where its bytes came.
  reply["baseHref"] = entry_parent_dir(html->read_as);
  reply["href"] = chapter.href;
  reply["html"] = std::move(html->bytes);
  reply["id"] = chapter.id;
  reply["mime"] = "text/html";
  reply["ok"] = true;
  return reply_text(reply, "epub chapter serialization failed");
}

Result<std::string> handle_ude_epub_asset(std::string_view path, std::string_view entry) {
  ReadingSession session;
  return handle_ude_epub_asset(session, path, entry);
}

Result<std::string> handle_ude_epub_asset(ReadingSession& session, std::string_view path,
                                          std::string_view entry) {
  if (path.empty() || entry.empty()) return core_error_other("path and entry required");
  auto found = read_href_entry_bytes(session, path, entry, EPUB_ASSET_MAX_BYTES);
  if (!found.ok()) return found.error();
  const std::string& bytes = found->bytes;
  nlohmann::json reply = nlohmann::json::object();
  reply["base64"] = base64_encode(bytes);
  reply["entry"] = std::string(entry);
  reply["mime"] = std::string(epub_asset_mime(entry));
  reply["ok"] = true;
  reply["size"] = static_cast<std::uint64_t>(bytes.size());
  return reply_text(reply, "epub asset serialization failed");
}

}  // namespace tandrel

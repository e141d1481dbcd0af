// core/json.h: the flat JSON field scanner and the JSON text writers.
//
// The scanner reads request bodies without parsing them: it finds the first occurrence of a
// quoted key anywhere in the text (keys of nested objects and a string value equal to the key
// included) and reads the value after the next colon. An occurrence whose opening quote lies
// inside a string (an escaped quote in a value) is skipped, so that a value cannot forge a
// member; the same holds for the "key":null text. Handlers rely on its exact rules, blind spots included, so it
// must never be "fixed" into a real parser. It never fails and never changes its input: what
// it cannot read is absent, an empty list or the empty text. Keys are trusted plain names and
// are inserted into the search text verbatim. Code that needs real structure uses
// nlohmann::json instead.
//
// The writers turn any text into the body of a JSON string, so that reply templates can hold
// it. They validate nothing and never fail.
//
// White space, wherever these functions trim or split, is the Unicode White_Space property
// (base/text.h). Given valid UTF-8, every text returned here is valid UTF-8.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tandrel {

// A field that may be explicitly null: absent (unreadable), null, or a value. Update bodies
// use it to tell "leave unchanged" (absent) from "clear" (null).
template <class T>
struct Nullable {
  enum class State { Absent, Null, Value } state = State::Absent;
  T value{};
  bool absent() const { return state == State::Absent; }
  bool is_null() const { return state == State::Null; }
  bool has_value() const { return state == State::Value; }
  static Nullable make_absent() { return {}; }
  static Nullable make_null() { return {State::Null, T{}}; }
  static Nullable make_value(T v) { return {State::Value, std::move(v)}; }
};

// --- Scanner -------------------------------------------------------------------------

// The rest of text after the first ':' that follows the first occurrence of "key", with
// leading white space removed; it runs to the end of text. Absent when the quoted key or a
// colon after it does not occur. A view into text.
std::optional<std::string_view> json_find_value(std::string_view text, std::string_view key);

// The field's string value with its escapes decoded. Absent when the value does not begin
// with '"' (numbers, null, arrays, objects) or its closing quote is missing.
std::optional<std::string> json_get_string(std::string_view text, std::string_view key);

// The value cut before the first ',' or '}', trimmed, read as [+-]digits fitting a signed
// 64-bit integer. Absent for anything else (12.0, 1e3, "12", null, overflow).
std::optional<std::int64_t> json_get_i64(std::string_view text, std::string_view key);

// The value cut and trimmed as for json_get_i64, read as a whole decimal number (optional
// sign, digits with an optional fraction and exponent; ".5" and "5." too) or, in any case
// and with an optional sign, inf, infinity or nan. Rounded to the nearest double; values
// beyond the range give infinity or zero. Absent for anything else.
std::optional<double> json_get_f64(std::string_view text, std::string_view key);

// Null when the exact text "key":null (no blanks) occurs anywhere in text; otherwise the
// value of json_get_string / json_get_i64, or absent when that is absent.
Nullable<std::string> json_get_nullable_string(std::string_view text, std::string_view key);
Nullable<std::int64_t> json_get_nullable_i64(std::string_view text, std::string_view key);

// The raw text of the field's array (object) value, from its '[' ('{') through the matching
// bracket; brackets inside strings do not count, nor does the other kind of bracket. Absent
// when the value does not begin with the bracket or is not closed. A view into text.
std::optional<std::string_view> json_get_array_text(std::string_view text, std::string_view key);
std::optional<std::string_view> json_get_object_text(std::string_view text, std::string_view key);

// The raw texts of the outermost objects anywhere in text, in order: array elements, objects
// inside nested arrays, or objects in a text that is no array at all. Unclosed objects are
// dropped; a stray '}' drives the depth below zero, and the object that brings it back to
// zero is not taken (one nested directly inside it is). Views into text.
std::vector<std::string_view> json_split_objects(std::string_view text);

// The decoded string elements of an array text, in order, up to its first element that is
// not a string; only tab, LF, CR, space and ',' separate elements. Empty when the trimmed
// text does not begin with '[' or has no closing ']'.
std::vector<std::string> json_parse_string_array(std::string_view text);

// The contents of a JSON string with its escapes decoded. An escaped surrogate pair (a high
// half followed at once by an escaped low half) is its one character. Malformed escapes
// follow fixed rules (an unknown escape is kept, a bad \u group or a lone surrogate half is
// dropped); never fails.
std::string json_unescape(std::string_view text);

// text with every escape that json_unescape drops as a lone surrogate half taken out of its
// strings, everything else byte for byte: escaped pairs, escaped backslashes (the "\\u" of
// "\\ud83d" is no escape) and text outside strings stay. What a value-tree reader parses, so
// that a string cut inside an emoji loses that half, not the whole document.
std::string without_lone_surrogate_escapes(std::string_view text);

// --- Nesting ---------------------------------------------------------------------------

// The nesting the service's own JSON readers take, the outermost array or object counted: a
// text nested this deep or deeper is refused, so that no reader or writer that recurses over
// a value tree can exhaust the stack (127 levels read, 128 do not).
inline constexpr int JSON_NESTING_LIMIT = 128;

// The deepest nesting of arrays and objects in text, the outermost counted; brackets inside
// strings do not count. Validates nothing: a stray closing bracket lowers the depth.
int json_nesting_depth(std::string_view text);

// --- Writers -------------------------------------------------------------------------

// text escaped for use between the quotes of a JSON string (no quotes added): '"' and '\'
// get a backslash, \b \t \n \f \r stand for their controls, other controls below U+0020 are
// \u00xx in lower-case hex; everything else ('/', DEL, all non-ASCII) is copied.
std::string json_escape(std::string_view text);

// "text" escaped, or the bare word null when absent. Takes optional strings, texts and
// std::nullopt alike.
std::string json_string_or_null(std::optional<std::string_view> text);

// ["a","b"] with each item quoted and escaped, joined by ',' without blanks; [] when empty.
std::string json_string_array(const std::vector<std::string>& items);
// The items quoted and escaped, in order (the element step of json_string_array).
std::vector<std::string> quote_json_strings(const std::vector<std::string>& items);

// The white-space-separated words of text as a JSON array of strings; [] when there are
// none. Each word is kept byte for byte, so a text of words joined by single spaces comes
// back word for word.
std::string words_to_json_array(std::string_view text);
// One word quoted and escaped (the element step of words_to_json_array).
std::string quote_json_words(std::string_view word);

}  // namespace tandrel

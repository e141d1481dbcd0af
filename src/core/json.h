// core/json.h: the flat JSON field scanner and the JSON text writers. The scanner reads
// request bodies without parsing them: it finds the first occurrence of a quoted key anywhere
// in the text and reads the value after the next colon. Handlers rely on its exact rules,
// blind spots included, so it must not be "fixed" into a real parser. It never fails: what
// it cannot read is absent. Code that needs real structure uses nlohmann::json instead.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tandrel {

// A field that may be explicitly null: absent (unreadable), null, or a value.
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

// The rest of text after the colon that follows the first "key", leading white space removed.
std::optional<std::string_view> json_find_value(std::string_view text, std::string_view key);
// The unescaped contents of the field's string value.
std::optional<std::string> json_get_string(std::string_view text, std::string_view key);
// [+-]digits fitting a signed 64-bit integer, after cutting at the first ',' or '}'.
std::optional<std::int64_t> json_get_i64(std::string_view text, std::string_view key);
// A decimal floating-point number, or inf/infinity/nan in any case.
std::optional<double> json_get_f64(std::string_view text, std::string_view key);
// Null when the exact text "key":null occurs anywhere; else the string/integer getter.
Nullable<std::string> json_get_nullable_string(std::string_view text, std::string_view key);
Nullable<std::int64_t> json_get_nullable_i64(std::string_view text, std::string_view key);
// The raw text of the array or object value, through its matching bracket.
std::optional<std::string_view> json_get_array_text(std::string_view text, std::string_view key);
std::optional<std::string_view> json_get_object_text(std::string_view text, std::string_view key);
// The raw texts of the outermost objects anywhere in text, in order.
std::vector<std::string_view> json_split_objects(std::string_view text);
// The unescaped string elements of an array text, up to its first non-string element.
std::vector<std::string> json_parse_string_array(std::string_view text);
// The contents of a JSON string with its escapes decoded (malformed escapes kept or dropped
// by fixed rules; never fails).
std::string json_unescape(std::string_view text);
// The body's "tags" array as normalised tags joined by single spaces ("" when none).
std::string json_read_tags(std::string_view body);
// One {"namespace","value"} tag object as a tag text, or nothing when its value is empty.
std::optional<std::string> json_tag_object_text(std::string_view object_text);
// Appends tag with every white-space character replaced by '_' (shared with the gallery
// catalog's tag routes).
void underscore_tag_whitespace(std::string_view tag, std::string& out);

// --- Writers -------------------------------------------------------------------------

// Escapes text for use between the quotes of a JSON string (no quotes added).
std::string json_escape(std::string_view text);
// "text" escaped, or the bare word null.
std::string json_string_or_null(const std::optional<std::string>& text);
std::string json_string_or_null(std::optional<std::string_view> text);
// ["a","b"], or [] for an empty list.
std::string json_string_array(const std::vector<std::string>& items);
std::vector<std::string> quote_json_strings(const std::vector<std::string>& items);
// The white-space-separated words of text as a JSON array of strings.
std::string words_to_json_array(std::string_view text);
std::string quote_json_words(std::string_view word);

}  // namespace tandrel

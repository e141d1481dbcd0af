// The statement builder: every value reaches SQL as a literal written here.
#include <stdexcept>
#include <string>

#include "core/db.h"

namespace tandrel {

SqlValue::SqlValue(std::string_view text) : text_("'" + sql_escape(text) + "'") {}

SqlValue::SqlValue(const std::optional<std::string>& text) : text_(sql_text_or_null(text)) {}

SqlValue::SqlValue(const std::optional<std::string_view>& text)
    : text_(text ? "'" + sql_escape(*text) + "'" : std::string("NULL")) {}

SqlValue SqlValue::fragment(std::string sql) { return SqlValue(Fragment{}, std::move(sql)); }

std::string sql_statement(std::string_view text, std::initializer_list<SqlValue> values) {
  return sql_statement(text, std::span<const SqlValue>(values.begin(), values.size()));
}

std::string sql_statement(std::string_view text, std::span<const SqlValue> values) {
  std::size_t size = text.size();
  for (const SqlValue& value : values) size += value.text().size();
  std::string out;
  out.reserve(size);
  std::size_t next = 0;
  char quote = 0;  // the quote of the literal or identifier the scan is inside, if any
  for (char c : text) {
    if (quote != 0) {
      // A doubled quote closes and reopens at once, which this reads the same way.
      if (c == quote) quote = 0;
      out += c;
    } else if (c == '\'' || c == '"') {
      quote = c;
      out += c;
    } else if (c == '?') {
      if (next == values.size()) throw std::logic_error("sql_statement: too few values");
      out += values[next++].text();
    } else {
      out += c;
    }
  }
  if (next != values.size()) throw std::logic_error("sql_statement: too many values");
  return out;
}

}  // namespace tandrel

/*
 * Implements the service's error value. Named constructors tag a kind and a message. display()
 * puts each kind's fixed prefix before the message, and debug() renders a variant-style form with
 * the payload quoted. A wrapped error takes the inner display text as its own message and keeps
 * the inner error, so debug() can show its structure. A stop is an Other whose message is exactly
 * "cancelled".
 */
#include "base/core_error.h"

namespace tandrel {
namespace {

constexpr std::string_view STOPPED_TEXT = "cancelled";

// Debug form of a text payload: quoted, with quotes, backslashes and control characters escaped.
std::string quoted(std::string_view text) {
  std::string out = "\"";
  for (char c : text) {
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        out += c;
    }
  }
  out += '"';
  return out;
}

}  // namespace

CoreError CoreError::io(std::string os_text) { return {ErrorKind::Io, std::move(os_text)}; }
CoreError CoreError::json(std::string message) { return {ErrorKind::Json, std::move(message)}; }
CoreError CoreError::database(std::string message) {
  return {ErrorKind::Database, std::move(message)};
}
CoreError CoreError::sql(std::string message) { return {ErrorKind::Sql, std::move(message)}; }
CoreError CoreError::time() { return {ErrorKind::Time, std::string()}; }
CoreError CoreError::async_runtime(std::string message) {
  return {ErrorKind::AsyncRuntime, std::move(message)};
}
CoreError CoreError::other(std::string message) { return {ErrorKind::Other, std::move(message)}; }

CoreError CoreError::wrap(const CoreError& inner) {
  // The wrapper's message is the inner display text, so wrapping Sql("x") displays "Sql error: x".
  CoreError e(ErrorKind::Other, inner.display());
  // The inner error is held const and shared, so copies of the wrapper share one inner value.
  e.inner_ = std::make_shared<const CoreError>(inner);
  return e;
}

CoreError CoreError::stopped() { return other(std::string(STOPPED_TEXT)); }

// A wrapped stop also has kind Other and message "cancelled", so it counts as stopped too, as does
// core_error_other("cancelled").
bool CoreError::is_stopped() const { return kind_ == ErrorKind::Other && message_ == STOPPED_TEXT; }

std::string CoreError::display() const {
  switch (kind_) {
    case ErrorKind::Io:
      return "I/O error: " + message_;
    case ErrorKind::Json:
      return "JSON error: " + message_;
    case ErrorKind::Database:
      return "Database error: " + message_;
    case ErrorKind::Sql:
      return "Sql error: " + message_;
    case ErrorKind::Time:
      return "Time error";
    case ErrorKind::AsyncRuntime:
      return "async runtime error: " + message_;
    case ErrorKind::Other:
      return message_;
  }
  // This return is reached only for a kind value outside the enumerators.
  return message_;
}

std::string CoreError::debug() const {
  switch (kind_) {
    case ErrorKind::Io:
      return "Io(" + quoted(message_) + ")";
    case ErrorKind::Json:
      return "Json(" + quoted(message_) + ")";
    case ErrorKind::Database:
      return "Database(" + quoted(message_) + ")";
    case ErrorKind::Sql:
      return "Sql(" + quoted(message_) + ")";
    case ErrorKind::Time:
      return "Time";
    case ErrorKind::AsyncRuntime:
      return "AsyncRuntime(" + quoted(message_) + ")";
    case ErrorKind::Other:
      // A wrapper nests the inner debug form, for example Other(Sql("x")), instead of quoting its
      // copied message.
      return "Other(" + (inner_ ? inner_->debug() : quoted(message_)) + ")";
  }
  return message_;
}

CoreError core_error_other(std::string_view message) {
  return CoreError::other(std::string(message));
}
std::string fmt_core_error_display(const CoreError& error) { return error.display(); }
std::string fmt_core_error_debug(const CoreError& error) { return error.debug(); }

}  // namespace tandrel

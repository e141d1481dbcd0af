// base/core_error.h: the service-wide error value. Every fallible operation returns a
// Result carrying a CoreError; nothing is thrown across modules. The display texts are
// what replies and standard-error lines show, so they are fixed.
#pragma once
#include <memory>
#include <string>
#include <string_view>

namespace tandrel {

enum class ErrorKind { Io, Json, Database, Sql, Time, AsyncRuntime, Other };

class CoreError {
 public:
  // "I/O error: {}" with an operating-system error text.
  static CoreError io(std::string os_text);
  // "JSON error: {}".
  static CoreError json(std::string message);
  // "Database error: {}".
  static CoreError database(std::string message);
  // "Sql error: {}".
  static CoreError sql(std::string message);
  // "Time error".
  static CoreError time();
  // "async runtime error: {}".
  static CoreError async_runtime(std::string message);
  // The bare message.
  static CoreError other(std::string message);
  // An Other that keeps another error whole: it shows that error's display text.
  static CoreError wrap(const CoreError& inner);
  // A pause or cancel ending the work: the Other "cancelled".
  static CoreError stopped();

  ErrorKind kind() const { return kind_; }
  // The payload text (empty for Time); for a wrapped error, the inner error's display text.
  const std::string& message() const { return message_; }
  // The display form, e.g. "Sql error: no such table: t".
  std::string display() const;
  // The debug form: the variant name with its payload in parentheses, e.g. Sql("x").
  std::string debug() const;
  // Whether this is a stop rather than a failure: the display text is exactly "cancelled",
  // nothing before or after it and in lower case.
  bool is_stopped() const;

 private:
  CoreError(ErrorKind kind, std::string message) : kind_(kind), message_(std::move(message)) {}
  ErrorKind kind_;
  std::string message_;
  std::shared_ptr<const CoreError> inner_;  // set for a wrapping Other
};

// Makes an Other from a copy of a message text.
CoreError core_error_other(std::string_view message);
std::string fmt_core_error_display(const CoreError& error);
std::string fmt_core_error_debug(const CoreError& error);

}  // namespace tandrel

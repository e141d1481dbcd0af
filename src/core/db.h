// core/db.h: every SQL statement runs in its own sqlite3 child process; the service never
// opens the database itself. The SQL goes on the child's standard input, never on its
// command line, where every local user could read it (it carries cookies and the app-lock
// hash). Standard output and error are read at the same time. Also the SQL literal helpers
// that every handler builds its statements with.
#pragma once
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <initializer_list>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>
#include "base/result.h"
#include "core/fair_semaphore.h"

namespace tandrel {

inline constexpr int SQLITE_BUSY_TIMEOUT_MS = 5000;

// The sqlite3 program: TANDREL_SQLITE3 (trimmed, ignored when blank), else "sqlite3" beside
// the executable when that file exists, else the bare name "sqlite3" found through PATH.
// Resolved once for the process (concurrent first callers wait for the one resolution),
// the PATH search of a name without '/' included, so that every child is started by its
// full path; a name the search does not find stays bare. Never fails: a program that
// cannot run shows up as every runner's start failure.
const std::filesystem::path& sqlite3_path();
// Resolves from the current environment and executable; what sqlite3_path() holds.
std::filesystem::path init_sqlite3_path();
// The resolution itself: env_value is TANDREL_SQLITE3 (nullopt when unset; ignored when not
// UTF-8 or blank after trimming Unicode white space), exe_dir the executable's directory.
std::filesystem::path resolve_sqlite3_path(std::optional<std::string_view> env_value,
                                           const std::optional<std::filesystem::path>& exe_dir);

// The child's program and arguments: "-batch", "-bail", "-cmd", ".timeout 5000", then the
// database path ("./" in front of a relative path that begins with '-').
struct SqliteCommand {
  std::filesystem::path program;
  std::vector<std::string> args;
};
SqliteCommand sqlite_command(const std::filesystem::path& db);
SqliteCommand sqlite_command_with(const std::filesystem::path& program,
                                  const std::filesystem::path& db);

// Runs one read. Returns the trimmed standard output (lossy UTF-8, Unicode white space),
// nullopt when it is empty, or a Sql error: "sqlite3 query failed: {}" with the os error
// text when the child cannot start (also for SQL holding a NUL byte, refused before any
// start), "sqlite3 query exit status: {}{}{}" when it exits with failure: the status text
// ("exit code: N", "signal: N"), then " stderr: {}" and " stdout: {}", each only when its
// trimmed text is not empty. Standard error is ignored on success.
Result<std::optional<std::string>> sqlite_query(const std::filesystem::path& db,
                                                std::string_view sql);
// Runs statements (the shell stops at the first failing one) and drops their output; fails
// like sqlite_query with "sqlite3 exec failed: {}" and "sqlite3 exec exit status: {}{}{}".
Status sqlite_exec(const std::filesystem::path& db, std::string_view sql);
// Like sqlite_exec with standard output sent to /dev/null; a failure reads only standard
// error: "sqlite3 exec exit status: {} stderr: {}", or without the stderr part when empty.
Status sqlite_exec_quiet(const std::filesystem::path& db, std::string_view sql);

// How long one shell may run. A shell still running then (a stuck disk, a broken program)
// is killed and its call fails with the text for a child ended by a signal ("signal: 9"),
// so that one hung child costs one failed request and never the whole service.
inline constexpr std::chrono::milliseconds SQLITE_CHILD_TIME_LIMIT = std::chrono::seconds(60);

// At most this many shells run at once in the process, one per processor it may run on (its
// CPU affinity, at least 1): past that, process start-up and the database's locks make every
// child slower and the whole round takes longer. Later callers wait their turn in the order they came; the time
// limit of a child counts from its own start, never from that wait.
FairSemaphore& sqlite_children();

// The same three runners with the shell program given explicitly instead of sqlite3_path(),
// and the time limit and the queue of children too.
Result<std::optional<std::string>> sqlite_query_with(
    const std::filesystem::path& program, const std::filesystem::path& db, std::string_view sql,
    std::chrono::milliseconds time_limit = SQLITE_CHILD_TIME_LIMIT,
    FairSemaphore& children = sqlite_children());
Status sqlite_exec_with(const std::filesystem::path& program, const std::filesystem::path& db,
                        std::string_view sql,
                        std::chrono::milliseconds time_limit = SQLITE_CHILD_TIME_LIMIT,
                        FairSemaphore& children = sqlite_children());
Status sqlite_exec_quiet_with(const std::filesystem::path& program, const std::filesystem::path& db,
                              std::string_view sql,
                              std::chrono::milliseconds time_limit = SQLITE_CHILD_TIME_LIMIT,
                              FairSemaphore& children = sqlite_children());

// Doubles every single quote; adds no quotes.
std::string sql_escape(std::string_view text);
// 'escaped' or NULL.
std::string sql_text_or_null(const std::optional<std::string>& text);
// Decimal text or NULL.
std::string sql_int_or_null(std::optional<std::int64_t> value);
// Shortest round-trip positional decimal ("2.0", "0.0000001", "-0.0"), NULL when absent or
// not finite.
std::string sql_real_or_null(std::optional<double> value);

// --- Statements built from typed values ---------------------------------------------------

// One value for a placeholder of sql_statement, written as a SQL literal: texts quoted with
// their single quotes doubled, integers in decimal, reals as sql_real_or_null writes them,
// NULL for an absent optional and for a real that is not finite. fragment() carries SQL
// that sql_statement already built (a list of rows, a joined condition) unchanged.
class SqlValue {
 public:
  SqlValue(std::nullopt_t) : text_("NULL") {}  // NOLINT: implicit, like every form here
  SqlValue(std::string_view text);             // NOLINT
  SqlValue(const std::string& text) : SqlValue(std::string_view(text)) {}         // NOLINT
  SqlValue(const char* text) : SqlValue(std::string_view(text)) {}                // NOLINT
  SqlValue(const std::optional<std::string>& text);                               // NOLINT
  SqlValue(const std::optional<std::string_view>& text);                          // NOLINT
  SqlValue(std::int64_t value) : text_(std::to_string(value)) {}                  // NOLINT
  SqlValue(int value) : text_(std::to_string(value)) {}                           // NOLINT
  SqlValue(std::uint64_t value) : text_(std::to_string(value)) {}                 // NOLINT
  SqlValue(std::optional<std::int64_t> value) : text_(sql_int_or_null(value)) {}  // NOLINT
  SqlValue(double value) : text_(sql_real_or_null(value)) {}                      // NOLINT
  SqlValue(std::optional<double> value) : text_(sql_real_or_null(value)) {}       // NOLINT
  // A truth value has no one SQL form here: write 0/1 or 'true'/'false' as the statement
  // needs.
  SqlValue(bool) = delete;

  static SqlValue fragment(std::string sql);

  const std::string& text() const { return text_; }

 private:
  struct Fragment {};
  SqlValue(Fragment, std::string sql) : text_(std::move(sql)) {}
  std::string text_;
};

// The statement text with each placeholder '?' replaced, left to right, by the next value's
// literal. A '?' inside a quoted literal or identifier of the text is not a placeholder.
// A count of values that differs from the count of placeholders is a fault of the caller's
// code, thrown as std::logic_error (the request guard answers it).
std::string sql_statement(std::string_view text, std::initializer_list<SqlValue> values = {});
std::string sql_statement(std::string_view text, std::span<const SqlValue> values);

// Milliseconds since 1970 by the wall clock, truncated; 0 when the clock reads earlier.
std::int64_t now_unix_ms();
// The same for a given time point.
std::int64_t unix_ms_at(std::chrono::system_clock::time_point time);

}  // namespace tandrel
